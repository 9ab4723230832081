#include "core/sync/held_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "core/account/secure_random.h"
#include "core/base/safe_rel.h"
#include "core/sync/temp_file.h"

namespace qmr {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// "a/b" for "a/b/c", "" for "c".
std::string_view dirOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view leafOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// splitRel's refusal, for a path confinedRel does not accept.
Error badRel() { return fail(Code::Invalid, "bad path"); }

// A path the held walks take: one a confined lookup takes, within safe_rel.h's bounds.
bool walkableRel(std::string_view rel) { return confinedRel(rel) && withinRelBounds(rel); }

}  // namespace

HeldDirs::HeldDirs(ConfinedDir root) : top(std::move(root)) {
  // A descriptor of its own, so that files made at the top share it like any other directory's.
  Fd dup(::fcntl(top.fd(), F_DUPFD_CLOEXEC, 0));
  struct stat st {};
  if (dup && ::fstat(dup.get(), &st) != 0) dup.reset();
  dirs.emplace("", Dir{SharedFd(std::move(dup)), st.st_dev, st.st_ino, recent.end()});
}

size_t HeldDirs::heldForTest() const { return recent.size() + (dirs.at("").fd ? 1 : 0); }

bool HeldDirs::still(int at, const std::string& name, const Dir& want) {
  struct stat st;
  return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == want.dev && st.st_ino == want.ino;
}

void HeldDirs::touch(Dir& d) {
  if (d.used != recent.end()) recent.splice(recent.end(), recent, d.used);
}

void HeldDirs::hold(DirMap::iterator it, Fd fd) {
  Dir& d = it->second;
  d.fd = SharedFd(std::move(fd));
  if (d.used == recent.end()) {
    d.used = recent.insert(recent.end(), it->first);
  } else {
    touch(d);
  }
  while (recent.size() > kMaxHeldDirFds) {
    // Whoever still uses its descriptor (a file written there, a walk under way) keeps its
    // own share of it: letting go only drops this one.
    Dir& old = dirs.at(recent.front());
    old.fd = SharedFd();
    old.used = recent.end();
    recent.pop_front();
  }
}

namespace {

// Erases the key `dirRel` and every key below it from the set `m`.
// Below is "dirRel/..." exactly: "a b" sorts between "a" and "a/b", so the prefix is sought.
void eraseBelow(std::set<std::string, std::less<>>& m, const std::string& dirRel) {
  m.erase(dirRel);
  const std::string prefix = dirRel + '/';
  for (auto it = m.lower_bound(prefix); it != m.end() && it->starts_with(prefix);) {
    it = m.erase(it);
  }
}

}  // namespace

void HeldDirs::forget(const std::string& dirRel) {
  auto drop = [&](DirMap::iterator it) {
    if (it->second.used != recent.end()) recent.erase(it->second.used);
    return dirs.erase(it);
  };
  if (auto it = dirs.find(dirRel); it != dirs.end() && !dirRel.empty()) drop(it);
  const std::string prefix = dirRel + '/';
  for (auto it = dirs.lower_bound(prefix); it != dirs.end() && it->first.starts_with(prefix);) {
    it = drop(it);
  }
  eraseBelow(missing, dirRel);
}

void HeldDirs::found(const std::string& dirRel) { eraseBelow(missing, dirRel); }

int HeldDirs::enter(const SharedFd& at, const std::string& name, const std::string& key, bool check,
                    SharedFd& out) {
  auto it = dirs.find(key);
  if (it != dirs.end() && check && !still(at.get(), name, it->second)) {
    forget(key);  // moved or replaced since: what the path holds now is opened below
    it = dirs.end();
  }
  if (it != dirs.end() && it->second.fd) {
    touch(it->second);
    out = it->second.fd;
    return 0;
  }
  Fd fd(::openat(at.get(), name.c_str(), kDirFlags));
  if (!fd) return -errno;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -errno;
  if (it != dirs.end() && (st.st_dev != it->second.dev || st.st_ino != it->second.ino)) {
    forget(key);  // let go, and replaced since
    it = dirs.end();
  }
  if (it == dirs.end()) it = dirs.emplace(key, Dir{{}, st.st_dev, st.st_ino, recent.end()}).first;
  hold(it, std::move(fd));
  out = it->second.fd;
  return 0;
}

SharedFd HeldDirs::lookupDir(std::string_view dirRel, int& err) {
  err = 0;
  // Up to the nearest directory held open, or one known to be missing.
  size_t end = dirRel.size();  // dirRel.substr(0, end) is the one looked at
  SharedFd cur;
  for (;;) {
    const std::string_view at = dirRel.substr(0, end);
    if (auto it = dirs.find(at); it != dirs.end() && (it->second.fd || at.empty())) {
      if (!it->second.fd) {
        err = EBADF;  // the folder's own descriptor could not be duplicated
        return {};
      }
      touch(it->second);
      cur = it->second.fd;
      break;
    }
    if (missing.contains(at)) {
      err = ENOENT;
      return {};
    }
    const size_t slash = at.rfind('/');
    end = slash == std::string_view::npos ? 0 : slash;
  }
  // Down from there, one component at a time.
  std::string key, name;
  while (end < dirRel.size()) {
    const size_t from = end == 0 ? 0 : end + 1;
    size_t next = dirRel.find('/', from);
    if (next == std::string_view::npos) next = dirRel.size();
    key.assign(dirRel.substr(0, next));
    name.assign(dirRel.substr(from, next - from));
    SharedFd below;
    if (int r = enter(cur, name, key, false, below); r < 0) {
      err = -r;
      if (absentErr(err)) {
        forget(key);
        missing.insert(key);
      }
      return {};
    }
    cur = std::move(below);
    end = next;
  }
  return cur;
}

Result<std::optional<struct stat>> HeldDirs::stat(std::string_view rel) {
  if (!walkableRel(rel)) return badRel();
  const std::string_view dirRel = dirOf(rel);
  int err = 0;
  SharedFd dir = lookupDir(dirRel, err);
  if (!dir) {
    if (absentErr(err)) return std::optional<struct stat>();
    return sysError("open " + std::string(dirRel.empty() ? "." : dirRel), err);
  }
  struct stat st;
  if (::fstatat(dir.get(), std::string(leafOf(rel)).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
    return sysError("stat " + std::string(rel));
  }
  return std::optional<struct stat>(st);
}

Result<ParentDir> HeldDirs::makeParent(std::string_view rel) {
  if (!walkableRel(rel)) return badRel();
  SharedFd cur = dirs.at("").fd;
  if (!cur) return sysError("open " + top.path(), EBADF);
  std::string key, comp;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    key.assign(rel.substr(0, slash));
    comp.assign(leafOf(key));
    SharedFd next;
    int r = enter(cur, comp, key, true, next);
    if (r == -ENOENT) {
      if (::mkdirat(cur.get(), comp.c_str(), 0755) != 0 && errno != EEXIST)
        return sysError("mkdir " + key);
      r = enter(cur, comp, key, true, next);
    }
    if (r < 0) {
      // A link counts as a non-directory: never create through it.
      return sysError("mkdir " + key, absentErr(-r) ? ENOTDIR : -r);
    }
    found(key);
    cur = std::move(next);
  }
  return ParentDir{std::move(cur), std::string(leafOf(rel))};
}

Result<> HeldDirs::makeDirs(std::string_view rel) {
  auto parentDir = makeParent(rel);
  if (!parentDir) return parentDir.error();
  auto made = makeLeafDir(*parentDir, rel);
  if (made) found(std::string(rel));
  return made;
}

bool HeldDirs::inPlace(std::string_view rel) const {
  if (!walkableRel(rel)) return false;
  int cur = dirs.at("").fd.get();
  Fd opened;  // a directory let go, opened for this walk only
  std::string comp;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    const std::string_view at = rel.substr(0, slash);
    auto it = dirs.find(at);
    if (it == dirs.end()) return false;
    comp.assign(leafOf(at));
    const Dir& d = it->second;
    if (!still(cur, comp, d)) return false;
    if (d.fd) {
      cur = d.fd.get();
      opened.reset();
      continue;
    }
    Fd next(::openat(cur, comp.c_str(), kDirFlags));
    struct stat st;
    if (!next || ::fstat(next.get(), &st) != 0 || st.st_dev != d.dev || st.st_ino != d.ino)
      return false;
    opened = std::move(next);
    cur = opened.get();
  }
  return true;
}

Result<std::string> HeldDirs::nextTempName() {
  if (!nameSeeded) {
    std::array<uint8_t, 6> bytes;
    if (auto r = secureRandom(bytes); !r) return r.error();
    nameBase = 0;
    for (uint8_t b : bytes) nameBase = nameBase << 8 | b;
    nameSeeded = true;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kTempPrefix);
  const uint64_t n = nameBase++;
  for (int shift = 44; shift >= 0; shift -= 4) name += kHex[(n >> shift) & 15];
  return name;
}

Result<TempFile> HeldDirs::createTemp(std::string_view rel, std::function<void()> beforeCommit) {
  auto p = makeParent(rel);
  if (!p) return p.error();
  for (int tries = 0;; ++tries) {
    auto name = nextTempName();
    if (!name) return name.error();
    Fd fd(::openat(p->dir.get(), name->c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
    if (fd) {
      return TempFile(std::string(rel), std::move(*p), std::move(*name), std::move(fd),
                      std::move(beforeCommit));
    }
    if (errno != EEXIST || tries >= 8) return sysError("create " + *name);
    nameSeeded = false;  // someone else's name: start again from a fresh random one
  }
}

}  // namespace qmr
