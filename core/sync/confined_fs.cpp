/*
 * Carries out file operations below one open directory without following a link inside it. A
 * relative path is checked and split, its parent directory is resolved from the root descriptor by
 * openBeneath, and the work itself is an *at() call on that parent with the last name alone.
 * Resolution reports failure as a negative errno; the methods turn the values that mean absence
 * into an empty optional, or into ENOTDIR when they were about to create. The choice between
 * openat2 and the component walk is process-wide state.
 */
#include "core/sync/confined_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "core/account/secure_random.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_identity.h"
#include "core/sync/temp_file.h"

namespace qmr {
namespace {

// Relaxed reads are enough: the flag picks between two ways to the same result and publishes no
// other data.
std::atomic<bool> noOpenat2{false};

// O_DIRECTORY makes the open itself refuse anything but a directory. O_NOFOLLOW is left out
// because ConfinedDir::open follows a link at the root path; the component walk adds it.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

Error badPath() { return fail(Code::Invalid, "bad path"); }

// The longest path one openat2 call takes: the kernel refuses PATH_MAX bytes and more (its
// NUL included), while a folder may hold any depth.
constexpr size_t kResolvePiece = PATH_MAX - 1;

int openBeneathOnce(int dirFd, const std::string& rel);

// Opens the directory `rel` (already checked, "." for `dirFd` itself) below `dirFd` without
// following any link. Returns the descriptor or -errno. A path too long for one call is
// resolved a piece at a time, each piece a run of whole components below the directory the
// piece before it opened, with the same rules: no link is followed and nothing leads outside.
int openBeneath(int dirFd, const std::string& rel) {
  if (rel.size() <= kResolvePiece) return openBeneathOnce(dirFd, rel);
  Fd cur;
  int at = dirFd;
  std::string piece;
  for (size_t start = 0; start < rel.size();) {
    size_t end = rel.size();
    if (end - start > kResolvePiece) {
      // The slash may sit at most kResolvePiece bytes after `start`, so the piece always fits one
      // call. For 100 names of 47 bytes (4,799 bytes) the last slash at or before 4,095 is at
      // 4,079: the first piece takes 85 names, the second the 719 bytes from 4,080 on.
      end = rel.rfind('/', start + kResolvePiece);
      // One component longer than a whole piece: no file system holds such a name.
      if (end == std::string::npos || end <= start) return -ENAMETOOLONG;
    }
    piece.assign(rel, start, end - start);
    int fd = openBeneathOnce(at, piece);
    if (fd < 0) return fd;
    // `piece` was looked up relative to the old `cur`, so that one may go only now. `dirFd` is
    // never put into `cur`: it stays the caller's to close.
    cur = Fd(fd);
    at = cur.get();
    // Steps over the slash, so the next piece is relative again. After the last piece this is
    // rel.size() + 1, which ends the loop.
    start = end + 1;
  }
  return cur.release();
}

int openBeneathOnce(int dirFd, const std::string& rel) {
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    // The fields not set below must be zero: openat2 refuses a mode without O_CREAT.
    struct open_how how {};
    how.flags = kDirFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // Tries 0 to 15 may be repeated, so a tree that keeps changing costs at most 17 calls before
    // -EAGAIN or -EINTR goes to the caller.
    for (int tries = 0;; ++tries) {
      long fd = ::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      int err = errno;
      // EAGAIN: a rename or mount raced the resolution; the kernel asks for a retry.
      if ((err == EAGAIN || err == EINTR) && tries < 16) continue;
      // Any other error is the answer. The walk below is for a kernel that lacks the call, not a
      // second chance for a path openat2 refused.
      if (err != ENOSYS) return -err;
      break;  // a kernel without openat2
    }
  }
  // Component by component: as safe, since no component is "." or "..".
  Fd cur(::openat(dirFd, ".", kDirFlags));
  // `cur` is a new descriptor even when `rel` is ".", so the caller can close the result without
  // closing `dirFd`.
  if (!cur) return -errno;
  size_t start = 0;
  // For "a/b" `start` goes 0, 2, 4: the last component ends at rel.size(), and the step past it
  // ends the loop.
  while (rel != "." && start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string comp = rel.substr(start, slash - start);
    // A link here fails with ELOOP or ENOTDIR; absentErr accepts both, so callers see the same
    // outcome as with openat2.
    Fd next(::openat(cur.get(), comp.c_str(), kDirFlags | O_NOFOLLOW));
    if (!next) return -errno;
    cur = std::move(next);
    start = slash + 1;
  }
  return cur.release();
}

// Joins the first `n` components: of "a/b/c.txt", 2 give "a/b". None give ".", the name
// openBeneath takes for the starting directory, so a path of one component needs no special case.
std::string joinComps(const std::vector<std::string_view>& comps, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += comps[i];
  }
  return out.empty() ? "." : out;
}

// Each random byte gives two digits, high half first (0x3f becomes "3f"), so 6 bytes make the 12
// digits after the prefix. The name may still be taken; createTemp finds out by creating it
// exclusively.
Result<std::string> tempName() {
  std::array<uint8_t, 6> bytes;
  auto r = secureRandom(bytes);
  if (!r) return r.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kTempPrefix);
  for (uint8_t b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

}  // namespace

// Takes a positive errno, so results of openBeneath must be negated first. ELOOP is what
// RESOLVE_NO_SYMLINKS gives for a link.
bool absentErr(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

bool confinedRel(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string_view comp =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // The empty check also covers a slash at either end: in "a/" the second component starts at
    // the end of the string and is empty.
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The components are views into the caller's `rel` and must not outlive it. A successful result
// has at least one, which the callers' back() and size() - 1 rely on.
Result<std::vector<std::string_view>> splitRel(std::string_view rel) {
  if (!confinedRel(rel)) return badPath();
  std::vector<std::string_view> comps;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    comps.push_back(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return comps;
}

// ConfinedDir

void ConfinedDir::setNoOpenat2ForTest(bool on) { noOpenat2.store(on); }

Result<ConfinedDir> ConfinedDir::open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos)
    return fail(Code::Invalid, "bad folder path");
  Fd fd(::open(path.c_str(), kDirFlags));
  if (!fd) {
    int err = errno;
    if (err == ENOTDIR) err = ENOENT;  // a file at the path: no folder there
    return sysError(path, err);
  }
  return ConfinedDir(std::move(fd), path);
}

Result<ConfinedDir> ConfinedDir::openFolder(const std::string& path, std::string_view rootID) {
  auto dir = open(path);
  if (!dir) return errNotThisFolder;
  std::string id = dir->identity();
  // An empty identity is refused even when there is no `rootID` to compare with: a folder that
  // cannot be examined is never taken for the right one.
  if (id.empty() || (!rootID.empty() && id != rootID)) return errNotThisFolder;
  return dir;
}

std::string ConfinedDir::identity() const { return folderIdentityOf(root.get()); }

Result<std::optional<Fd>> ConfinedDir::openDir(std::string_view rel) const {
  std::string path = ".";
  // splitRel refuses "", so the root itself is handled apart. For other paths the list is not
  // used; the call is there for its check.
  if (!rel.empty()) {
    auto comps = splitRel(rel);
    if (!comps) return comps.error();
    path = std::string(rel);
  }
  int fd = openBeneath(root.get(), path);
  if (fd < 0) {
    if (absentErr(-fd)) return std::optional<Fd>();
    return sysError("open " + path, -fd);
  }
  return std::optional<Fd>(Fd(fd));
}

// For "a/b/c.txt" this opens "a/b" and returns the name "c.txt". The last name is not looked up,
// so success says nothing about whether it exists. It is copied out of `rel`, so the result may
// outlive the argument.
Result<std::optional<ParentDir>> ConfinedDir::parent(std::string_view rel) const {
  auto comps = splitRel(rel);
  if (!comps) return comps.error();
  std::string dirPath = joinComps(*comps, comps->size() - 1);
  int fd = openBeneath(root.get(), dirPath);
  if (fd < 0) {
    if (absentErr(-fd)) return std::optional<ParentDir>();
    return sysError("open " + dirPath, -fd);
  }
  return std::optional<ParentDir>(ParentDir{Fd(fd), std::string(comps->back())});
}

Result<ParentDir> ConfinedDir::makeParent(std::string_view rel) const {
  auto comps = splitRel(rel);
  if (!comps) return comps.error();
  size_t dirCount = comps->size() - 1;
  std::string leaf(comps->back());
  // The usual case, all parents present, costs one resolution. Any failure, whatever its errno,
  // goes on to the walk, which can name the component at fault.
  int fast = openBeneath(root.get(), joinComps(*comps, dirCount));
  if (fast >= 0) return ParentDir{Fd(fast), leaf};
  // Something is missing or in the way: walk to find and name the component.
  Fd cur(::openat(root.get(), ".", kDirFlags));
  if (!cur) return sysError("open " + rootPath);
  // Each component is opened, or made and then opened, below the one before it. Directories made
  // before a later component fails are left in place.
  for (size_t i = 0; i < dirCount; ++i) {
    std::string comp((*comps)[i]);
    int next = openBeneath(cur.get(), comp);
    if (next == -ENOENT) {
      // EEXIST means someone else made the name since the lookup. It is not trusted to be a
      // directory: the openBeneath that follows refuses a file or link there.
      if (::mkdirat(cur.get(), comp.c_str(), 0755) != 0 && errno != EEXIST)
        return sysError("mkdir " + joinComps(*comps, i + 1));
      next = openBeneath(cur.get(), comp);
    }
    if (next < 0) {
      // A link counts as a non-directory: never create through it.
      int err = absentErr(-next) ? ENOTDIR : -next;
      return sysError("mkdir " + joinComps(*comps, i + 1), err);
    }
    cur = Fd(next);
  }
  return ParentDir{std::move(cur), leaf};
}

// Creates first and examines only on EEXIST, so there is no gap between a check and the creation.
// AT_SYMLINK_NOFOLLOW keeps a link to a directory from passing as one.
Result<> makeLeafDir(const ParentDir& p, std::string_view rel) {
  const char* name = p.name.c_str();
  if (::mkdirat(p.dir.get(), name, 0755) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::fstatat(p.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    err = ENOTDIR;
  }
  return sysError("mkdir " + std::string(rel), err);
}

// makeParent would leave the last component unmade, so it is made here by makeLeafDir, relative to
// the parent descriptor just opened.
Result<> ConfinedDir::makeDirs(std::string_view rel) const {
  auto parentDir = makeParent(rel);
  if (!parentDir) return parentDir.error();
  return makeLeafDir(*parentDir, rel);
}

Result<std::optional<struct stat>> ConfinedDir::stat(std::string_view rel) const {
  auto p = parent(rel);
  if (!p) return p.error();
  if (!*p) return std::optional<struct stat>();
  struct stat st;
  // ELOOP needs no case below, since the last name is not followed; links in the middle have
  // already made parent() return none.
  if (::fstatat((*p)->dir.get(), (*p)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
    return sysError("stat " + std::string(rel));
  }
  return std::optional<struct stat>(st);
}

Result<Fd> ConfinedDir::openRead(std::string_view rel, int* sysErr, struct stat* opened) const {
  // Cleared before the parent is resolved, so a failure there leaves 0: the errno is reported for
  // the file itself and not for its directories.
  if (sysErr != nullptr) *sysErr = 0;
  auto p = parent(rel);
  if (!p) return p.error();
  if (!*p) return sysError("open " + std::string(rel), ENOENT);
  return openReadIn((*p)->dir.get(), (*p)->name, rel, sysErr, opened);
}

// Looks at the file three times: by name before opening, through the flags of the open, and on the
// descriptor, because the name may point to something else between the steps. The errNotRegular
// returns leave `*sysErr` at 0, as the system refused nothing.
Result<Fd> openReadIn(int dir, const std::string& name, std::string_view rel, int* sysErr,
                      struct stat* opened) {
  int unused = 0;
  int& err = sysErr != nullptr ? *sysErr : unused;
  err = 0;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return sysError("open " + std::string(rel), err);
  }
  // Checked before opening: opening a device may have effects of its own.
  if (!S_ISREG(st.st_mode)) return errNotRegular;
  // O_NONBLOCK: should a FIFO take the file's place meanwhile, opening it must not block.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // The check above saw a regular file, so ELOOP means a link has taken its place since;
    // O_NOFOLLOW stopped at it.
    if (errno == ELOOP) return errNotRegular;
    err = errno;
    return sysError("open " + std::string(rel), err);
  }
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return sysError("stat " + std::string(rel), err);
  }
  // A regular file: O_NONBLOCK stays, as reads of a regular file never heed it.
  if (!S_ISREG(st.st_mode)) return errNotRegular;
  if (opened != nullptr) *opened = st;
  return fd;
}

Result<TempFile> ConfinedDir::createTemp(std::string_view rel) const {
  auto p = makeParent(rel);
  if (!p) return p.error();
  // The parent is resolved once and kept for all tries; only the name changes. Just EEXIST is
  // retried, for at most 9 names in all.
  for (int tries = 0;; ++tries) {
    auto name = tempName();
    if (!name) return name.error();
    Fd fd(::openat(p->dir.get(), name->c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
    if (fd) {
      return TempFile(std::string(rel), std::move(*p), std::move(*name), std::move(fd),
                      beforeCommitForTest);
    }
    if (errno != EEXIST || tries >= 8) return sysError("create " + *name);
  }
}

Result<Fd> ConfinedDir::create(std::string_view rel) const {
  auto p = makeParent(rel);
  if (!p) return p.error();
  // With O_CREAT and O_EXCL a link at the last name counts as existing, even one whose target is
  // missing, so nothing is created at its target.
  Fd fd(::openat(p->dir.get(), p->name.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
  if (!fd) return sysError("create " + std::string(rel));
  return fd;
}

Result<> ConfinedDir::remove(std::string_view rel) const {
  auto p = parent(rel);
  if (!p) return p.error();
  // A missing parent is an error here, unlike in stat: the caller named something to remove, and
  // gets the same ENOENT as for a missing last name.
  if (!*p) return sysError("remove " + std::string(rel), ENOENT);
  if (::unlinkat((*p)->dir.get(), (*p)->name.c_str(), 0) != 0)
    return sysError("remove " + std::string(rel));
  return {};
}

Result<> ConfinedDir::removeDir(std::string_view rel) const {
  auto p = parent(rel);
  if (!p) return p.error();
  if (!*p) return sysError("remove " + std::string(rel), ENOENT);
  // The kernel refuses a directory with entries, so this never deletes a subtree; callers must
  // empty it first, deepest level first.
  if (::unlinkat((*p)->dir.get(), (*p)->name.c_str(), AT_REMOVEDIR) != 0)
    return sysError("remove " + std::string(rel));
  return {};
}

namespace {

// Resolves both parents before touching anything, so a bad path or a missing parent on either side
// leaves both names as they were. `what` is built ahead of the call, so nothing runs between a
// failed rename and the reading of its errno.
Result<> renameIn(const ConfinedDir& dir, std::string_view from, std::string_view to,
                  unsigned flags) {
  std::string what = "rename " + std::string(from) + " to " + std::string(to);
  auto src = dir.parent(from);
  if (!src) return src.error();
  auto dst = dir.parent(to);
  if (!dst) return dst.error();
  if (!*src || !*dst) return sysError(what, ENOENT);
  int rc = flags == 0 ? ::renameat((*src)->dir.get(), (*src)->name.c_str(), (*dst)->dir.get(),
                                   (*dst)->name.c_str())
                      : ::renameat2((*src)->dir.get(), (*src)->name.c_str(), (*dst)->dir.get(),
                                    (*dst)->name.c_str(), flags);
  if (rc != 0) return sysError(what);
  return {};
}

}  // namespace

Result<> ConfinedDir::rename(std::string_view from, std::string_view to) const {
  return renameIn(*this, from, to, 0);
}

Result<> ConfinedDir::renameNoReplace(std::string_view from, std::string_view to) const {
  // The kernel checks for `to` and renames in one step; a stat beforehand would leave a gap in
  // which a new file could be overwritten.
  return renameIn(*this, from, to, RENAME_NOREPLACE);
}

}  // namespace qmr
