// temp_file.h: a file written under a temporary name beside its target and renamed into
// place (TempFile), through the target's directory as a ConfinedDir or HeldDirs resolved it,
// so that nothing it does reaches outside the folder (confined_fs.h says how). Its name starts
// with kTempPrefix, which no scan indexes.
//
// A TempFile is a move-only value owned by its caller, used by one thread at a time. No locks.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/sync/confined_fs.h"

namespace qmr {

// A file being written beside its target: created exclusively, write-only, mode kNewFileMode
// (the umask applies). Removed on destruction unless commit() put it in place.
class TempFile {
 public:
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept;
  ~TempFile();

  int fd() const { return file.get(); }
  const std::string& name() const { return tempName; }  // in the target's directory
  const ParentDir& target() const { return parent; }    // the target's directory and name

  // Sets access and modification time (Unix nanoseconds) on the open file.
  Result<> setMTime(int64_t unixNanos);
  // Closes the file; a failing close (a delayed write error) is returned.
  Result<> close();
  // Waits until the file's data and attributes (its modification time too) are on the disk
  // (fsync; a closed file is opened again for it through the parent descriptor, without
  // following a link). Fails with "flush <target>: <system error>", the file left in place.
  Result<> sync();
  // Closes the file if still open, then renames it over the target through the same parent
  // descriptor, replacing what is there; a regular file it replaces passes on its permission
  // bits (a private file stays private). On failure the temporary file is removed.
  Result<> commit();
  // Renames the closed file to the target only while nothing is there (one step: a file that
  // appears at the target meanwhile is never replaced). 0 when renamed; else the rename's
  // errno (EEXIST: something is there; EINVAL: the file system cannot rename that way; EBADF:
  // still open or already renamed) and the temporary file stays for commit(). The commit hook
  // runs here, and then not again.
  int renameIfAbsent();
  // The target's attributes (the last name not followed); none when it cannot be examined.
  std::optional<struct stat> statTarget() const;

 private:
  friend class ConfinedDir;
  friend class HeldDirs;
  TempFile(std::string rel, ParentDir parent, std::string tempName, Fd file,
           std::function<void()> beforeCommit);
  void discard();

  std::string rel;  // the target's relative path, for messages
  ParentDir parent;
  std::string tempName;
  Fd file;
  std::function<void()> beforeCommit;  // test hook, see ConfinedDir::beforeCommitForTest
  bool done = false;                   // committed or removed
};

}  // namespace qmr
