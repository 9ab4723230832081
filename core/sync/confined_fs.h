// confined_fs.h: file operations that never leave a directory tree. Applying peer entries,
// serving reads, trash moves and restores all work below a synced folder (or the data
// directory) whose contents anyone may change meanwhile; a symbolic link in a middle component
// must not carry a write, a move or a read outside, and an unplugged drive's mount point must
// not be rebuilt as an empty folder.
//
// How: the tree's root is opened once (O_DIRECTORY; a link at the root path itself is
// followed, since a user may sync a linked folder) and never created. Each parent directory is
// resolved from that descriptor with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), a path
// longer than PATH_MAX in pieces (each below the directory the one before opened), so any
// depth a folder holds is reached; the work is done with *at() calls on the parent's
// descriptor and O_NOFOLLOW on the last name. A symlinked component counts as a
// non-directory component: lookups find nothing, creating through it fails. A temporary file
// and the rename that puts it in place use the same parent descriptor, so swapping a parent
// for a link in between changes nothing outside.
//
// Relative paths use "/" and must be "safe": not empty, no leading "/", no empty, "." or ".."
// component, no NUL. Anything else fails with "bad path" (Code::Invalid).
//
// A ConfinedDir is a move-only value owned by its caller; its const methods may run from any
// thread at once (they only read the root descriptor). No locks.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/fd.h"

namespace qmr {

// The prefix of every temporary file (never indexed or synced); 12 lower-case hex digits follow.
inline constexpr std::string_view kTempPrefix = ".qmrbox-tmp-";
// A new file in a synced folder is made as any program makes one: the umask decides.
inline constexpr mode_t kNewFileMode = 0666;

// A directory descriptor that several holders share (the temporary files a batch makes in one
// directory); closed with its last holder. Made from an Fd, which it takes over.
class SharedFd {
 public:
  SharedFd() = default;
  SharedFd(Fd fd) : fd(std::make_shared<const Fd>(std::move(fd))) {}  // NOLINT: takes it over
  int get() const { return fd ? fd->get() : -1; }
  explicit operator bool() const { return fd && *fd; }

 private:
  std::shared_ptr<const Fd> fd;
};

// A resolved parent directory and the last component of the path inside it.
struct ParentDir {
  SharedFd dir;
  std::string name;
};

// Makes the directory `p` names (`rel` is its relative path, for the error). A directory
// already there is fine; anything else there, a link included, fails with ENOTDIR.
Result<> makeLeafDir(const ParentDir& p, std::string_view rel);

class TempFile;  // temp_file.h

class ConfinedDir {
 public:
  ConfinedDir(ConfinedDir&&) noexcept = default;
  ConfinedDir& operator=(ConfinedDir&&) noexcept = default;

  // Opens the directory at `path`. Code::NotFound when it is missing or not a directory;
  // another error (Io) when it cannot be opened. Never creates it.
  static Result<ConfinedDir> open(const std::string& path);

  // Opens a synced folder's directory and checks, on the open descriptor, that it is the one
  // that was synced: errNotThisFolder when the path is missing, not a directory, cannot be
  // opened or examined, or its identity differs from `rootID` (checked only when non-empty).
  static Result<ConfinedDir> openFolder(const std::string& path, std::string_view rootID);

  int fd() const { return root.get(); }
  const std::string& path() const { return rootPath; }
  // folderIdentityOf the open root; "" when it cannot be examined.
  std::string identity() const;

  // The directory `rel` ("" for the root itself), opened for reading. None when a component
  // is missing, not a directory, or a symbolic link.
  Result<std::optional<Fd>> openDir(std::string_view rel) const;
  // The parent directory of `rel` and its last name. None as for openDir.
  Result<std::optional<ParentDir>> parent(std::string_view rel) const;
  // Like parent(), creating missing directories (mode 0755) on the way. Fails with
  // "mkdir <prefix>: Not a directory" at a file or a link in the way.
  Result<ParentDir> makeParent(std::string_view rel) const;
  // Creates the directory `rel` and every missing parent, mode 0755. An existing directory is
  // fine; anything else in the way fails as for makeParent.
  Result<> makeDirs(std::string_view rel) const;

  // The attributes of `rel` without following a final link. None when it does not exist or a
  // component before it is missing, not a directory, or a link.
  Result<std::optional<struct stat>> stat(std::string_view rel) const;
  // Opens a regular file for reading. errNotRegular for anything else at `rel` (a link, FIFO,
  // device, directory), without blocking; Code::NotFound when nothing is there. When the
  // system refuses the file itself, `*sysErr` (if given) receives the errno (EACCES for a file
  // this user may not read), so the caller can tell the user what to fix; else 0. `opened`
  // (if given) receives the attributes of the file as opened (taken from the descriptor). The
  // descriptor keeps the O_NONBLOCK it was opened with (so that a FIFO put in the file's place
  // meanwhile cannot block the open), which does nothing to a regular file's reads.
  Result<Fd> openRead(std::string_view rel, int* sysErr = nullptr,
                      struct stat* opened = nullptr) const;
  // Creates the parents of `rel` (0755) and a temporary file beside it.
  Result<TempFile> createTemp(std::string_view rel) const;

  // Creates the parents of `rel` (0755) and a new file at `rel`, write-only, mode kNewFileMode;
  // fails with "create <rel>: File exists" when anything (a link too) is there.
  Result<Fd> create(std::string_view rel) const;

  // Removes a non-directory at `rel` (a link itself, never its target).
  Result<> remove(std::string_view rel) const;
  // Removes the directory `rel` when it is empty.
  Result<> removeDir(std::string_view rel) const;
  // Renames `from` to `to`, replacing a file at `to`; both parents must exist.
  Result<> rename(std::string_view from, std::string_view to) const;
  // Like rename, but fails with EEXIST ("File exists") when `to` exists.
  Result<> renameNoReplace(std::string_view from, std::string_view to) const;

  // Runs inside TempFile::commit just before the rename (tests swap directories there).
  std::function<void()> beforeCommitForTest;
  // Resolve component by component with openat(O_NOFOLLOW) instead of openat2, as on kernels
  // without it; process-wide, for tests that cover both ways.
  static void setNoOpenat2ForTest(bool on);

 private:
  ConfinedDir(Fd root, std::string path) : root(std::move(root)), rootPath(std::move(path)) {}

  Fd root;
  std::string rootPath;
};

// ConfinedDir::openRead's work on the file itself, once its parent directory `dir` is open and
// checked: `name` is the last component of `rel` (which names the file in messages). The same
// results and `sysErr`, `opened` as openRead.
Result<Fd> openReadIn(int dir, const std::string& name, std::string_view rel, int* sysErr,
                      struct stat* opened);

// Whether `rel` is a relative path a confined lookup takes: not empty, no NUL, and no empty,
// "." or ".." component (looser than safe_rel.h's safeRel, which also refuses names other
// devices may not hold). What splitRel accepts, without making the list.
bool confinedRel(std::string_view rel);
// Splits a relative path that confinedRel accepts into its components; "bad path" (Invalid)
// otherwise.
Result<std::vector<std::string_view>> splitRel(std::string_view rel);
// Whether the errno of a lookup that follows no link means nothing is there as far as the folder
// goes: a missing component, a file where a directory should be, or a link.
bool absentErr(int err);

}  // namespace qmr
