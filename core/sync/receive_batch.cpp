/*
 * Gathers received files in temporary form and puts them in place a batch at a time: one flush for
 * the batch, then the renames, in the order received. commit does this on the caller's thread,
 * handOff on a second one, and both first call settle, which joins the thread, so at most one
 * batch is under way. That join is also what lets the caller read `handedOut` and `renamedOn`,
 * which the thread writes without a lock. finish flushes for the last renames; drop gives up what
 * is held but keeps the outcomes already reached.
 */
#include "core/sync/receive_batch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <utility>

#include "core/base/log.h"
#include "core/link/buf_io.h"
#include "core/sync/casefold.h"
#include "core/sync/folder_state.h"

namespace qmr {

ReceiveBatch::ReceiveBatch(FolderState& folder, bool flush) : folder(folder), flush(flush) {}

Result<> ReceiveBatch::openDirs() {
  if (dirs) return {};
  auto d = folder.openHeldDirs();
  if (!d) return d.error();
  dirs = std::move(*d);
  return {};
}

Result<> ReceiveBatch::ready(std::string_view rel) {
  if (auto r = openDirs(); !r) return r;
  auto r = folder.readyToReceive(rel, dirs.get());
  if (r) readied.emplace(rel);
  return r;
}

Result<> ReceiveBatch::applyDir(std::string_view rel, const Entry& peer, bool overFile) {
  // With no files held, no batch would let go of the directories, so a long row of applyDir calls
  // opens the folder afresh after every kBatchFiles of them.
  if (held.empty() && dirsMade >= kBatchFiles) dirs.reset();
  if (!dirs) dirsMade = 0;
  if (auto r = openDirs(); !r) return r;
  dirsMade++;
  return folder.applyDir(rel, peer, dirs.get(), overFile);
}

Result<> ReceiveBatch::receive(std::string_view rel, Entry e, Reader& body) {
  if (auto r = openDirs(); !r) return r;
  bool looked = false;
  // The look made by ready counts for one body: the mark is taken away here, and a second body for
  // the same path is received with `looked` false.
  if (auto it = readied.find(rel); it != readied.end()) {
    readied.erase(it);
    looked = true;
  }
  auto got = folder.receiveBody(rel, std::move(e), body, dirs, looked);
  if (!got) return got.error();
  heldBytes += got->entry.Size;
  // Must come before the move below, which takes `got->rel` away.
  folded.push_back(foldCase(got->rel));
  held.push_back(std::move(*got));
  return {};
}

bool ReceiveBatch::touches(std::string_view rel) const {
  if (held.empty() && handedFolded.empty()) return false;
  const std::string key = foldCase(rel);
  // One path at or below the other: equal, or the shorter one followed by "/".
  auto within = [](std::string_view inner, std::string_view outer) {
    // "docs/a" is within "docs" because a "/" follows the prefix; "docs2" is not.
    return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
  };
  for (const auto* paths : {&folded, &handedFolded}) {
    for (const auto& f : *paths) {
      if (within(f, key) || within(key, f)) return true;
    }
  }
  return false;
}

bool ReceiveBatch::full() const { return held.size() >= kBatchFiles || heldBytes >= kBatchBytes; }

bool ReceiveBatch::dueForHandOff() const {
  if (!full()) return false;
  // While the last batch is still being committed, one that is full by count alone may grow to
  // kBatchFilesMax, since handOff would only wait for the thread. One full by bytes goes at once.
  return !committing.load() || held.size() >= kBatchFilesMax || heldBytes >= kBatchBytes;
}

namespace {

// Looking at the last outcome is enough: commitFiles stops at the first error that ends the pull,
// and a failed flush gives every file the same error.
bool endsPull(const std::vector<ReceiveBatch::Outcome>& outs) {
  return !outs.empty() && !outs.back().result && stopsPull(outs.back().result.error());
}

}  // namespace

std::vector<ReceiveBatch::Outcome> ReceiveBatch::settle() {
  if (committer.joinable()) committer.join();
  handedFolded.clear();
  std::vector<Outcome> out = std::exchange(settled, {});
  if (out.empty()) {
    out = std::exchange(handedOut, {});
  } else {
    // Outcomes kept earlier go first, which keeps them in the order of the files.
    for (auto& o : handedOut) out.push_back(std::move(o));
    handedOut.clear();
  }
  return out;
}

std::vector<ReceiveBatch::Outcome> ReceiveBatch::commit() {
  std::vector<Outcome> out = settle();
  if (endsPull(out)) {
    drop();
    return out;
  }
  std::vector<ReceivedFile> files = std::exchange(held, {});
  folded.clear();
  heldBytes = 0;
  dirs.reset();  // the files keep theirs; the next batch opens and checks the folder again
  auto now = commitFiles(std::move(files));
  if (out.empty()) return now;
  for (auto& o : now) out.push_back(std::move(o));
  return out;
}

std::vector<ReceiveBatch::Outcome> ReceiveBatch::handOff() {
  std::vector<Outcome> out = settle();
  if (endsPull(out)) {
    drop();
    return out;
  }
  if (held.empty()) return out;
  std::vector<ReceivedFile> files = std::exchange(held, {});
  // Lets touches go on seeing these paths while the thread renames them; settle clears them.
  handedFolded = std::exchange(folded, {});
  heldBytes = 0;
  dirs.reset();  // now the handed-off files' alone; the next batch opens the folder again
  // Set before the thread starts; set afterwards, it could overwrite the thread's false and stay
  // true.
  committing.store(true);
  committer = std::jthread([this, files = std::move(files)]() mutable {
    handedOut = commitFiles(std::move(files));
    committing.store(false);
  });
  return out;
}

std::vector<ReceiveBatch::Outcome> ReceiveBatch::commitFiles(std::vector<ReceivedFile> files) {
  std::vector<Outcome> out;
  if (files.empty()) return out;
  out.reserve(files.size());
  if (flush) {
    if (auto r = folder.flushReceived(files, renamedOn); !r) {
      // The flush covers the batch as a whole, so when it fails no file of it is renamed and each
      // gets the error.
      for (const auto& f : files) out.push_back({f.rel, r.error()});
      return out;  // the temporary files go with `files`
    }
    // Cleared only after a flush that succeeded; otherwise they stay for the next one.
    renamedOn.clear();
  }
  if (auto r = folder.checkRoot(); !r) {
    out.push_back({files.front().rel, std::move(r)});
    return out;
  }
  // A few files to each hold of the folder's lock: the pull takes it for every file it asks
  // for, and taking it in turn for each file would make both sides wait on it every time.
  bool ends = false;
  for (size_t i = 0; i < files.size() && !ends;) {
    Lock l(folder.mutex());
    for (size_t k = 0; k < kCommitRun && i < files.size() && !ends; ++k, ++i) {
      auto r = folder.commitReceivedLocked(files[i], true);
      // Read before `r` is moved into the outcome below. Files after the one that ends the pull
      // get no outcome.
      ends = !r && stopsPull(r.error());
      out.push_back({files[i].rel, std::move(r)});
    }
  }
  if (flush) noteRenames(files);
  return out;
}

void ReceiveBatch::noteRenames(const std::vector<ReceivedFile>& files) {
  std::vector<dev_t> devs;
  for (const auto& d : renamedOn) {
    struct stat st;
    if (::fstat(d.get(), &st) == 0) devs.push_back(st.st_dev);
  }
  std::vector<int> seen;  // files of one directory share its descriptor
  for (const auto& f : files) {
    struct stat st;
    const int at = f.temp.target().dir.get();
    if (!f.placed || std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
    seen.push_back(at);
    if (::fstat(at, &st) != 0) continue;
    if (std::find(devs.begin(), devs.end(), st.st_dev) != devs.end()) continue;
    // A duplicate, because the file's own descriptor goes with `files`; one per file system is
    // enough.
    Fd dir(::fcntl(at, F_DUPFD_CLOEXEC, 0));
    if (!dir) continue;  // out of descriptors: left to the next flush of that file system
    devs.push_back(st.st_dev);
    renamedOn.push_back(std::move(dir));
  }
}

void ReceiveBatch::finish() {
  // settle empties `settled` before returning, so the outcomes can be put back for the next call
  // to hand out.
  for (auto& o : settle()) settled.push_back(std::move(o));
  if (renamedOn.empty()) return;
  if (auto r = folder.flushReceived({}, renamedOn); !r) {
    logf("[{}] {}", folder.Label(), r.error().text());
  }
  renamedOn.clear();
}

void ReceiveBatch::drop() {
  // Waits for a batch already handed off, whose renames stand and whose outcomes are kept;
  // `renamedOn` is left for finish.
  settled = settle();
  dirs.reset();
  readied.clear();
  held.clear();
  folded.clear();
  heldBytes = 0;
}

}  // namespace qmr
