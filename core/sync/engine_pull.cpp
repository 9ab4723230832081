// Engine::pull: one folder brought up to date with one peer over a "sync" stream (engine.h).
#include <fmt/format.h>

#include "core/base/conn.h"
#include "core/base/context.h"
#include "core/base/log.h"
#include "core/link/session.h"
#include "core/sync/engine.h"
#include "core/sync/folder_state.h"
#include "core/sync/pull.h"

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
  auto peerIndex = s.getIndex(f->ID());
  if (!peerIndex) return peerIndex.error();

  // Planned against the index in place, under the folder's lock: a copy would double the
  // folder's memory while the plan is made.
  const int64_t now = clk.wallNanos();
  PullPlan plan =
      f->withIndex([&](const Index& local, int64_t) { return planPull(local, *peerIndex, now); });
  keepPlanned(*peerIndex, plan);
  for (const auto& [path, base] : plan.adopt) f->adoptBase(path, base);
  if (plan.futureDated > 0) {
    logf("[{}] {} entries from {} are dated over an hour ahead; its clock may be wrong",
         f->Label(), plan.futureDated, name);
  }
  if (plan.todo.empty()) {
    f->save();
    return {};
  }

  SessionSource source(s, f->ID());
  PullEnv env{name, [this, id = f->ID()](const std::string& text) { setStatus(id, text); }};
  Puller puller(*f, source, std::move(env), !opt.noFlushForTest);
  PullOutcome out = puller.run(plan, *peerIndex);

  setStatus(f->ID(), "");
  f->save();
  if (out.applied > 0) kickAll();
  if (out.err) return *out.err;
  return {};
}

}  // namespace qmr
