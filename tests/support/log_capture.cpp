/*
 * Points the process log at a fresh temporary file and rereads that file from its start on each
 * query, so a later call also sees what was logged since.
 */
#include "tests/support/log_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/fd.h"
#include "core/base/log.h"

namespace qmr {

LogCapture::LogCapture() {
  path = (std::filesystem::temp_directory_path() / "qmr-log-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  setLogFile(Fd(fd));
}

LogCapture::~LogCapture() {
  // A duplicate of descriptor 2 gives the log its own handle, which can be closed while standard
  // error stays open.
  setLogFile(Fd(::dup(2)));
  ::unlink(path.c_str());
}

std::vector<std::string> LogCapture::messages() const {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // "YYYY/MM/DD HH:MM:SS.ffffff message"
    out.push_back(line.size() > 27 ? line.substr(27) : std::string());
  }
  return out;
}

int LogCapture::count(std::string_view prefix) const {
  int n = 0;
  for (const auto& m : messages()) {
    if (m.starts_with(prefix)) n++;
  }
  return n;
}

}  // namespace qmr
