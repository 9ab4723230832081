/*
 * Runs one child process and talks to it over two pipes, a request line out and a reply line back.
 * start accepts the child only once it has said "opened"; after that call and wait each write a
 * request and take the next line as its reply, so replies are matched by order alone. line keeps
 * whatever arrived after a newline in `pending` for the next read. The process is reaped once, by
 * alive or by reap, and `reaped` records it.
 */
#include "tests/netlab/drive_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tests/netlab/net_lab.h"

namespace qmr::netlab {

using Clock = std::chrono::steady_clock;

DriveProcess::DriveProcess(Private, pid_t p, Fd i, Fd o)
    : pid(p), in(std::move(i)), out(std::move(o)) {}

DriveProcess::~DriveProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled any more.
  if (!reaped) {
    ::kill(pid, SIGKILL);
    reap(std::chrono::seconds(10));
  }
}

Result<std::unique_ptr<DriveProcess>> DriveProcess::start(
    const std::string& ns, const std::string& drive, const std::string& dataDir,
    const std::string& options, const std::string& errFile, std::chrono::milliseconds limit) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps these ends out of other children: a stray copy of `parentIn` would stop
  // this child from seeing the end of its input when close shuts the pipe.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return sysError("pipe");
  Fd childIn(toChild[0]), parentIn(toChild[1]);
  if (::pipe2(fromChild, O_CLOEXEC) != 0) return sysError("pipe");
  // `childOut` closes when start returns. This process then holds no write end, so line can see
  // the child's exit as end of file instead of waiting out its limit.
  Fd parentOut(fromChild[0]), childOut(fromChild[1]);
  Fd err(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!err) return sysError("create " + errFile);

  auto pid = spawnInNamespace(ns, {drive, "--data", dataDir, "--options", options}, childIn.get(),
                              childOut.get(), err.get());
  if (!pid) return pid.error();
  auto d =
      std::make_unique<DriveProcess>(Private(), *pid, std::move(parentIn), std::move(parentOut));
  // `d` owns the process from here on, so both error returns below destroy it and thereby kill and
  // reap the child.
  auto first = d->line(limit);
  if (!first) return wrap("qmr-drive in " + ns, std::move(first.error()));
  if (*first != "opened") return fail(Code::Unavailable, "qmr-drive in " + ns + ": " + *first);
  return d;
}

Result<std::string> DriveProcess::line(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    // Buffered text is searched before the deadline is looked at, so a line that has already
    // arrived is returned even when no time is left.
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string l = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return fail(Code::Unavailable, "no answer in time");
    pollfd p{out.get(), POLLIN, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno != EINTR) return sysError("poll");
    // Covers both a timeout and an interrupted poll. The loop works out the time left anew, so
    // interruptions do not push the deadline back.
    if (n <= 0) continue;
    char buf[65536];
    ssize_t got = ::read(out.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of file; an unfinished last line stays in `pending` and is not returned.
    if (got <= 0) return fail(Code::Unavailable, "the process ended");
    pending.append(buf, size_t(got));
  }
}

Result<ordered_json> DriveProcess::call(const std::string& method, const std::string& args,
                                        std::chrono::milliseconds limit) {
  // The newline ends the request, so `args` must not contain one. Without arguments "snapshot"
  // goes out as the bare name, with no space after it.
  std::string req = method + (args.empty() ? "" : " " + args) + "\n";
  if (::write(in.get(), req.data(), req.size()) != ssize_t(req.size())) {
    return sysError("write to qmr-drive");
  }
  auto l = line(limit);
  if (!l) return l.error();
  auto j = parseOrderedJson(*l);
  if (!j || !j->is_object()) return fail(Code::Protocol, "bad reply: " + *l);
  if (j->value("ok", false)) return (*j)["result"];
  auto e = j->find("error");
  // A failure reply without an "error" string is passed on whole, so its text is not lost.
  return fail(Code::Unavailable, e != j->end() && e->is_string() ? e->get<std::string>() : *l);
}

bool DriveProcess::wait(std::chrono::milliseconds limit) {
  std::string req = "wait " + std::to_string(limit.count()) + "\n";
  if (::write(in.get(), req.data(), req.size()) != ssize_t(req.size())) return false;
  // The core may use up all of `limit` before it answers, so the read gets 10 s more: a wait of
  // 1000 ms reads for up to 11 s.
  auto l = line(limit + std::chrono::seconds(10));
  // Either digit counts as an answer and the caller is not told which came, so it has to test its
  // own condition again, as waitFor does.
  return l && (*l == "0" || *l == "1");
}

bool DriveProcess::alive() {
  if (reaped) return false;
  int status;
  // With WNOHANG this returns 0 while the process runs. Once it has ended, the same call reaps it
  // and fills `used`, so finding it dead is also what makes usage valid.
  pid_t r = ::wait4(pid, &status, WNOHANG, &used);
  if (r == pid) {
    reaped = true;
    return false;
  }
  return true;
}

void DriveProcess::reap(std::chrono::milliseconds limit) {
  if (reaped) return;
  // A process descriptor becomes readable when the process ends: wait on it with a deadline,
  // then kill it.
  Fd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, int(limit.count()))) < 0 && errno == EINTR) {
    }
    // Zero means the deadline passed with the process still running; after the kill, the blocking
    // wait4 below has an ended process to collect.
    if (n == 0) ::kill(pid, SIGKILL);
  }
  int status;
  while (::wait4(pid, &status, 0, &used) < 0 && errno == EINTR) {
  }
  reaped = true;
}

void DriveProcess::close(std::chrono::milliseconds limit) {
  if (reaped) return;
  static constexpr char kClose[] = "close\n";
  (void)!::write(in.get(), kClose, sizeof kClose - 1);
  // With the pipe shut, the child meets end of file after "close"; no call or wait can follow.
  in.reset();
  reap(limit);
}

}  // namespace qmr::netlab
