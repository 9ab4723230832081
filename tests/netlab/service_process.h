// service_process.h: qmr-service in another process inside a network namespace, as a user runs
// it: started through `ip netns exec` on a state directory and a listen address, ready once it
// prints "listening on URL". Everything it writes to its standard error is collected by a
// reader thread (so it never blocks on a full pipe); the e-mail codes it prints there
// ("qmr-service: e-mail code for ADDR: 123456") are what a user would read and type.
// Owned by the lab program; its calls come from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/base/fd.h"

namespace qmr::netlab {

class ServiceProcess {
 public:
  // Starts `program` in namespace `ns` with --state `stateDir` --listen `listen`, and waits up
  // to `limit` for its "listening on" line. The reason it did not come is the error.
  static Result<std::unique_ptr<ServiceProcess>> start(const std::string& ns,
                                                       const std::string& program,
                                                       const std::string& stateDir,
                                                       const std::string& listen,
                                                       std::chrono::milliseconds limit);
  ~ServiceProcess();  // stop()
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // "http://ADDR:PORT", as it printed it.
  const std::string& url() const { return address; }
  // The next e-mail code printed for `email` (as the service writes the address: trimmed and
  // lower-case) that no earlier call returned; waits up to `limit` for it. The whole line too.
  struct EmailCode {
    std::string code;
    std::string line;
  };
  Result<EmailCode> nextEmailCode(const std::string& email, std::chrono::milliseconds limit);
  // Everything it wrote to its standard error so far.
  std::string errText();
  // SIGTERM, then SIGKILL after 10 s; reaps it. Idempotent.
  void stop();

  struct Private {
    explicit Private() = default;
  };
  ServiceProcess(Private, pid_t pid, Fd out, Fd err);

 private:
  void readErr();

  pid_t pid;
  bool reaped = false;
  Fd out;  // its standard output: the "listening on" line
  Fd err;  // its standard error, read by `reader`
  std::string address;

  std::mutex m;  // leaf: guards the fields below
  std::condition_variable grew;
  std::string errBuf;
  std::string partial;             // the unfinished last line
  std::vector<std::string> lines;  // complete lines of errBuf
  size_t codesTaken = 0;           // lines already searched by nextEmailCode and used
  bool errClosed = false;
  std::thread reader;  // reads `err` until it closes
};

}  // namespace qmr::netlab
