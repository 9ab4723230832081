// log.h: the core's plain-text log. Each line is "YYYY/MM/DD HH:MM:SS.ffffff message\n" in
// local time, written whole with one write(2) from any thread. Until the first output file is
// set the lines go to standard error stamped without microseconds; after setLogNone() nothing is
// written. Lines about a folder start with "[label] "; debug lines start with "debug: " and are
// written only while the debug switch is on (set once at load from QMR_DEBUG == "1").
// A line longer than kMaxLogLine bytes is cut to that length in its middle (whole characters,
// "…" in place of the middle; shortenMiddleUtf8): messages carry paths and texts from peers,
// which can be kilobytes long, and their end says why.
// Lock: one leaf lock around the output; nothing is called under it but write(2).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

#include "core/base/fd.h"

namespace qmr {

inline constexpr size_t kMaxLogLine = 2000;  // bytes, time stamp and newline included

void logLine(std::string_view message);
void debugLine(std::string_view message);  // adds "debug: "; nothing while the switch is off
bool debugEnabled();
void setDebugEnabled(bool on);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (!debugEnabled()) return;
  debugLine(fmt::format(f, std::forward<Args>(args)...));
}

// Makes `fd` the log output (lines with microseconds); the previous file, if any, is closed.
void setLogFile(Fd fd);
// Closes the log file, if any, and discards every later line until the next setLogFile.
void setLogNone();

// Formats one line as written to a log file (with microseconds) or stderr (without), cut in
// its middle to kMaxLogLine bytes.
std::string formatLogLine(std::string_view message, bool micros);

}  // namespace qmr
