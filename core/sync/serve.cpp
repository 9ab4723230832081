#include "core/sync/serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/base/free_memory.h"
#include "core/base/safe_rel.h"
#include "core/link/frame.h"
#include "core/sync/confined_fs.h"
#include "core/sync/folder_state.h"
#include "core/sync/scan.h"

namespace qmr {

namespace {

Result<> refuse(session& s, const char* text) {
  Msg m;
  m.T = "err";
  m.Err = text;
  return s.send(m);
}

// Whether the file changed in any way since `before` was taken.
bool changedSince(int fd, const struct stat& before) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return true;
  return now.st_ino != before.st_ino || now.st_size != before.st_size ||
         now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

// Gives the next write to `conn` its time.
void armWrite(Conn& conn) { conn.setWriteDeadline(conn.clock().now() + kServeChunkWriteLimit); }

// sendFile through `batch`'s directory (opened there when it has none or is used up).
Result<> sendFileThrough(session& s, FolderState& folder, const std::string& rel,
                         ServedDir& batch) {
  Entry entry;
  {
    Lock l(folder.mutex());
    const Index& files = folder.filesLocked();
    auto it = files.find(rel);
    if (it == files.end() || it->second.Deleted || it->second.Dir) {
      return refuse(s, "no such file");
    }
    entry = it->second;
    if (!batch.dir || batch.files >= kServeBatchFiles) {
      batch.dir.reset();
      batch.files = 0;
      if (auto d = folder.openLocked()) batch.dir.emplace(std::move(*d));
    }
  }
  if (!batch.dir) return refuse(s, "cannot read file");
  batch.files++;
  ReadDirs& dir = *batch.dir;  // kept by `batch` until this reply is done
  int err = folder.openFileErrorForTest(rel);
  struct stat st;
  auto fd = err != 0 ? Result<Fd>(sysError("open " + rel, err)) : dir.openRead(rel, &err, &st);
  if (!fd) {
    if (err == ENOENT || err == ENOTDIR) {
      // Gone, or its path now leads through a file: the index is behind the disk, as with a
      // file that changed. The rescan records what is there, and the peer asks again after it
      // rather than backing off as from a broken device.
      folder.requestScan();
      return refuse(s, errFileChanging.message.c_str());
    }
    // Only this device's user can fix it, so this device says so, not just the asking peer.
    folder.noteUnreadable(rel, err);
    return refuse(s, "cannot read file");
  }
  folder.noteReadable(rel);
  if (st.st_size != entry.Size || !sameMTime(mtimeNanos(st), entry.MTime)) {
    folder.requestScan();
    return refuse(s, errFileChanging.message.c_str());
  }

  Msg header;
  header.T = "file";
  header.Size = st.st_size;
  header.MTime = entry.MTime;
  header.Origin = entry.Origin.str();
  // The header goes out with the body: a small file costs the peer one read, not two.
  if (auto r = bufferMsg(s.w(), header); !r) return r;

  Conn& conn = s.conn();
  // Not zeroed first: every byte sent was read into it.
  const size_t bufSize =
      static_cast<size_t>(std::clamp<int64_t>(st.st_size, 1, static_cast<int64_t>(kServeChunk)));
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(bufSize);
  int64_t left = st.st_size;
  int64_t offset = 0;
  if (left > static_cast<int64_t>(kServeChunk)) {
    // A large file is read front to back: the kernel may read further ahead.
    (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(bufSize)));
    // With the header (or earlier replies) in the writer, the first read tops its buffer up
    // exactly: every later chunk then finds it empty and goes to the stream without a copy.
    if (const size_t held = s.w().buffered();
        held > 0 && held < kSessionBufferSize &&
        left > static_cast<int64_t>(kSessionBufferSize - held)) {
      want = std::min(want, kSessionBufferSize - held);
    }
    ssize_t n = ::pread(fd->get(), buf.get(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Code::Io, "short read");
    left -= n;
    offset += n;
    if (left == 0 && changedSince(fd->get(), st)) {
      // Written while it was read: the copy may be torn. Holding back the last bytes breaks the
      // stream, so the peer discards its copy; the rescan announces the new version.
      folder.requestScan();
      return fail(Code::Unavailable, "file changed while it was sent");
    }
    // Each chunk has its time to reach the stream; one the writer only buffers cannot wait, so
    // the stream (whose deadlines take its lock) is told only before a chunk that reaches it.
    if (s.w().buffered() + static_cast<size_t>(n) >= kSessionBufferSize) armWrite(conn);
    if (auto w = s.w().write(std::span<const uint8_t>(buf.get(), static_cast<size_t>(n))); !w) {
      return w;
    }
  }
  // A peer that asked for several files at once gets the replies together: while the next
  // request is already here, this one waits in the writer (which writes whenever it fills).
  if (msgBuffered(s.r())) return {};
  if (s.w().buffered() > 0) armWrite(conn);
  return s.w().flush();
}

}  // namespace

Result<> sendFile(session& s, FolderState& folder, const std::string& rel) {
  ServedDir alone;
  return sendFileThrough(s, folder, rel, alone);
}

Result<> sendFile(session& s, const std::shared_ptr<FolderState>& folder, const std::string& rel,
                  ServedDir& batch) {
  if (batch.folder != folder) batch = {};
  batch.folder = folder;
  auto r = sendFileThrough(s, *folder, rel, batch);
  // No request waiting: the batch ends, and the next one opens and checks the folder again.
  if (!r || !msgBuffered(s.r())) batch = {};
  return r;
}

void serveSession(session& s, const FolderLookup& folderOf) {
  Conn& conn = s.conn();
  ServedDir batch;
  for (;;) {
    conn.setDeadline(conn.clock().now() + kServeIdleLimit);
    auto req = s.recv();
    if (!req) return;
    if (req->T == "bye") {
      (void)s.w().flush();  // replies held back for the requests before it
      return;
    }
    if (req->T == "index") {
      auto f = folderOf(req->F);
      if (!f) {
        (void)refuse(s, "unknown folder");
        continue;
      }
      {
        // A compact copy taken under the folder's lock (about 0.1 s per million entries), its
        // text written with the lock released, a piece at a time: neither the index's text
        // nor a full copy of the index is ever held.
        IndexSnapshot snap =
            f->withIndex([](const Index& files, int64_t) { return IndexSnapshot(files); });
        if (!writeIndexFrame(s.w(), snap)) return;
      }
      // The copy's blocks are freed.
      releaseFreeMemory();
      continue;
    }
    if (req->T == "get") {
      auto f = safeRel(req->P) ? folderOf(req->F) : nullptr;
      if (!f) {
        (void)refuse(s, "unknown file");
        continue;
      }
      if (!sendFile(s, f, req->P, batch)) {
        // What went before this reply still reaches the peer, as it would unbuffered.
        (void)s.w().flush();
        return;
      }
      continue;
    }
    (void)refuse(s, "unknown request");
  }
}

}  // namespace qmr
