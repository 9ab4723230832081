// Engine::pull: one folder brought up to date with one peer over a "sync" stream (engine.h).
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/conn.h"
#include "core/base/context.h"
#include "core/base/log.h"
#include "core/link/session.h"
#include "core/sync/engine.h"
#include "core/sync/folder_state.h"
#include "core/sync/pull.h"
#include "core/sync/pull_planner.h"
#include "core/sync/puller.h"

namespace qmr {

namespace {

// Says goodbye and closes the stream when the pull returns, whatever the outcome.
struct SessionCloser {
  session& s;
  ~SessionCloser() { s.close(); }
};

// The pull's stream as the puller's source of files.
class SessionSource final : public FileSource {
 public:
  SessionSource(session& s, std::string folderID) : s(s), folderID(std::move(folderID)) {}
  Result<> askFile(const std::string& path) override { return s.askFile(folderID, path); }
  Result<> takeFile(const session::Receiver& receive) override { return s.takeFile(receive); }

 private:
  session& s;  // the pull's, which outlives this
  const std::string folderID;
};

// Entries handed to the planner under one take of the folder's lock.
constexpr size_t kPlanBatch = 256;

// The peer's index as it is decoded, planned a batch of entries at a time against the
// folder's index in place, under its lock (never across the stream's reads): neither the
// peer's whole index nor a copy of the folder's is held while the plan is made.
class StreamedPlan final : public EntrySink {
 public:
  StreamedPlan(FolderState& f, int64_t nowNanos) : planner(nowNanos), f(f) {
    batch.reserve(kPlanBatch);
  }

  void entry(std::string&& path, const Entry& e) override {
    batch.emplace_back(std::move(path), e);
    if (batch.size() == kPlanBatch) flush();
  }

  void flush() {
    if (batch.empty()) return;
    f.withIndex([&](const Index& local, int64_t) {
      for (const auto& [path, e] : batch) planner.add(local, path, e);
    });
    batch.clear();
  }
  // The last entries, and the planner's close against the same take of the index.
  void end() {
    f.withIndex([&](const Index& local, int64_t) {
      for (const auto& [path, e] : batch) planner.add(local, path, e);
      planner.close(local);
    });
    batch.clear();
  }

  PullPlanner planner;

 private:
  FolderState& f;  // the pull's, which outlives this
  std::vector<std::pair<std::string, Entry>> batch;
};

// What a pull applies: its plan, and the peer's entries the plan names.
struct FetchedPlan {
  PullPlan plan;
  Index peerIndex;
};

// The end of a streamed plan: its last entries planned and the plan made, unless the peer's
// paths came out of byte order (or one was listed twice), which no streamed plan can follow.
std::optional<FetchedPlan> finishStreamed(StreamedPlan& streamed) {
  streamed.end();
  if (!streamed.planner.inOrder()) return std::nullopt;
  FetchedPlan got;
  got.plan = streamed.planner.finish(got.peerIndex);
  return got;
}

// Asks the peer on `s` for its index of `f` and plans the pull against the folder's index as
// the reply arrives (`nowNanos`: when the pull began, for future-dated entries). The request's
// and the stream's errors are returned unchanged. Up to three requests, one after another:
//   1. the index read by the fast reader of the plain form this system writes;
//   2. from a peer that writes it otherwise, asked again and read by the general parser;
//   3. when the paths of the one read came out of byte order, or one was listed twice, asked
//      again and planned from the whole index, which keeps the last of a repeated path.
// Takes FolderState.mu for each batch of entries planned (the third way: once, for the whole
// plan), never across the stream's reads.
Result<FetchedPlan> fetchPlan(session& s, FolderState& f, int64_t nowNanos) {
  std::optional<FetchedPlan> planned;
  bool plainForm = false;
  {
    StreamedPlan streamed(f, nowNanos);
    auto plain = s.getPlainIndexInto(f.ID(), streamed);
    if (!plain) return plain.error();
    plainForm = *plain;
    if (plainForm) planned = finishStreamed(streamed);
  }
  if (!plainForm) {
    StreamedPlan streamed(f, nowNanos);
    if (auto r = s.getIndexInto(f.ID(), streamed); !r) return r.error();
    planned = finishStreamed(streamed);
  }
  if (planned) return std::move(*planned);

  auto whole = s.getIndex(f.ID());
  if (!whole) return whole.error();
  FetchedPlan got;
  got.plan =
      f.withIndex([&](const Index& local, int64_t) { return planPull(local, *whole, nowNanos); });
  keepPlanned(*whole, got.plan);
  got.peerIndex = std::move(*whole);
  return got;
}

}  // namespace

Result<> Engine::pull(const std::shared_ptr<FolderState>& f, const std::shared_ptr<Link>& link,
                      const std::string& name) {
  f->waitScanned();

  auto opened = [&] {
    auto ctx = Context::withTimeout(Context::root(clk), kPullOpenLimit);
    return link->open(*ctx);
  }();
  if (!opened) return opened.error();
  std::shared_ptr<Conn> stream = std::move(*opened);
  session s = newSession(stream, link->peer());
  SessionCloser closer{s};
  stream->setWriteDeadline(stream->clock().now() + kPullWriteLimit);
  Msg open;
  open.T = "open";
  open.Kind = "sync";
  if (auto r = s.send(open); !r) return r;
  const int64_t now = clk.wallNanos();
  auto fetched = fetchPlan(s, *f, now);
  if (!fetched) return fetched.error();
  auto& [plan, peerIndex] = *fetched;
  f->notePeerLeftOut(link->peer(), std::move(plan.leftOut));
  for (const auto& [path, base] : plan.adopt) f->adoptBase(path, base);
  if (plan.futureDated > 0) {
    logf("[{}] {} entries from {} are dated over an hour ahead; its clock may be wrong", f->Label(),
         plan.futureDated, name);
  }
  if (plan.todo.empty()) {
    f->save();
    return {};
  }

  SessionSource source(s, f->ID());
  PullEnv env{name, [this, id = f->ID()](const std::string& text) { setStatus(id, text); }};
  Puller puller(*f, source, std::move(env), !opt.seams.noFlushForTest);
  PullOutcome out = puller.run(plan, peerIndex);

  setStatus(f->ID(), "");
  f->save();
  if (out.applied > 0) kickAll();
  if (out.err) return *out.err;
  return {};
}

}  // namespace qmr
