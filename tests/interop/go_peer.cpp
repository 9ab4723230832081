/*
 * Spawns a child with a pipe on its stdin and another on its stdout, then trades text lines with
 * it. start() must succeed before anything else, since it alone creates the object. Output is read
 * in chunks into `pending`, from which line() cuts one line per call; field() and wait() both go
 * through line(), so they share that buffer and the order of the output. `pid` is positive only
 * while there is a child to signal or reap.
 */
#include "tests/interop/go_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qmr {

Result<std::unique_ptr<GoPeer>> GoPeer::start(const std::string& program,
                                              const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);  // a dead peer must fail our write, not end the test process
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return sysError("pipe");
  Fd childIn(toChild[0]), parentOut(toChild[1]);
  if (::pipe2(fromChild, O_CLOEXEC) != 0) return sysError("pipe");
  Fd parentIn(fromChild[0]), childOut(fromChild[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 copies lack close-on-exec, so the child keeps just descriptors 0 and 1 of the pipes; an
  // inherited write end of its own stdin would hide our close from it.
  posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, childOut.get(), 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto peer = std::unique_ptr<GoPeer>(new GoPeer());
  int err = ::posix_spawn(&peer->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, so it is passed on explicitly.
  if (err != 0) return sysError("start " + program, err);
  peer->in = std::move(parentOut);
  peer->out = std::move(parentIn);
  return peer;
}

GoPeer::~GoPeer() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

Result<std::string> GoPeer::line(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked up before the clock, so a line already buffered is returned even when the limit has
    // run out.
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string l = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return errTimeout;
    pollfd p{out.get(), POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno != EINTR) return sysError("poll");
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n == 0) return errEOF;
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read");
    }
    pending.append(buf, size_t(n));
  }
}

Result<std::string> GoPeer::field(std::string_view key, std::chrono::milliseconds limit) {
  auto l = line(limit);
  if (!l) return wrap("waiting for \"" + std::string(key) + "\"", l.error());
  // With key "port", "port 4000" gives "4000", while "port" and "ports 1" fail.
  if (l->size() <= key.size() || !l->starts_with(key) || (*l)[key.size()] != ' ')
    return fail(Code::Protocol, "want \"" + std::string(key) + " ...\", got \"" + *l + "\"");
  return l->substr(key.size() + 1);
}

Result<> GoPeer::send(std::string_view command) {
  std::string l(command);
  l += '\n';
  if (::write(in.get(), l.data(), l.size()) != ssize_t(l.size())) return sysError("write");
  return {};
}

void GoPeer::signal(int sig) {
  if (pid > 0) ::kill(pid, sig);
}

Result<int> GoPeer::wait(std::vector<std::string>& rest, std::chrono::milliseconds limit) {
  in.reset();
  for (;;) {
    // The limit starts anew for each line, so it doesn't bound the whole drain.
    auto l = line(limit);
    if (!l) {
      if (!l.error().is(errEOF)) return l.error();
      break;
    }
    rest.push_back(*l);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return sysError("waitpid");
  // Once reaped, the number may belong to another process; this stops signal() and the destructor
  // from killing it.
  pid = -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace qmr
