#include "core/sync/held_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "core/account/secure_random.h"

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

}  // namespace

HeldDirs::HeldDirs(ConfinedDir root) : top(std::move(root)) {
  // A descriptor of its own, so that files made at the top share it like any other directory's.
  Fd dup(::fcntl(top.fd(), F_DUPFD_CLOEXEC, 0));
  struct stat st {};
  if (dup && ::fstat(dup.get(), &st) != 0) dup.reset();
  dirs.emplace("", Dir{SharedFd(std::move(dup)), st.st_dev, st.st_ino});
}

bool HeldDirs::still(const Dir& at, const std::string& name, const Dir& want) {
  struct stat st;
  return ::fstatat(at.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode) && st.st_dev == want.dev && st.st_ino == want.ino;
}

int HeldDirs::remember(const Dir& at, const std::string& name, const std::string& dirRel,
                       const Dir*& out) {
  Fd fd(::openat(at.fd.get(), name.c_str(), kDirFlags));
  if (!fd) return -errno;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -errno;
  out = &(dirs.insert_or_assign(dirRel, Dir{SharedFd(std::move(fd)), st.st_dev, st.st_ino})
              .first->second);
  return 0;
}

namespace {

// Erases the key `dirRel` and every key below it from `m` (a map or set by relative path).
// Below is "dirRel/..." exactly: "a b" sorts between "a" and "a/b", so the prefix is sought.
template <class M>
void eraseBelow(M& m, const std::string& dirRel) {
  m.erase(dirRel);
  const std::string prefix = dirRel + '/';
  for (auto it = m.lower_bound(prefix); it != m.end();) {
    const std::string* key;
    if constexpr (requires { it->first; }) {
      key = &it->first;
    } else {
      key = &*it;
    }
    if (!key->starts_with(prefix)) break;
    it = m.erase(it);
  }
}

}  // namespace

void HeldDirs::forget(const std::string& dirRel) {
  eraseBelow(dirs, dirRel);
  eraseBelow(missing, dirRel);
}

void HeldDirs::found(const std::string& dirRel) { eraseBelow(missing, dirRel); }

Result<const HeldDirs::Dir*> HeldDirs::find(std::string_view dirRel, int& err) {
  err = 0;
  if (auto it = dirs.find(dirRel); it != dirs.end()) {
    if (!it->second.fd) err = EBADF;  // the folder's own descriptor could not be duplicated
    return err == 0 ? &it->second : nullptr;
  }
  if (missing.contains(dirRel)) {
    err = ENOENT;
    return nullptr;
  }
  auto above = find(dirOf(dirRel), err);
  if (!above || *above == nullptr) return above;
  const Dir* out = nullptr;
  const std::string key(dirRel);
  if (int r = remember(**above, std::string(leafOf(dirRel)), key, out); r < 0) {
    err = -r;
    if (absentErr(err)) missing.insert(key);
    return nullptr;
  }
  return out;
}

Result<std::optional<struct stat>> HeldDirs::stat(std::string_view rel) {
  if (!confinedRel(rel)) return badRel();
  const std::string_view dirRel = dirOf(rel);
  int err = 0;
  auto dir = find(dirRel, err);
  if (!dir) return dir.error();
  if (*dir == nullptr) {
    if (absentErr(err)) return std::optional<struct stat>();
    return sysError("open " + std::string(dirRel.empty() ? "." : dirRel), err);
  }
  struct stat st;
  if (::fstatat((*dir)->fd.get(), std::string(leafOf(rel)).c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
      0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
    return sysError("stat " + std::string(rel));
  }
  return std::optional<struct stat>(st);
}

Result<ParentDir> HeldDirs::makeParent(std::string_view rel) {
  if (!confinedRel(rel)) return badRel();
  const Dir* cur = &dirs.at("");
  if (!cur->fd) return sysError("open " + top.path(), EBADF);
  std::string comp;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    const std::string_view at = rel.substr(0, slash);
    comp.assign(leafOf(at));
    if (auto it = dirs.find(at); it != dirs.end()) {
      if (still(*cur, comp, it->second)) {
        cur = &it->second;
        continue;
      }
      // Moved or replaced since: what the path holds now is opened below.
      forget(std::string(at));
    }
    const std::string key(at);
    const Dir* next = nullptr;
    int r = remember(*cur, comp, key, next);
    if (r == -ENOENT) {
      if (::mkdirat(cur->fd.get(), comp.c_str(), 0755) != 0 && errno != EEXIST)
        return sysError("mkdir " + key);
      r = remember(*cur, comp, key, next);
    }
    if (r < 0) {
      // A link counts as a non-directory: never create through it.
      return sysError("mkdir " + key, absentErr(-r) ? ENOTDIR : -r);
    }
    found(key);
    cur = next;
  }
  return ParentDir{cur->fd, std::string(leafOf(rel))};
}

Result<> HeldDirs::makeDirs(std::string_view rel) {
  auto parentDir = makeParent(rel);
  if (!parentDir) return parentDir.error();
  auto made = makeLeafDir(*parentDir, rel);
  if (made) found(std::string(rel));
  return made;
}

bool HeldDirs::inPlace(std::string_view rel) const {
  if (!confinedRel(rel)) return false;
  const Dir* cur = &dirs.at("");
  std::string comp;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    const std::string_view at = rel.substr(0, slash);
    auto it = dirs.find(at);
    if (it == dirs.end()) return false;
    comp.assign(leafOf(at));
    if (!still(*cur, comp, it->second)) return false;
    cur = &it->second;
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
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) {
      return TempFile(std::string(rel), std::move(*p), std::move(*name), std::move(fd),
                      std::move(beforeCommit));
    }
    if (errno != EEXIST || tries >= 8) return sysError("create " + *name);
    nameSeeded = false;  // someone else's name: start again from a fresh random one
  }
}

}  // namespace qmr
