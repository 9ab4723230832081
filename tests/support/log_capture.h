// log_capture.h: sends the core's log to a private file for a test's lifetime and hands back
// its messages, so tests assert the exact log lines. The log is process-wide: one capture at a
// time. On destruction the log goes back to standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmr {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every message so far, in order, without its time stamp.
  std::vector<std::string> messages() const;
  // How many messages start with `prefix`.
  int count(std::string_view prefix) const;

 private:
  std::string path;
};

}  // namespace qmr
