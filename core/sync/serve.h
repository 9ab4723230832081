// serve.h: the other side of a pull. When a peer opens a "sync" stream, this device answers
// its requests on it one after another: a folder's index ("index") and whole files ("get").
// Serving never changes a folder's index; its side effects are a rescan request when a file
// on disk no longer matches its index entry, and noting the files it could not open.
// Engine::serveSync (engine_serve.cpp) runs it for the stream handler, which owns the stream
// and closes it afterwards.
//
// A request of any other type is answered "unknown request" and serving goes on (the peer may
// be newer than us and try something first). Files are read inside the folder without
// following any link (confined_fs.h), in 256 KiB chunks through one buffer, with no lock held.
// A file's header leaves with its body; while the peer's next request has already arrived,
// a reply waits in the session's writer, so that requests asked together are answered in one
// write (the writer still writes whenever it fills). Requests asked together are a batch for
// the folder's directory too: it is opened and its identity checked for the first of them,
// and again after kServeBatchFiles files, and whenever no further request is waiting; the
// directories below it that the batch reads from stay open with it (read_dirs.h), each looked
// up again, without following a link, for every file read through it.
//
// Runs on the stream's own task. Takes Engine.mu only inside `folderOf` (to look a folder up)
// and FolderState.mu only to look up an entry, copy the index, or note a file it could not
// open (and, while some are noted, one it could).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/link/session.h"
#include "core/sync/confined_fs.h"
#include "core/sync/read_dirs.h"

namespace qmr {

class FolderState;

inline constexpr auto kServeIdleLimit = std::chrono::seconds(120);  // per request
inline constexpr size_t kServeChunk = 256 * 1024;
// Each write of a reply that reaches the stream (a chunk, or the replies the writer held) has
// this long; a chunk the writer only keeps waits for nothing.
inline constexpr auto kServeChunkWriteLimit = std::chrono::seconds(30);
// At most this many files are read through one opening of the folder's directory.
inline constexpr int kServeBatchFiles = 64;

// The folder's directory as a batch of "get" requests uses it (see above); empty before the
// first and after the last. Owned by the serving loop, on its task only.
struct ServedDir {
  std::shared_ptr<FolderState> folder;  // whose directory `dir` is; kept alive for the batch
  std::optional<ReadDirs> dir;          // opened and checked under the folder's lock
  int files = 0;                        // read through `dir` so far
};

// The registered folder of an ID, or none.
using FolderLookup = std::function<std::shared_ptr<FolderState>(const std::string& folderID)>;

// Answers requests until the peer says "bye", a read fails (120 s of silence included), a
// reply to "index" cannot be written, or sendFile fails. Refusals: "unknown folder" (index),
// "unknown file" (get: unknown folder or unsafe path), "unknown request". A failed write of a
// refusal does not end serving by itself (the next read fails). Blocks; no result.
void serveSession(session& s, const FolderLookup& folderOf);

// Answers one "get" for `rel` of `folder`: the header {t:"file", size, mtime of the index
// entry, origin} and exactly `size` bytes, or a refusal: "no such file" (no live file entry),
// "cannot read file" (not in the folder's directory, not a regular file, unreadable), "file
// changed, try again" (size differs, or the time by 1.5 s or more, or the file is gone or its
// path leads through a file: a rescan is requested).
// A file the system refuses to open (unreadableHere) is noted on the folder, whose status
// then says so (FolderState::noteUnreadable); once it opens, it is forgotten again.
// Returns an error only when the stream can no longer be used: a failed write, "short read"
// (the file shrank while it was sent), or "file changed while it was sent" (a rescan is
// requested and the last bytes are held back, so the peer never keeps a torn copy).
Result<> sendFile(session& s, FolderState& folder, const std::string& rel);
// The same within a batch: the file is read through `batch`'s directory while it is
// `folder`'s and has served fewer than kServeBatchFiles files, else through a fresh opening
// kept there. `batch` is emptied when no next request is waiting, or on an error.
Result<> sendFile(session& s, const std::shared_ptr<FolderState>& folder, const std::string& rel,
                  ServedDir& batch);

}  // namespace qmr
