#include "core/sync/recovered.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>

#include "core/account/secure_random.h"
#include "core/base/fd.h"
#include "core/base/path.h"
#include "core/base/state_file.h"
#include "core/sync/confined_fs.h"
#include "core/sync/index_file.h"
#include "core/sync/trash.h"
#include "core/sync/walk.h"

namespace qmr {
namespace {

constexpr std::string_view kStampForm = "dddd-dd-dd dd-dd-dd";
constexpr int kListThreads = 4;  // as the folder scan: enough to hide the file system's latency
constexpr int64_t kKeepMillis = std::chrono::milliseconds(kTrashKeep).count();

Error gone() { return fail(Code::NotFound, "That recovered file is no longer there."); }
Error noFreeName() { return fail(Code::Io, "There is no free name to put the file back."); }

bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` at `at` holds a stamp's shape (digits and separators; the values unchecked).
bool stampShape(std::string_view s, size_t at) {
  if (at + kStampForm.size() > s.size()) return false;
  for (size_t i = 0; i < kStampForm.size(); ++i) {
    char c = s[at + i];
    if (kStampForm[i] == 'd' ? !digit(c) : c != kStampForm[i]) return false;
  }
  return true;
}

// Where " (" starts when `close` ends "(<stamp>" or "(<stamp> <n>"; npos otherwise.
size_t openFor(std::string_view s, size_t close) {
  auto plain = [&](size_t stampEnd) -> size_t {
    if (stampEnd < kStampForm.size() + 2) return std::string_view::npos;
    size_t stamp = stampEnd - kStampForm.size();
    if (s[stamp - 2] != ' ' || s[stamp - 1] != '(' || !stampShape(s, stamp))
      return std::string_view::npos;
    return stamp - 2;
  };
  if (size_t at = plain(close); at != std::string_view::npos) return at;
  for (size_t k = 1; k <= 3 && k < close; ++k) {
    size_t first = close - k;
    if (s[first - 1] != ' ' || s[first] == '0') continue;
    int n = 0;
    bool ok = true;
    for (size_t i = first; i < close; ++i) {
      ok = ok && digit(s[i]);
      n = n * 10 + (s[i] - '0');
    }
    if (ok && n >= 2 && n <= kMaxTrashNumber) return plain(first - 1);
  }
  return std::string_view::npos;
}

int64_t millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime fromTimespec(const struct timespec& ts) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The trash directory's path as the listing writes it.
std::string trashPath(const std::string& dataDir) { return joinPath(dataDir, "trash"); }

RecoveredFile makeEntry(const std::string& trash, const std::string& dirRel,
                        const std::string& copyName, const struct stat& st,
                        const std::map<std::string, std::string>& labels) {
  RecoveredFile f;
  f.path = trash + "/" + dirRel + "/" + copyName;
  size_t slash = dirRel.find('/');
  f.folderId = dirRel.substr(0, slash);
  std::string dirs = slash == std::string::npos ? "" : dirRel.substr(slash + 1) + "/";
  auto label = labels.find(f.folderId);
  f.folder =
      label == labels.end() || label->second.empty() ? std::string(kUnsyncedFolder) : label->second;
  f.name = recoveredName(copyName);
  f.rel = dirs + f.name;
  f.when = millis(trashedAt(copyName, fromTimespec(st.st_mtim)));
  f.size = st.st_size;
  f.expires = f.when + kKeepMillis;
  return f;
}

// Puts `from` at `to` unless something is there: 0, or the errno. A volume without no-replace
// renames gets a hard link and an unlink, which is as exclusive.
int placeNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::linkat(fromDir, from, toDir, to, 0) != 0) return errno;
  ::unlinkat(fromDir, from, 0);
  return 0;
}

// A copy of the trash file being written beside the target; removed on destruction unless
// placed.
class TempCopy {
 public:
  TempCopy(int dir, std::string name) : dir(dir), tempName(std::move(name)) {}
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  ~TempCopy() {
    if (!placed) ::unlinkat(dir, tempName.c_str(), 0);
  }
  const char* name() const { return tempName.c_str(); }
  void markPlaced() { placed = true; }

 private:
  int dir;  // the target's directory; its descriptor outlives this object
  std::string tempName;
  bool placed = false;
};

Result<std::string> tempName() {
  std::array<uint8_t, 6> bytes;
  if (auto r = secureRandom(bytes); !r) return r.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kTempPrefix);
  for (uint8_t b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

// Copies the regular file `srcName` of `srcDir` into a new temporary file of `dstDir`, with its
// times and permission bits (as a move keeps them), flushed to disk. On failure nothing is left
// in `dstDir`.
Result<std::unique_ptr<TempCopy>> copyBeside(int srcDir, const std::string& srcName, int dstDir,
                                             const std::string& what) {
  Fd in(
      ::openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return sysError(what);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return sysError(what);
  if (!S_ISREG(st.st_mode)) return sysError(what, EINVAL);
  std::unique_ptr<TempCopy> temp;
  Fd out;
  for (int tries = 0; !out; ++tries) {
    auto name = tempName();
    if (!name) return name.error();
    out = Fd(::openat(dstDir, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
    if (out) {
      temp = std::make_unique<TempCopy>(dstDir, *name);
    } else if (errno != EEXIST || tries >= 8) {
      return sysError(what);
    }
  }
  std::vector<char> buf;
  bool plain = false;  // copy_file_range refused: read and write
  while (true) {
    ssize_t n;
    if (!plain) {
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, size_t(1) << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EPERM)) {
        plain = true;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(1 << 17);
      n = ::read(in.get(), buf.data(), buf.size());
      for (ssize_t off = 0; n > 0 && off < n;) {
        ssize_t w = ::write(out.get(), buf.data() + off, size_t(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return sysError(what);
        }
        off += w;
      }
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(what);
    }
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);  // keeping the time is a courtesy; a failure is harmless
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return sysError(what);
  // The trash copy is removed once this one is in place: it must be on disk first.
  if (::fsync(out.get()) != 0) return sysError(what);
  if (int err = out.close(); err != 0) return sysError(what, err);
  return temp;
}

}  // namespace

const Error errNotRecovered = sentinel(Code::Invalid, "not a recovered file");

ordered_json toJson(const RecoveredFile& f) {
  ordered_json j = ordered_json::object();
  j["path"] = f.path;
  j["folder"] = f.folder;
  j["folder_id"] = f.folderId;
  j["rel"] = f.rel;
  j["name"] = f.name;
  j["when"] = f.when;
  j["size"] = f.size;
  j["expires"] = f.expires;
  return j;
}

ordered_json toJson(const std::vector<RecoveredFile>& files) {
  if (files.empty()) return ordered_json();
  ordered_json list = ordered_json::array();
  for (const RecoveredFile& f : files) list.push_back(toJson(f));
  return list;
}

std::string recoveredName(std::string_view n) {
  // ")" stands right before the last dot (the extension has no other dot), or ends a name
  // without one: where the trash writes the stamp, and nowhere else (trash.h).
  const size_t dot = n.rfind('.');
  const size_t end = dot == std::string_view::npos ? n.size() : dot;
  if (end == 0 || n[end - 1] != ')') return std::string(n);
  const size_t open = openFor(n, end - 1);
  if (open == std::string_view::npos) return std::string(n);
  return std::string(n.substr(0, open)) + std::string(n.substr(end));
}

std::vector<RecoveredFile> listRecovered(const std::string& dataDir,
                                         const std::vector<Folder>& folders) {
  auto data = ConfinedDir::open(dataDir);
  if (!data) return {};
  auto top = data->openDir("trash");
  if (!top || !*top) return {};
  std::map<std::string, std::string> labels;
  for (const Folder& f : folders) labels.try_emplace(f.id, f.label);
  const std::string trash = trashPath(dataDir);

  std::vector<std::vector<RecoveredFile>> found(kListThreads);
  WalkVisitor visitor;
  visitor.dir = [&](int worker, const std::string& rel, int fd, const DirList& items,
                    std::vector<size_t>& enter) {
    for (size_t i = 0; i < items.size(); ++i) {
      const DirItem item = items[i];
      if (item.type == DT_DIR) {
        enter.push_back(i);
        continue;
      }
      // A file right in "trash" belongs to no folder; links and special files are no copies.
      if (rel.empty() || item.type != DT_REG) continue;
      struct stat st;
      if (::fstatat(fd, item.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      found[worker].push_back(makeEntry(trash, rel, std::string(item.name), st, labels));
    }
  };
  walkTree((*top)->get(), kListThreads, visitor);

  // Sorted by reference: moving whole records around costs more than the walk.
  std::vector<RecoveredFile*> order;
  for (auto& part : found) {
    for (auto& f : part) order.push_back(&f);
  }
  std::sort(order.begin(), order.end(), [](const RecoveredFile* a, const RecoveredFile* b) {
    return a->when != b->when ? a->when > b->when : a->path < b->path;
  });
  std::vector<RecoveredFile> all;
  all.reserve(order.size());
  for (RecoveredFile* f : order) all.push_back(std::move(*f));
  return all;
}

Result<std::string> restoreRecovered(const std::string& dataDir, const std::vector<Folder>& folders,
                                     const std::string& path, const RestoreHooks& hooks) {
  // The copy as the listing names it: a regular file at least one directory below "trash",
  // reached without links.
  const std::string trash = trashPath(dataDir);
  if (path.size() <= trash.size() + 1 || !path.starts_with(trash) || path[trash.size()] != '/')
    return gone();
  const std::string inTrash = path.substr(trash.size() + 1);
  auto comps = splitRel(inTrash);
  if (!comps || comps->size() < 2) return gone();
  auto data = ConfinedDir::open(dataDir);
  if (!data) return gone();
  auto src = data->parent("trash/" + inTrash);
  if (!src || !*src) return gone();
  const int srcDir = (*src)->dir.get();
  const std::string& copyName = (*src)->name;
  struct stat st;
  if (::fstatat(srcDir, copyName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return gone();

  const std::string folderId((*comps)[0]);
  const Folder* folder = nullptr;
  for (const Folder& f : folders) {
    if (f.id == folderId) {
      folder = &f;
      break;
    }
  }
  if (folder == nullptr)
    return fail(Code::NotFound, "Its folder is no longer synced on this device.");

  std::string dirs;
  for (size_t i = 1; i + 1 < comps->size(); ++i) {
    dirs += (*comps)[i];
    dirs += '/';
  }
  const std::string name = recoveredName(copyName);
  if (auto ok = splitRel(dirs + name); !ok) return ok.error();

  // Opened once, never created, and only when it is the directory that was synced: an
  // unplugged drive's empty mount point gets nothing.
  std::string rootID;
  if (auto idPath = rootIDPath(dataDir, folder->id)) {
    if (auto text = readRegularFile(*idPath, 4096)) {
      rootID = *text;
      while (!rootID.empty() && std::isspace(static_cast<unsigned char>(rootID.back())))
        rootID.pop_back();
    }
  }
  auto root = ConfinedDir::openFolder(folder->path, rootID);
  if (!root) return root.error();
  auto dst = root->makeParent(dirs + name);
  if (!dst) return dst.error();
  const int dstDir = dst->dir.get();

  NameParts parts = splitExt(name);
  bool copying = false;
  std::unique_ptr<TempCopy> temp;
  for (int k = 0; k < kRestoreTries; ++k) {
    std::string candidate = k == 0   ? name
                            : k == 1 ? parts.stem + " (recovered)" + parts.ext
                                     : fmt::format("{} (recovered {}){}", parts.stem, k, parts.ext);
    const std::string rel = dirs + candidate;
    if (hooks.beforePlaceForTest) hooks.beforePlaceForTest(rel);
    int err = 0;
    if (!copying) {
      err = hooks.crossDeviceForTest
                ? EXDEV
                : placeNoReplace(srcDir, copyName.c_str(), dstDir, candidate.c_str());
      if (err == EXDEV) {
        // Another volume: copy beside the target first, then place the copy the same way.
        auto made = copyBeside(srcDir, copyName, dstDir, "restore " + rel);
        if (!made) return made.error();
        temp = std::move(*made);
        copying = true;
      }
    }
    if (copying) err = placeNoReplace(dstDir, temp->name(), dstDir, candidate.c_str());
    if (err == 0) {
      if (copying) {
        temp->markPlaced();
        ::unlinkat(srcDir, copyName.c_str(), 0);  // a leftover copy is pruned in time
      }
      return joinPath(folder->path, rel);
    }
    if (err == EEXIST) continue;
    if (err == ENAMETOOLONG) return noFreeName();
    return sysError("restore " + rel, err);
  }
  return noFreeName();
}

Result<> deleteRecovered(const std::string& dataDir, const std::string& path) {
  // The system calls would stop at a NUL: "<data>/config.json\0/../trash/x" names config.json.
  if (path.find('\0') != std::string::npos) return errNotRecovered;
  const std::string clean = cleanPath(path);
  const std::string trash = trashPath(dataDir);
  std::string rel = "trash";
  if (clean != trash) {
    if (clean.size() <= trash.size() + 1 || !clean.starts_with(trash) || clean[trash.size()] != '/')
      return errNotRecovered;
    rel += clean.substr(trash.size());
  }
  const std::string what = "remove " + clean;
  auto data = ConfinedDir::open(dataDir);
  if (!data) return wrap(what, data.error());
  // Reached beneath the data directory without links: a linked directory under "trash" is
  // no way out.
  auto parent = data->parent(rel);
  if (!parent) return wrap(what, parent.error());
  if (!*parent) return sysError(what, ENOENT);
  int dir = (*parent)->dir.get();
  const char* name = (*parent)->name.c_str();
  if (::unlinkat(dir, name, 0) == 0) return {};
  int err = errno;
  if (err == EISDIR && ::unlinkat(dir, name, AT_REMOVEDIR) == 0) return {};
  if (err == EISDIR) err = errno;
  return sysError(what, err);
}

}  // namespace qmr
