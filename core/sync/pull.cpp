#include "core/sync/pull.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/conn.h"
#include "core/base/context.h"
#include "core/base/log.h"
#include "core/base/safe_rel.h"
#include "core/link/buf_io.h"
#include "core/link/mux_error.h"
#include "core/link/session.h"
#include "core/sync/apply.h"
#include "core/sync/casefold.h"
#include "core/sync/engine.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_state.h"
#include "core/sync/receive_batch.h"
#include "core/sync/scan.h"

namespace qmr {

bool takesPeerPath(std::string_view rel, const Entry& peer) {
  if (!safeRel(rel)) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    if (ignoredDir(rel.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  std::string_view base = rel.substr(start);
  return peer.Dir ? !ignoredDir(base) : !ignoredName(base);
}

PullPlan planPull(const Index& local, const Index& peer, int64_t nowNanos) {
  PullPlan plan;
  struct Wanted {
    const std::string* path;
    const Entry* entry;
    bool replacesDir;  // a file taking the place of a live local directory
  };
  std::vector<Wanted> wanted;
  std::unordered_set<std::string> creating;  // lower-cased live paths being made
  const __int128 horizon = static_cast<__int128>(nowNanos) + kClockAheadNanos;
  for (const auto& [path, r] : peer) {
    if (!takesPeerPath(path, r)) continue;
    if (r.MTime > horizon) plan.futureDated++;
    auto it = local.find(path);
    const bool exists = it != local.end();
    const Entry none{};
    const Entry& l = exists ? it->second : none;
    if (wants(l, r, exists)) {
      const bool replacesDir = exists && !l.Deleted && l.Dir && !r.Deleted && !r.Dir;
      // A peer that still lists live entries below its new file has not yet recorded their
      // deletion (a scan records it a little later, with a new generation): the directory
      // here could not give way now, so the file waits for that pull.
      if (replacesDir && holdsLiveBelow(peer, path)) continue;
      wanted.push_back({&path, &r, replacesDir});
      if (!r.Deleted) creating.insert(lowerCase(path));
      continue;
    }
    if (exists && !l.Deleted && !r.Deleted && l.Base < r.Base && l.Size == r.Size &&
        sameMTime(l.MTime, r.MTime)) {
      plan.adopt.emplace_back(path, r.Base);
    }
  }

  struct Item {
    ApplyClass cls;
    int depth;  // "/" separators, for directory deletions
    const std::string* path;
  };
  std::vector<Item> items;
  items.reserve(wanted.size());
  for (const auto& w : wanted) {
    ApplyClass cls = ApplyClass::Other;
    int depth = 0;
    if (w.replacesDir) {
      cls = ApplyClass::ReplacesDir;
    } else if (w.entry->Deleted && w.entry->Dir) {
      cls = ApplyClass::DirDeletion;
      depth = static_cast<int>(std::count(w.path->begin(), w.path->end(), '/'));
    } else if (w.entry->Deleted && creating.contains(lowerCase(*w.path))) {
      cls = ApplyClass::FreesName;
    }
    items.push_back({cls, depth, w.path});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.cls == ApplyClass::DirDeletion && a.depth != b.depth) return a.depth > b.depth;
    return *a.path < *b.path;
  });
  plan.todo.reserve(items.size());
  for (const auto& it : items) plan.todo.push_back(*it.path);
  return plan;
}

bool isConnError(const Error& err) {
  if (err.is(errTimeout) || err.is(errEOF) || err.is(errUnexpectedEOF) || err.is(errClosed) ||
      err.is(errMuxStreamReset) || err.is(errMuxSessionShutdown)) {
    return true;
  }
  return err.text().find("transfer:") != std::string::npos;
}

namespace {

// Counts what the receiver took of a file's body, so the pull knows whether the stream still
// stands inside it.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(Reader& src) : src(src) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = src.read(buf);
    if (n) count += static_cast<int64_t>(*n);
    return n;
  }
  int64_t count = 0;

 private:
  Reader& src;
};

// Reads a body to its end, dropping the bytes.
Result<> drain(Reader& body) {
  uint8_t scratch[16 * 1024];
  for (;;) {
    auto got = body.read(scratch);
    if (!got) {
      if (got.error().is(errEOF)) return {};
      return got.error();
    }
  }
}

// Says goodbye and closes the stream when the pull returns, whatever the outcome.
struct SessionCloser {
  session& s;
  ~SessionCloser() { s.close(); }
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

  PullPlan plan = planPull(f->snapshot(), *peerIndex, clk.wallNanos());
  for (const auto& [path, base] : plan.adopt) f->adoptBase(path, base);
  if (plan.futureDated > 0) {
    logf("[{}] {} entries from {} are dated over an hour ahead; its clock may be wrong",
         f->Label(), plan.futureDated, name);
  }
  if (plan.todo.empty()) {
    f->save();
    return {};
  }

  std::optional<Error> kept;
  int applied = 0;
  bool onlyDeletions = false;  // the folder was found emptied: copies are refused
  const int n = static_cast<int>(plan.todo.size());
  auto entryAt = [&](int i) -> const Entry& { return peerIndex->find(plan.todo[i])->second; };
  auto isFile = [](const Entry& r) { return !r.Deleted && !r.Dir; };

  // Small files are asked for ahead of their turn, so that each one does not wait a round trip
  // for its request; the replies come back in the order asked and are taken in to-do order,
  // which stays the order everything is applied in. Only files this folder can take now are
  // asked ahead; one that it cannot is asked at its own turn, after the entries before it.
  std::deque<int> asked;      // to-do positions asked for and not yet taken, in order
  int64_t askedBytes = 0;     // their announced sizes
  int nextAhead = 0;          // the first position not yet considered for asking ahead
  bool askAhead = true;
  auto topUp = [&](int from) {
    nextAhead = std::max(nextAhead, from);
    while (askAhead && nextAhead < n && asked.size() < kPullAhead) {
      const Entry& r = entryAt(nextAhead);
      if (!isFile(r)) {
        nextAhead++;
        continue;
      }
      const int64_t size = std::max<int64_t>(r.Size, 0);
      if (size > kPullAheadBytes - askedBytes) return;
      if (!f->readyToReceive(plan.todo[nextAhead])) return;
      if (!s.askFile(f->ID(), plan.todo[nextAhead])) {
        askAhead = false;  // the entry's own turn meets the broken stream
        return;
      }
      asked.push_back(nextAhead++);
      askedBytes += size;
    }
  };

  // Received files wait in the batch, so that one flush before their renames covers many.
  ReceiveBatch batch(*f, !opt.noFlushForTest);
  // Logs a failed entry and keeps the first failure; says whether the pull ends.
  auto failed = [&](const std::string& path, const Error& err) {
    logf("[{}] {}: {}", f->Label(), path, err.text());
    if (!kept) kept = wrap(path, err);
    if (stopsPull(err)) batch.drop();  // no received file can go in place now
    if (err.is(errEmptied)) {
      // Deletions still apply to an emptied folder; they are sorted among the copies, so the
      // loop goes on with those alone (they need no stream).
      onlyDeletions = true;
      askAhead = false;
      return false;
    }
    return isConnError(err) || stopsPull(err);
  };
  // Puts the received files in place; false when that ends the pull.
  auto commitBatch = [&] {
    bool ends = false;
    for (auto& [rel, done] : batch.commit()) {
      if (done) {
        applied++;
      } else if (failed(rel, done.error())) {
        ends = true;
      }
    }
    return !ends;
  };

  for (int i = 0; i < n; ++i) {
    const std::string& path = plan.todo[i];
    const Entry& r = entryAt(i);
    // The files received so far go in place before any entry their renames could affect.
    if ((batch.full() || r.Deleted || (r.Dir && batch.touches(path))) && !commitBatch()) break;
    if (onlyDeletions && !r.Deleted) continue;
    setStatus(f->ID(), fmt::format("Syncing with {} ({} of {})", name, i + 1, n));
    Result<> done;
    if (r.Deleted) {
      topUp(i + 1);
      done = f->applyDelete(path, r);
    } else if (r.Dir) {
      topUp(i + 1);
      done = f->applyDir(path, r);
    } else {
      // Either asked ahead, then first in line, or not asked yet, then nothing after it was.
      if (asked.empty()) {
        // A local refusal must not cost the stream: check before asking.
        done = f->readyToReceive(path);
        if (done) done = s.askFile(f->ID(), path);
        if (done) {
          asked.push_front(i);
          askedBytes += std::max<int64_t>(r.Size, 0);
        }
      }
      if (done) {
        topUp(i + 1);
        asked.pop_front();
        askedBytes -= std::max<int64_t>(r.Size, 0);
        done = s.takeFile([&](const Entry& header, Reader& body) -> Result<> {
          Entry e = header;
          e.Origin = r.Origin;
          e.Base = r.Base;
          CountingReader counted(body);
          auto got = batch.receive(path, e, counted);
          if (got) return got;
          // With the body unfinished the session marks the failure as a transfer itself.
          if (counted.count < std::max<int64_t>(header.Size, 0) &&
              got.error().message == "transfer" && got.error().cause) {
            return *got.error().cause;
          }
          // Refused before its first byte (the folder changed since it was asked for, or this
          // device cannot write the file): the body is read and dropped, so the stream stays
          // in step for the files after it, unless that costs more than the stream.
          if (counted.count == 0 && header.Size <= kReceiveDropLimit) (void)drain(body);
          return got;
        });
      }
    }
    if (done) {
      if (!isFile(r)) applied++;  // a received file counts once it is in place
      continue;
    }
    if (!commitBatch()) break;  // the files received before this one go first
    if (failed(path, done.error())) break;
  }
  (void)commitBatch();  // the files received last
  batch.finish();       // their renames reach the disk before the index is saved

  setStatus(f->ID(), "");
  f->save();
  if (applied > 0) kickAll();
  if (kept) return *kept;
  return {};
}

}  // namespace qmr
