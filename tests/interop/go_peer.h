// go_peer.h: runs the Go interoperability peer (peer.go, built by the test build) as a child
// process and talks to it through its stdin and stdout lines. The child's stderr is ours, so
// a panic shows in the test log. The destructor kills a child that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/fd.h"

namespace qmr {

class GoPeer {
 public:
  // Starts `program` with `args`. Io on failure.
  static Result<std::unique_ptr<GoPeer>> start(const std::string& program,
                                               const std::vector<std::string>& args);
  ~GoPeer();

  // The next line the peer prints, without its newline; errTimeout after `limit`, errEOF once
  // the peer has closed its output.
  Result<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The next line, which must read `key`, a blank and a value: the value. A line that does
  // not start so is an error (Code::Protocol) quoting it, so a test shows what the peer said
  // instead ("FAIL: ..." lines included).
  Result<std::string> field(std::string_view key,
                            std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Sends one command line.
  Result<> send(std::string_view command);
  // Sends a signal (SIGSTOP, SIGCONT, SIGKILL).
  void signal(int sig);
  // Closes its stdin, reads its output to the end (every line kept in `rest`) and returns its
  // exit status (128 + n when killed by signal n).
  Result<int> wait(std::vector<std::string>& rest,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  GoPeer() = default;

  pid_t pid = -1;
  Fd in;                // its stdin
  Fd out;               // its stdout
  std::string pending;  // read, not yet a whole line
};

}  // namespace qmr
