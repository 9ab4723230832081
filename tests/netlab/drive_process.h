// drive_process.h: a core in another process inside a network namespace: qmr-drive started
// through `ip netns exec`, spoken to one request line at a time over its standard input and
// output, every read bounded by a deadline. Owned by the lab program; one thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/json.h"

namespace qmr::netlab {

class DriveProcess {
 public:
  // Starts `drive` in namespace `ns` on `dataDir` with the open options `options`, its standard
  // error going to `errFile`, and waits up to `limit` for "opened". The open's error reply, or
  // the reason it did not answer, is the error.
  static Result<std::unique_ptr<DriveProcess>> start(
      const std::string& ns, const std::string& drive, const std::string& dataDir,
      const std::string& options, const std::string& errFile, std::chrono::milliseconds limit);
  ~DriveProcess();  // kills the process if it still runs, and reaps it
  DriveProcess(const DriveProcess&) = delete;
  DriveProcess& operator=(const DriveProcess&) = delete;

  // One method call; the reply's "result" on success, else its "error" text (Code::Unavailable
  // when the process did not answer within `limit` or has ended).
  Result<ordered_json> call(const std::string& method, const std::string& args = "",
                            std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits up to `limit` for the core to report a change of its state (qmr_wait). False only
  // when the process did not answer (it has ended or hangs).
  bool wait(std::chrono::milliseconds limit);
  // Whether the process still runs.
  bool alive();
  // Asks the core to close and waits up to `limit` for the process to end; kills it after.
  void close(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What the process used over its whole life (CPU, peak resident size, context switches),
  // all its threads together; zero until it has ended and been reaped.
  const struct rusage& usage() const { return used; }

  struct Private {
    explicit Private() = default;
  };
  DriveProcess(Private, pid_t pid, Fd in, Fd out);

 private:
  Result<std::string> line(std::chrono::milliseconds limit);
  void reap(std::chrono::milliseconds limit);

  pid_t pid;
  bool reaped = false;
  struct rusage used {};
  Fd in;   // the child's standard input
  Fd out;  // the child's standard output
  std::string pending;
};

}  // namespace qmr::netlab
