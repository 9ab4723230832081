/*
 * Runs a program in a network namespace with its output on two pipes. start() takes the first line
 * of standard output as the sign of readiness and the source of the address. A thread begun by the
 * constructor meanwhile gathers standard error into fields guarded by `m`, and nextEmailCode()
 * sleeps on `grew` until that thread adds text or meets the end. stop() reaps the child before it
 * joins the thread, which finishes only when its read reports end of file or an error.
 */
#include "tests/netlab/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/netlab/net_lab.h"

namespace qmr::netlab {

namespace {

constexpr char kListening[] = "listening on ";
constexpr char kCodeLine[] = "qmr-service: e-mail code for ";

// The first line of `fd` within `limit`, or why there was none.
Result<std::string> firstLine(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  for (;;) {
    if (auto nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(Code::Unavailable, "no answer in time");
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno != EINTR) return sysError("poll");
    // After a timeout or a signal the remaining time is worked out afresh from `until`, so
    // interruptions do not stretch the limit.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail(Code::Unavailable, "the process ended");
    got.append(buf, size_t(r));
  }
}

}  // namespace

ServiceProcess::ServiceProcess(Private, pid_t p, Fd o, Fd e)
    : pid(p), out(std::move(o)), err(std::move(e)) {
  reader = std::thread([this] { readErr(); });
}

ServiceProcess::~ServiceProcess() { stop(); }

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::start(const std::string& ns,
                                                              const std::string& program,
                                                              const std::string& stateDir,
                                                              const std::string& listen,
                                                              std::chrono::milliseconds limit) {
  int o[2], e[2];
  if (::pipe2(o, O_CLOEXEC) != 0) return sysError("pipe");
  Fd outR(o[0]), outW(o[1]);
  if (::pipe2(e, O_CLOEXEC) != 0) return sysError("pipe");
  Fd errR(e[0]), errW(e[1]);
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return sysError("open /dev/null");
  auto pid = spawnInNamespace(ns, {program, "--state", stateDir, "--listen", listen}, devNull.get(),
                              outW.get(), errW.get());
  if (!pid) return pid.error();
  auto s = std::make_unique<ServiceProcess>(Private(), *pid, std::move(outR), std::move(errR));
  // The parent's write ends must go before the wait: while one is open its pipe never reaches end
  // of file, so an early death would look like a timeout and the reader could not finish.
  outW.reset();
  errW.reset();
  auto first = firstLine(s->out.get(), limit);
  if (!first) return wrap("qmr-service in " + ns + ": " + s->errText(), std::move(first.error()));
  if (!first->starts_with(kListening)) {
    return fail(Code::Unavailable, "qmr-service in " + ns + ": " + *first + s->errText());
  }
  // sizeof counts the terminating NUL: 14 - 1 skips the 13 characters of the prefix.
  s->address = first->substr(sizeof kListening - 1);
  return s;
}

void ServiceProcess::readErr() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after read() returns, so a quiet child does not hold up errText() or
    // nextEmailCode().
    std::lock_guard g(m);
    if (n <= 0) {
      errClosed = true;
      grew.notify_all();
      return;
    }
    errBuf.append(buf, size_t(n));
    partial.append(buf, size_t(n));
    // With "ab\ncd" this stores "ab" and keeps "cd" for the next read to complete.
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
      lines.push_back(partial.substr(0, nl));
    }
    grew.notify_all();
  }
}

Result<ServiceProcess::EmailCode> ServiceProcess::nextEmailCode(const std::string& email,
                                                                std::chrono::milliseconds limit) {
  const std::string prefix = kCodeLine + email + ": ";
  std::unique_lock l(m);
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (size_t i = codesTaken; i < lines.size(); i++) {
      auto at = lines[i].find(prefix);
      if (at == std::string::npos) continue;
      // Moves only on a match (index 4 makes it 5), so a call that times out leaves its lines to
      // the next one.
      codesTaken = i + 1;
      return EmailCode{lines[i].substr(at + prefix.size()), lines[i].substr(at)};
    }
    // Checked after the search, so a code printed just before the end is still returned.
    if (errClosed) return fail(Code::Unavailable, "qmr-service ended");
    if (grew.wait_until(l, until) == std::cv_status::timeout) {
      return fail(Code::Timeout, "qmr-service printed no e-mail code for " + email);
    }
  }
}

std::string ServiceProcess::errText() {
  std::lock_guard g(m);
  return errBuf;
}

void ServiceProcess::stop() {
  if (!reaped) {
    ::kill(pid, SIGTERM);
    // A pidfd polls readable once the process ends, which gives the wait a time limit that
    // waitpid() lacks.
    Fd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      int n;
      while ((n = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
      }
      if (n == 0) ::kill(pid, SIGKILL);
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may belong to another process, so later calls must not signal it.
    reaped = true;
  }
  // `ip netns exec` has ended with the service, so the pipe's writers are gone.
  if (reader.joinable()) reader.join();
}

}  // namespace qmr::netlab
