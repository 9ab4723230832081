/*
 * Turns messages into stamped lines and writes them to one process-wide output, which starts as
 * standard error. Formatting and writing happen under a single lock, so lines from several threads
 * do not mix, and the setters swap the output under that same lock. The debug switch is a separate
 * atomic, read without the lock.
 */
#include "core/base/log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/base/mutex.h"
#include "core/base/utf8.h"

namespace qmr {
namespace {

enum class Output { Stderr, File, None };

struct Sink {
  Mutex mu{"leaf"};
  Output output QMR_GUARDED_BY(mu) = Output::Stderr;
  Fd file QMR_GUARDED_BY(mu);
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: tasks may log while the process exits
  return *s;
}

std::atomic<bool> debugOn{false};

// write may take just part of the text, so the loop goes on with the rest. An interrupted call is
// repeated; on another error the rest of the line is dropped.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(size_t(n));
  }
}

}  // namespace

std::string formatLogLine(std::string_view message, bool micros) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  std::string out;
  if (micros) {
    out =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, long(tv.tv_usec));
  } else {
    out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  // A final newline in the message would double the one added below. After a 27-byte stamp the
  // message gets 2000 - 27 - 1 = 1972 bytes.
  if (message.ends_with('\n')) message.remove_suffix(1);
  // The stamp is at most 27 bytes, so the cut always leaves room for the mark.
  out += shortenMiddleUtf8(message, kMaxLogLine - out.size() - 1);
  out += '\n';
  return out;
}

void logLine(std::string_view message) {
  Sink& s = sink();
  Lock l(s.mu);
  switch (s.output) {
    case Output::None:
      return;
    case Output::Stderr:
      writeAll(2, formatLogLine(message, false));
      return;
    case Output::File:
      writeAll(s.file.get(), formatLogLine(message, true));
      return;
  }
}

void debugLine(std::string_view message) {
  if (!debugEnabled()) return;
  std::string line = "debug: ";
  line += message;
  logLine(line);
}

bool debugEnabled() { return debugOn.load(std::memory_order_relaxed); }
void setDebugEnabled(bool on) { debugOn.store(on); }

void setLogFile(Fd fd) {
  // Declared outside the locked block, so the previous file is closed after the lock is released.
  Fd old;
  {
    Sink& s = sink();
    Lock l(s.mu);
    old = std::move(s.file);
    s.file = std::move(fd);
    s.output = Output::File;
  }
}

void setLogNone() {
  Fd old;
  {
    Sink& s = sink();
    Lock l(s.mu);
    old = std::move(s.file);
    s.output = Output::None;
  }
}

}  // namespace qmr
