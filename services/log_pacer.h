// log_pacer.h: at most one log line per source and minute about what qmr-service refuses, so
// that a flood of refused requests never becomes a flood of log lines.
// Owned by the server or the account side; loop thread only (not thread-safe). Remembers at
// most kMaxSources sources: past that, a source not remembered gets no line until older ones
// have aged out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace qmr::svc {

class LogPacer {
 public:
  static constexpr size_t kMaxSources = 4096;
  static constexpr int64_t kEveryMs = 60 * 1000;

  // True when a line about `source` may be written at `nowMs` (any clock, ms), and notes that
  // one was.
  bool due(const std::string& source, int64_t nowMs);

 private:
  std::unordered_map<std::string, int64_t> last;  // source → when its last line was written
};

}  // namespace qmr::svc
