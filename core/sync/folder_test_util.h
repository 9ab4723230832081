// folder_test_util.h: helpers shared by the folder tests of this directory (test code only):
// the log captured to a file, files with chosen modification times, entries built short.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fd.h"
#include "core/base/intern.h"
#include "core/base/log.h"
#include "core/link/msg.h"
#include "tests/support/test_files.h"

namespace qmr::testing {

// Sends the log to a file for the capture's lifetime and hands back its messages.
class LogCapture {
 public:
  LogCapture() {
    path = "/tmp/qmr-folder-log-XXXXXX";
    int fd = ::mkstemp(path.data());
    setLogFile(Fd(fd));
  }
  ~LogCapture() {
    setLogFile(Fd(::dup(2)));
    ::unlink(path.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages, without the time stamp ("YYYY/MM/DD HH:MM:SS.ffffff ").
  std::vector<std::string> messages() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      out.push_back(line.size() > 27 ? line.substr(27) : line);
    }
    return out;
  }
  // The messages that contain `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& m : messages()) {
      if (m.find(part) != std::string::npos) out.push_back(m);
    }
    return out;
  }

 private:
  std::string path;
};

inline constexpr int64_t kSecond = 1'000'000'000;

// Sets both times of `path` (the link itself, not its target) in ns since 1970.
inline bool setMTime(const std::string& path, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ns / kSecond;
  ts[0].tv_nsec = ns % kSecond;
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_sec--;
    ts[0].tv_nsec += kSecond;
  }
  ts[1] = ts[0];
  return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes `data` to `path` (making its parents) and sets its modification time.
inline bool putFile(const std::string& path, std::string_view data, int64_t mtimeNs) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && !makeDirs(path.substr(0, slash))) return false;
  return writeFile(path, data) && setMTime(path, mtimeNs);
}

inline Interned pooled(std::string_view s) { return s.empty() ? Interned() : *intern(s); }

inline Entry ent(int64_t size, int64_t mtime, bool deleted = false, bool dir = false,
                 std::string_view origin = "", int64_t base = 0) {
  return Entry{size, mtime, deleted, dir, pooled(origin), base};
}

// Entries for rule tables: a time to count from, the equal-time tolerance, and a live file,
// a live directory and a deletion of no particular origin.
inline constexpr int64_t T = 1'700'000'000 * kSecond;
inline constexpr int64_t kSlack = 1'500'000'000;  // kMTimeSlackNanos, spelled out
inline Entry live(int64_t size, int64_t mtime, int64_t base = 0) {
  return ent(size, mtime, false, false, "", base);
}
inline Entry dir(int64_t mtime) { return ent(0, mtime, false, true); }
inline Entry gone(int64_t at, bool isDir = false) { return ent(0, at, true, isDir); }

}  // namespace qmr::testing
