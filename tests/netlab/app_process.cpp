/*
 * Runs a program in a named network namespace under an ordinary user's IDs and follows its output
 * through a file. The caller settles that user first, since both the ownership change and the
 * start take it. Starting opens files and looks up groups in the parent, forks, and lets the child
 * drop privileges and exec, while a pipe carries back any step that failed. The process object
 * then owns the child until its wait status is collected. The line reader shares only the output
 * file with it and works by byte offsets.
 */
#include "tests/netlab/app_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/base/fd.h"

namespace qmr::netlab {
namespace {

namespace fs = std::filesystem;

std::optional<unsigned long> numberFrom(const char* env) {
  const char* v = std::getenv(env);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  // strtoul reports overflow only through errno, so it is cleared first. "1000" gives 1000,
  // "1000x" stops at the x and gives nothing.
  errno = 0;
  unsigned long n = std::strtoul(v, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return n;
}

// What the child reports through its pipe when a step before exec fails.
struct ChildFailure {
  int step;
  int err;
};
// Indexed by ChildFailure::step, so the order must match the numbers passed to die() in start().
constexpr const char* kSteps[] = {"enter the namespace", "set the groups",   "set the group ID",
                                  "set the user ID",     "change directory", "exec"};

}  // namespace

Invoker invokingUser() {
  Invoker who;
  auto uid = numberFrom("SUDO_UID");
  auto gid = numberFrom("SUDO_GID");
  who.uid = uid ? uid_t(*uid) : ::getuid();
  who.gid = gid ? gid_t(*gid) : ::getgid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing entry also returns 0, with found left null. The strings point into buf and are
  // copied out before it goes.
  if (::getpwuid_r(who.uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    who.name = found->pw_name;
    who.home = found->pw_dir;
  }
  return who;
}

Result<> chownTree(const std::string& path, const Invoker& who) {
  if (::lchown(path.c_str(), who.uid, who.gid) != 0) return sysError("chown " + path);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (::lchown(it->path().c_str(), who.uid, who.gid) != 0) {
      return sysError("chown " + it->path().string());
    }
  }
  // A failed increment ends the loop as well, so only ec tells an error from a finished walk.
  // Entries changed before the failure stay changed.
  if (ec) return fail(Code::Io, "walk " + path + ": " + ec.message());
  return {};
}

AppProcess::AppProcess(Private, pid_t p) : pid(p) {}

AppProcess::~AppProcess() {
  // Once the status is collected the kernel may reuse the pid, and a kill could hit another
  // process.
  if (status) return;
  ::kill(pid, SIGKILL);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

Result<std::unique_ptr<AppProcess>> AppProcess::start(const std::string& ns, const Invoker& who,
                                                      const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env,
                                                      const std::string& dir,
                                                      const std::string& outFile) {
  if (argv.empty()) return fail(Code::Invalid, "no program");
  Fd nsFd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!nsFd) return sysError("open namespace " + ns);
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return sysError("open /dev/null");
  Fd out(::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out) return sysError("create " + outFile);
  if (::fchown(out.get(), who.uid, who.gid) != 0) return sysError("chown " + outFile);
  // The groups are looked up now: the child of a threaded process may not use the user
  // database, only plain system calls.
  std::vector<gid_t> groups(64);
  if (!who.name.empty()) {
    int n = int(groups.size());
    // When the list is too small the call returns -1 and sets n to the size needed: with 70
    // groups, n becomes 70 and the second call fills them all.
    if (::getgrouplist(who.name.c_str(), who.gid, groups.data(), &n) < 0) {
      groups.resize(size_t(n));
      (void)::getgrouplist(who.name.c_str(), who.gid, groups.data(), &n);
    }
    groups.resize(size_t(n));
  } else {
    groups = {who.gid};
  }
  // The pointers borrow from argv and env, and both arrays are built before the fork so that the
  // child allocates nothing.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return sysError("pipe");
  Fd reportRead(report[0]), reportWrite(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return sysError("fork");
  if (pid == 0) {
    // errno is saved before write can change it, and _exit skips the exit handlers and stdio
    // buffers copied from the parent.
    auto die = [&](int step) {
      ChildFailure f{step, errno};
      (void)!::write(reportWrite.get(), &f, sizeof f);
      ::_exit(127);
    };
    // The order matters: entering the namespace and setting groups need root, so the user ID goes
    // last of these. The directory is then entered with the user's own rights.
    if (::setns(nsFd.get(), CLONE_NEWNET) != 0) die(0);
    if (::setgroups(groups.size(), groups.data()) != 0) die(1);
    if (::setgid(who.gid) != 0) die(2);
    if (::setuid(who.uid) != 0) die(3);
    if (::chdir(dir.c_str()) != 0) die(4);
    ::dup2(null.get(), 0);
    ::dup2(out.get(), 1);
    ::dup2(out.get(), 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    die(5);
  }
  // The parent's write end must close first, or the read below would never see end of file. A
  // successful exec closes the child's copy, so 0 bytes means the program started.
  reportWrite.reset();
  auto app = std::make_unique<AppProcess>(Private(), pid);
  ChildFailure f{};
  ssize_t got;
  while ((got = ::read(reportRead.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (got == ssize_t(sizeof f)) {
    (void)app->wait(std::chrono::seconds(10));
    // Uses the child's errno from the pipe; a failed setuid (step 3) reads "set the user ID for"
    // and the program.
    return sysError(std::string(kSteps[f.step]) + " for " + argv[0], f.err);
  }
  return app;
}

std::optional<int> AppProcess::wait(std::chrono::milliseconds limit) {
  if (status) return status;
  // A process descriptor becomes readable when the process ends.
  Fd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, int(limit.count()))) < 0 && errno == EINTR) {
    }
  }
  int st;
  pid_t r;
  while ((r = ::waitpid(pid, &st, pidfd ? WNOHANG : 0)) < 0 && errno == EINTR) {
  }
  // With WNOHANG, waitpid returns 0 for a running child, so status stays empty.
  if (r == pid) status = st;
  return status;
}

OutputLines::OutputLines(std::string p) : path(std::move(p)) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A file that does not exist yet counts as empty, so everything written later is read.
  start = read = ec ? 0 : size;
}

std::vector<std::string> OutputLines::next() {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  in.seekg(std::streamoff(read));
  std::string chunk((std::istreambuf_iterator<char>(in)), {});
  size_t from = 0;
  for (size_t nl; (nl = chunk.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(chunk.substr(from, nl - from));
  }
  // Moves only past the last line break: from offset 10, "ab\ncd" returns "ab" and moves to 13,
  // and "cd" is read again next time.
  read += from;
  return lines;
}

std::string OutputLines::all() const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  // Reads from start, not read, so calls to next() do not shorten the result.
  in.seekg(std::streamoff(start));
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace qmr::netlab
