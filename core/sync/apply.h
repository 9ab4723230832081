// apply.h: writing a peer's entries into a synced folder: a deletion, a directory, or a whole
// received file (FolderState::applyDelete, applyDir, receive and its steps, and
// renameCaseLocked, declared in folder_state.h and implemented in folder_state_apply.cpp; the pull
// calls them).
//
// Each operation looks at the disk again under FolderState.mu, lets a local change the last
// scan has not seen be recorded first (refreshLocked) and decides again with `wants`
// (version_rule.h) before it touches anything. Every file a sync deletes, and every file last
// changed on this device that a sync overwrites, is kept in the trash first (trash.h); when that
// fails, nothing is deleted or replaced. A received file is written beside its target under a
// temporary name
// (".qmrbox-tmp-" and 12 hex digits, never indexed; the first scan after a crash removes
// leftovers) with no lock held, and put in place by a rename through the same directory
// descriptor. Every path is resolved inside the folder's directory without following any link
// (confined_fs.h), so nothing lands outside it and an unplugged drive's mount point is never
// rebuilt.
//
// Received data reaches the disk before any rename puts it in place: a file system that does
// not flush a file replaced by a rename could otherwise leave, after a power loss, a short or
// empty file where the old version was. The renames are flushed too (each directory, or its
// whole file system with a later flush), before the pull saves the index: a rename a power
// loss undid would bring the old file back looking like a new local edit. A receive can run in
// steps (receiveBody, flushReceived, commitReceived, syncReceivedDirs) so that one flush covers
// many files (receive_batch.h); receive itself runs them for one file.
//
// Locks: FolderState.mu, taken by each operation; receive drops it only while the body is
// copied and flushed, so its final decision, the trash copy, the rename and the index update
// are one critical section.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/link/msg.h"
#include "core/sync/confined_fs.h"
#include "core/sync/held_dirs.h"
#include "core/sync/temp_file.h"

namespace qmr {

// The largest file a peer may send: 1 TiB.
inline constexpr int64_t kMaxReceiveSize = int64_t{1} << 40;
// The copy buffer of receive (smaller for smaller files).
inline constexpr size_t kReceiveChunk = 256 * 1024;
// While a file arrives, each time this much more of it is written, the disk is asked to start
// writing it (without waiting); the rest goes with the usual flushing.
inline constexpr int64_t kReceiveWritebackStep = 8 * 1024 * 1024;

// A body this device cannot take (its own failure: a full disk, a write or permission error)
// is read to its end and dropped when at most this much of it is left, so that the stream
// stays usable for the files after it; a larger rest ends the stream.
inline constexpr int64_t kReceiveDropLimit = 64 * 1024 * 1024;

// A file whose body is in its temporary file, waiting to be put in place: made by
// FolderState::receiveBody, used by flushReceived, commitReceived and syncReceivedDirs of the
// same folder state, which must outlive it. Owned by its caller, move-only; the temporary file
// goes with it unless a commit renamed it.
struct ReceivedFile {
  std::string rel;                 // the target's relative path
  Entry entry;                     // the peer's header, with the origin and base of its index entry
  std::shared_ptr<HeldDirs> dirs;  // the folder's directories as they were opened for the body
  TempFile temp;                   // closed; its parent is the target's directory, held in `dirs`
  bool placed = false;             // commitReceived renamed it over the target
  // The file at the target as receiveBody found it holding exactly the received bytes (same
  // size and exact time too), or none: while it is still that file, replacing it loses
  // nothing, so no copy of it is kept in the trash.
  std::optional<struct stat> sameHere;
};

inline constexpr std::string_view kErrBadHeader = "bad file header";
inline constexpr std::string_view kErrFolderInTheWay = "a folder with that name is in the way";
inline constexpr std::string_view kErrParentMoved =
    "the file's folder was moved while it was received";

}  // namespace qmr
