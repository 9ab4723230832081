// Puller (puller.h): one plan applied to a folder, in order.
#include <fmt/format.h>

#include <algorithm>

#include "core/base/log.h"
#include "core/link/buf_io.h"
#include "core/link/session.h"
#include "core/sync/apply.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_state.h"
#include "core/sync/puller.h"

namespace qmr {

namespace {

// Counts what the receiver took of a file's body, so the puller knows whether the stream still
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

bool isFile(const Entry& r) { return !r.Deleted && !r.Dir; }

// Holds the folder's watcher bursts back while the plan is applied (FolderState::beginApplying).
struct Applying {
  explicit Applying(FolderState& f) : f(f) { f.beginApplying(); }
  ~Applying() { f.endApplying(); }
  FolderState& f;  // the puller's, which outlives this
};

}  // namespace

Puller::Puller(FolderState& folder, FileSource& source, PullEnv env, bool flush)
    : folder(folder), source(source), env(std::move(env)), batch(folder, flush) {}

PullOutcome Puller::run(const PullPlan& plan, const Index& peerIndex) {
  Applying applying(folder);
  todo = &plan.todo;
  const int n = static_cast<int>(plan.todo.size());
  entries.reserve(plan.todo.size());
  for (const auto& path : plan.todo) entries.push_back(&peerIndex.find(path)->second);
  for (int i = 0; i < n; ++i) {
    const std::string& path = plan.todo[i];
    const Entry& r = entryAt(i);
    // A full batch goes in place while the next files arrive; all the files received so far
    // are in place before any entry their renames could affect.
    if (batch.dueForHandOff() && !record(batch.handOff())) break;
    if ((r.Deleted || (r.Dir && batch.touches(path))) && !commitBatch()) break;
    if (onlyDeletions && !r.Deleted) continue;
    env.setStatus(fmt::format("Syncing with {} ({} of {})", env.name, i + 1, n));
    Result<> done;
    if (r.Deleted) {
      topUp(i + 1);
      done = folder.applyDelete(path, r);
    } else if (r.Dir) {
      topUp(i + 1);
      done = batch.applyDir(path, r, plan.overFiles.contains(path));
    } else {
      done = receiveFile(i);
    }
    if (done) {
      if (!isFile(r)) out.applied++;  // a received file counts once it is in place
      continue;
    }
    if (!commitBatch()) break;  // the files received before this one go first
    if (failed(path, done.error())) break;
  }
  (void)commitBatch();  // the files received last
  batch.finish();       // their renames reach the disk before the index is saved
  return std::move(out);
}

const Entry& Puller::entryAt(int i) const { return *entries[i]; }

void Puller::topUp(int from) {
  const int n = static_cast<int>(todo->size());
  nextAhead = std::max(nextAhead, from);
  while (askAhead && nextAhead < n) {
    const Entry& r = entryAt(nextAhead);
    if (!isFile(r)) {
      nextAhead++;
      continue;
    }
    if (!window.roomFor(r.Size)) return;
    if (!batch.ready((*todo)[nextAhead])) return;
    if (!source.askFile((*todo)[nextAhead])) {
      askAhead = false;  // the entry's own turn meets the broken stream
      return;
    }
    window.asked(nextAhead++, r.Size);
  }
}

Result<> Puller::receiveFile(int i) {
  const std::string& path = (*todo)[i];
  const Entry& r = entryAt(i);
  // Either asked ahead, then first in line, or not asked yet, then nothing after it was.
  if (window.empty()) {
    // A local refusal must not cost the stream: check before asking.
    if (auto ready = batch.ready(path); !ready) return ready;
    if (auto asked = source.askFile(path); !asked) return asked;
    window.askedNow(i, r.Size);
  }
  topUp(i + 1);
  window.taken();
  return source.takeFile([&](const Entry& header, Reader& body) -> Result<> {
    Entry e = header;
    e.Origin = r.Origin;
    e.Base = r.Base;
    CountingReader counted(body);
    auto got = batch.receive(path, e, counted);
    if (got) return got;
    // With the body unfinished the session marks the failure as a transfer itself.
    if (counted.count < std::max<int64_t>(header.Size, 0) && got.error().is(errTransfer) &&
        got.error().cause) {
      return *got.error().cause;
    }
    // Refused before its first byte (the folder changed since it was asked for, or this
    // device cannot write the file): the body is read and dropped, so the stream stays in
    // step for the files after it, unless that costs more than the stream.
    if (counted.count == 0 && header.Size <= kReceiveDropLimit) (void)drain(body);
    return got;
  });
}

bool Puller::failed(const std::string& path, const Error& err) {
  logf("[{}] {}: {}", folder.Label(), path, err.text());
  // A file still being written on the peer is kept only while nothing else failed: the result
  // then tells the jobs that the peer is not to blame (jobs.h).
  if (!out.err || (out.err->is(errFileChanging) && !err.is(errFileChanging))) {
    out.err = wrap(path, err);
  }
  if (stopsPull(err)) batch.drop();  // no received file can go in place now
  if (err.is(errEmptied)) {
    // Deletions still apply to an emptied folder; they are sorted among the copies, so the
    // loop goes on with those alone (they need no stream).
    onlyDeletions = true;
    askAhead = false;
    return false;
  }
  return isConnError(err) || stopsPull(err);
}

bool Puller::commitBatch() { return record(batch.commit()); }

bool Puller::record(std::vector<ReceiveBatch::Outcome> outcomes) {
  bool ends = false;
  for (auto& [rel, done] : outcomes) {
    if (done) {
      out.applied++;
    } else if (failed(rel, done.error())) {
      ends = true;
    }
  }
  return !ends;
}

}  // namespace qmr
