#include "core/sync/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "core/base/safe_rel.h"
#include "core/sync/folder_errors.h"
#include "core/sync/local_time.h"

namespace qmr {
namespace {

std::atomic<bool> forceCopy{false};

constexpr size_t kStampLen = 19;

WallTime fromTimespec(const struct timespec& ts) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

bool daysOk(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= max;
}

// Copies the regular file `src` into a new file `name` of `dstDir`. False when `name` exists
// (nothing written); on error nothing is left behind. The copy ends with the source's
// permission bits, as a rename would keep them: never readable by more than the original, and
// readable by no one else while it is written.
Result<bool> copyInto(int srcFd, const struct stat& srcStat, int dstDir, const std::string& name) {
  Fd out(
      ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    if (errno == EEXIST) return false;
    return sysError("create recovered copy");
  }
  auto failed = [&](Error err) -> Result<bool> {
    out.reset();
    ::unlinkat(dstDir, name.c_str(), 0);
    return err;
  };
  bool plain = false;  // copy_file_range refused: read and write
  std::vector<char> buf;
  while (true) {
    ssize_t n;
    if (!plain) {
      n = ::copy_file_range(srcFd, nullptr, out.get(), nullptr, size_t(1) << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EPERM)) {
        plain = true;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(1 << 17);
      n = ::read(srcFd, buf.data(), buf.size());
      if (n > 0) {
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(out.get(), buf.data() + off, size_t(n - off));
          if (w < 0) {
            if (errno == EINTR) continue;
            return failed(sysError("copy to the trash"));
          }
          off += w;
        }
      }
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(sysError("copy to the trash"));
    }
  }
  struct timespec times[2] = {srcStat.st_atim, srcStat.st_mtim};
  ::futimens(out.get(), times);  // the recovered file keeps its time; a failure is harmless
  if (::fchmod(out.get(), srcStat.st_mode & 0777) != 0) {
    return failed(sysError("copy to the trash"));
  }
  // The source may be removed next: the copy must be on disk first.
  if (::fsync(out.get()) != 0) return failed(sysError("copy to the trash"));
  if (int err = out.close(); err != 0) {
    ::unlinkat(dstDir, name.c_str(), 0);
    return sysError("copy to the trash", err);
  }
  return true;
}

enum class Mode { Move, Keep };

Result<std::string> toTrash(const ParentDir& source, std::string_view rel,
                            const std::string& dataDir, std::string_view folderId, WallTime now,
                            Mode mode) {
  auto comps = splitRel(rel);
  if (!comps) return comps.error();
  if (!validFolderId(folderId)) return fail(Code::Invalid, "bad folder ID");
  if (!source.dir) return fail(Code::Internal, "no source directory");
  const int srcDir = source.dir.get();
  const char* srcName = source.name.c_str();

  struct stat st;
  if (::fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return sysError("move to the trash");
  if (!S_ISREG(st.st_mode)) return errNotRegular;

  auto data = ConfinedDir::open(dataDir);
  if (!data) return data.error();
  std::string dirRel = "trash/" + std::string(folderId);
  for (size_t i = 0; i + 1 < comps->size(); ++i) {
    dirRel += '/';
    dirRel += (*comps)[i];
  }
  auto dst = data->makeParent(dirRel + "/" + source.name);
  if (!dst) return dst.error();
  const int dstDir = dst->dir.get();

  std::string stamp = formatStamp(now);
  bool copy = forceCopy.load(std::memory_order_relaxed);
  Fd in;  // the source, opened once for the copy path
  for (int n = 1; n <= kMaxTrashNumber; ++n) {
    std::string name = trashName(source.name, stamp, n);
    std::string result = dirRel + "/" + name;
    if (!copy) {
      int rc;
      if (mode == Mode::Move) {
        rc = ::renameat2(srcDir, srcName, dstDir, name.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
          // A volume without no-replace renames: a hard link is just as exclusive.
          rc = ::linkat(srcDir, srcName, dstDir, name.c_str(), 0);
          if (rc == 0) {
            if (::unlinkat(srcDir, srcName, 0) != 0) {
              Error err = sysError("move to the trash");
              ::unlinkat(dstDir, name.c_str(), 0);
              return err;
            }
            return result;
          }
          if (errno != EEXIST) {
            copy = true;  // no links either: copy, then remove the source
          }
        }
      } else {
        rc = ::linkat(srcDir, srcName, dstDir, name.c_str(), 0);
        if (rc != 0 &&
            (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOSYS))
          errno = EXDEV;  // no hard links here: copy
      }
      if (!copy) {
        if (rc == 0) return result;
        if (errno == EEXIST) continue;
        if (errno != EXDEV) return sysError("move to the trash");
        copy = true;
      }
    }
    if (!in) {
      in = Fd(::openat(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!in) {
        if (errno == ELOOP) return errNotRegular;
        return sysError("move to the trash");
      }
      if (::fstat(in.get(), &st) != 0) return sysError("move to the trash");
      if (!S_ISREG(st.st_mode)) return errNotRegular;
    }
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return sysError("move to the trash");
    auto copied = copyInto(in.get(), st, dstDir, name);
    if (!copied) return copied.error();
    if (!*copied) continue;
    if (mode == Mode::Keep) return result;
    // Remove the source only when it is still the file that was copied.
    struct stat cur;
    if (::fstatat(srcDir, srcName, &cur, AT_SYMLINK_NOFOLLOW) != 0 || cur.st_dev != st.st_dev ||
        cur.st_ino != st.st_ino) {
      ::unlinkat(dstDir, name.c_str(), 0);
      return fail(Code::Unavailable, "the file changed while it was moved to the trash");
    }
    if (::unlinkat(srcDir, srcName, 0) != 0) return sysError("remove after copying to the trash");
    return result;
  }
  return fail(Code::Unavailable, "every name for a recovered copy of this file is taken");
}

Result<std::string> toTrash(const ConfinedDir& folder, std::string_view rel,
                            const std::string& dataDir, std::string_view folderId, WallTime now,
                            Mode mode) {
  auto source = folder.parent(rel);
  if (!source) return source.error();
  if (!*source) return sysError("move to the trash", ENOENT);
  return toTrash(**source, rel, dataDir, folderId, now, mode);
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

}  // namespace

void setForceCopyForTest(bool on) { forceCopy.store(on); }

NameParts splitExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string formatStamp(WallTime t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<WallTime> parseStamp(std::string_view s) {
  if (s.size() != kStampLen) return std::nullopt;
  static constexpr std::string_view kForm = "dddd-dd-dd dd-dd-dd";
  for (size_t i = 0; i < kStampLen; ++i) {
    if (kForm[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kForm[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (!daysOk(year, month, day) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  auto t = localToUnix(year, month, day, hour, minute, second);
  if (!t) return std::nullopt;
  return std::chrono::system_clock::from_time_t(*t);
}

std::string trashName(std::string_view name, std::string_view stamp, int number) {
  NameParts parts = splitExt(name);
  if (number <= 1) return fmt::format("{} ({}){}", parts.stem, stamp, parts.ext);
  return fmt::format("{} ({} {}){}", parts.stem, stamp, number, parts.ext);
}

std::optional<TrashedName> parseTrashedName(std::string_view name) {
  // The stamp goes right before the original's extension, which runs from its last "." and
  // holds no other; neither the stem nor the stamp adds a "." after it. So the stamp's ")"
  // stands right before the name's last ".", or ends a name without one, and nowhere else: a
  // stamp elsewhere in a name was part of the original name and says nothing of the move.
  const size_t dot = name.rfind('.');
  const size_t end = dot == std::string_view::npos ? name.size() : dot;  // just after ")"
  if (end == 0 || name[end - 1] != ')') return std::nullopt;
  const size_t close = end - 1;
  // Between the stamp and ")": nothing, or a blank and a number of 1 to 3 digits.
  for (size_t tail : {0, 2, 3, 4}) {
    if (close < tail + kStampLen + 2) break;
    const size_t at = close - tail - kStampLen;
    if (name[at - 2] != ' ' || name[at - 1] != '(') continue;
    int number = 1;
    if (tail > 0) {
      const std::string_view digits = name.substr(close - tail + 1, tail - 1);
      if (name[close - tail] != ' ' || digits[0] == '0') continue;
      number = 0;
      for (char ch : digits) {
        if (ch < '0' || ch > '9') {
          number = 0;
          break;
        }
        number = number * 10 + (ch - '0');
      }
      if (number < 2 || number > kMaxTrashNumber) continue;
    }
    auto when = parseStamp(name.substr(at, kStampLen));
    if (!when) continue;
    return TrashedName{std::string(name.substr(0, at - 2)) + std::string(name.substr(end)), *when,
                       number};
  }
  return std::nullopt;
}

WallTime trashedAt(std::string_view name, WallTime mtime) {
  if (auto parsed = parseTrashedName(name)) return parsed->at;
  return mtime;
}

bool validFolderId(std::string_view id) { return plainName(id); }

Result<std::string> moveToTrash(const ConfinedDir& folder, std::string_view rel,
                                const std::string& dataDir, std::string_view folderId,
                                WallTime now) {
  return toTrash(folder, rel, dataDir, folderId, now, Mode::Move);
}

Result<std::string> keepInTrash(const ConfinedDir& folder, std::string_view rel,
                                const std::string& dataDir, std::string_view folderId,
                                WallTime now) {
  return toTrash(folder, rel, dataDir, folderId, now, Mode::Keep);
}

Result<std::string> moveToTrash(const ParentDir& source, std::string_view rel,
                                const std::string& dataDir, std::string_view folderId,
                                WallTime now) {
  return toTrash(source, rel, dataDir, folderId, now, Mode::Move);
}

Result<std::string> keepInTrash(const ParentDir& source, std::string_view rel,
                                const std::string& dataDir, std::string_view folderId,
                                WallTime now) {
  return toTrash(source, rel, dataDir, folderId, now, Mode::Keep);
}

size_t pruneTrash(const std::string& dataDir, WallTime now) {
  auto data = ConfinedDir::open(dataDir);
  if (!data) return 0;
  auto top = data->openDir("trash");
  if (!top || !*top) return 0;
  const WallTime cutoff = now - kTrashKeep;
  size_t deleted = 0;
  std::vector<Dir> stack;
  if (DIR* d = ::fdopendir((*top)->get())) {
    (*top)->release();
    stack.emplace_back(d);
  }
  while (!stack.empty()) {
    DIR* d = stack.back().get();
    dirent* e = ::readdir(d);
    if (e == nullptr) {  // the end, or a read error: either way this directory is done
      stack.pop_back();
      continue;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      if (DIR* child = ::fdopendir(sub.get())) {
        sub.release();
        stack.emplace_back(child);
      }
      continue;
    }
    if (trashedAt(name, fromTimespec(st.st_mtim)) < cutoff && ::unlinkat(::dirfd(d), name, 0) == 0)
      ++deleted;
  }
  return deleted;
}

size_t pruneTrash(const std::string& dataDir) { return pruneTrash(dataDir, realClock().wallNow()); }

}  // namespace qmr
