// The qmr-service program itself, started as a child process the way the README runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "core/base/fd.h"
#include "core/base/make_dirs.h"
#include "services/server.h"
#include "services/server_testing.h"
#include "services/service_fixture.h"
#include "tests/support/local_service.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace qmr::svc {
namespace {

using namespace std::chrono_literals;

// A running qmr-service; killed (SIGKILL) and reaped when it goes, unless waited for.
class Child {
 public:
  // With `nofile`, the program starts with that descriptor limit (soft and hard).
  static Child spawn(const std::vector<std::string>& args,
                     std::optional<rlim_t> nofile = std::nullopt) {
    Child c;
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    c.out = Fd(out[0]);
    c.err = Fd(err[0]);
    ::fcntl(c.err.get(), F_SETFL, O_NONBLOCK);  // errors() must not wait for a live child
    Fd outW(out[1]), errW(err[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
    std::vector<std::string> all{QMR_SERVICE_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    int rc = 0;
    if (nofile) {
      // posix_spawn cannot set a limit: fork, and only async-signal-safe calls until exec.
      rlimit limit{*nofile, *nofile};
      c.pid = ::fork();
      if (c.pid == 0) {
        ::dup2(outW.get(), 1);
        ::dup2(errW.get(), 2);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::execve(QMR_SERVICE_BIN, argv.data(), environ);
        ::_exit(127);
      }
      rc = c.pid > 0 ? 0 : errno;
    } else {
      rc = posix_spawn(&c.pid, QMR_SERVICE_BIN, &fa, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) c.pid = -1;
    return c;
  }

  Child() = default;
  Child(Child&& o) noexcept
      : pid(std::exchange(o.pid, -1)), out(std::move(o.out)), err(std::move(o.err)) {}
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The first line on standard output, or "" when the program ended or the limit passed.
  std::string firstLine(std::chrono::milliseconds limit = 20s) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) return "";
      line.append(buf, size_t(n));
    }
    return line.substr(0, line.find('\n'));
  }

  pid_t id() const { return pid; }

  // Sends `sig` and returns the exit status (or 128 + the signal that ended it).
  int stop(int sig) {
    ::kill(pid, sig);
    return wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The first line on standard error that starts with `prefix`, or "" when the program
  // ended or the limit passed.
  std::string errorLine(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t at = 0; (at = errSeen.find('\n')) != std::string::npos;) {
        std::string line = errSeen.substr(0, at);
        errSeen.erase(0, at + 1);
        if (line.starts_with(prefix)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{err.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(err.get(), buf, sizeof buf);
      if (n == 0) return "";
      if (n > 0) errSeen.append(buf, size_t(n));
    }
  }

  std::string errors() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err.get(), buf, sizeof buf)) > 0) all.append(buf, size_t(n));
    return all;
  }

 private:
  pid_t pid = -1;
  Fd out, err;
  std::string errSeen;  // read from err by errorLine, not yet returned
};

// The port of "listening on http://127.0.0.1:PORT", 0 for any other line.
uint16_t portOf(const std::string& line) {
  const std::string prefix = "listening on http://127.0.0.1:";
  if (!line.starts_with(prefix)) return 0;
  unsigned port = 0;
  const char* end = line.data() + line.size();
  auto [at, ec] = std::from_chars(line.data() + prefix.size(), end, port);
  return ec == std::errc() && at == end && port <= 65535 ? uint16_t(port) : 0;
}

TEST(ProgramTest, KillNineLosesNothingAcknowledged) {
  TempDir dir;
  std::string state = dir.file("state");
  auto id = testIdentity(7);
  std::string account, token;
  {
    ASSERT_TRUE(makeDirs(state));
    LocalService seeding(state);
    auto s = seeding.start();
    ASSERT_TRUE(s) << s.error().text();
    account = *createAccountForTest(*seeding);
    token = *issueTokenForTest(*seeding, account, PubText(id->pub));
  }

  Child first = Child::spawn({"--state", state, "--listen", "127.0.0.1:0"});
  uint16_t port = portOf(first.firstLine());
  ASSERT_NE(port, 0) << first.errors();
  ClientOptions c;
  c.port = port;
  auto joined = httpRequest(c, "POST", "/v1/join", joinBody(*id, token, "Laptop"));
  ASSERT_TRUE(joined) << joined.error().text();
  ASSERT_EQ(joined->status, 200) << joined->body;
  EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);

  // Same directory, same port.
  Child second = Child::spawn({"--listen", "127.0.0.1:" + std::to_string(port), "--state", state});
  ASSERT_EQ(portOf(second.firstLine()), port) << second.errors();
  WsClient ws(c);
  json ready = signIn(ws, *id, account);
  ASSERT_EQ(ready["devices"].size(), 1u);
  EXPECT_EQ(ready["devices"][0]["name"], "Laptop");
  EXPECT_EQ(ready["devices"][0]["online"], true);
  EXPECT_EQ(second.stop(SIGTERM), 0);
}

// The run the README shows: a device asks for an e-mail code, the person reads it where the
// service prints it, and the device signs in and joins with it.
TEST(ProgramTest, EmailCodeIsPrintedForWhoeverRunsTheService) {
  TempDir dir;
  auto id = testIdentity(8);
  Child child = Child::spawn({"--state", dir.file("state"), "--listen", "127.0.0.1:0"});
  uint16_t port = portOf(child.firstLine());
  ASSERT_NE(port, 0) << child.errors();
  ClientOptions c;
  c.port = port;
  auto asked = httpRequest(c, "POST", "/v1/app/email/code", R"({"email":" Ann@Example.com"})");
  ASSERT_TRUE(asked) << asked.error().text();
  ASSERT_EQ(asked->status, 200) << asked->body;
  const std::string prefix = "qmr-service: e-mail code for ann@example.com: ";
  std::string line = child.errorLine(prefix);
  ASSERT_EQ(line.size(), prefix.size() + 6) << line;
  std::string code = line.substr(prefix.size());
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << line;

  json body = {{"app", "quillmere"}, {"pub", PubText(id->pub)},     {"email", "ann@example.com"},
               {"name", "Laptop"},   {"platform", "linux-desktop"}, {"code", code}};
  auto in = httpRequest(c, "POST", "/v1/app/email/signin", dumpJson(body));
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_EQ(in->status, 200) << in->body;
  auto token = parseJson(in->body)->value("token", "");
  auto joined = httpRequest(c, "POST", "/v1/join", joinBody(*id, token, "Laptop"));
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->status, 200) << joined->body;
  EXPECT_EQ(child.stop(SIGTERM), 0);
}

// CPU seconds (user and system) the process has used, from /proc/PID/stat.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto name = all.rfind(')');
  if (name == std::string::npos) return -1;
  std::istringstream rest(all.substr(name + 1));
  std::vector<std::string> fields;  // from field 3 (state) on
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 13) return -1;
  return (std::stod(fields[11]) + std::stod(fields[12])) / double(::sysconf(_SC_CLK_TCK));
}

// A loopback TCP connection to `port` that never sends anything.
Fd idleConnection(uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return s;
}

// 80 connections that say nothing against a 64-descriptor limit: the service neither spins on
// its listener nor stops answering, whether the limit was there from the start (its connection
// cap closes the idlest) or came while it ran (accepting fails; it closes an idle connection
// and waits a little before trying again).
TEST(ProgramTest, OutOfDescriptorsItNeitherSpinsNorStopsAnswering) {
  constexpr rlim_t kLimit = 64;
  for (bool fromStart : {true, false}) {
    SCOPED_TRACE(fromStart ? "limit from the start" : "limit lowered while running");
#if defined(__SANITIZE_ADDRESS__)
    // With every descriptor taken, the undefined-behaviour checker cannot open the pipe it
    // probes memory through and reports each virtual call it has not cached as a fault. The
    // normal build runs this case.
    if (!fromStart) continue;
#endif
    TempDir dir;
    std::vector<std::string> args{"--state", dir.file("state"), "--listen", "127.0.0.1:0"};
    Child child = fromStart ? Child::spawn(args, kLimit) : Child::spawn(args);
    uint16_t port = portOf(child.firstLine());
    ASSERT_NE(port, 0) << child.errors();
    if (!fromStart) {
      rlimit limit{kLimit, kLimit};
      ASSERT_EQ(::prlimit(child.id(), RLIMIT_NOFILE, &limit, nullptr), 0);
    }
    ClientOptions c;
    c.port = port;
    std::vector<Fd> idle;
    for (int i = 0; i < 80; ++i) idle.push_back(idleConnection(port));

    // A measurement, not a wait: how much CPU the service burns while they stay.
    double before = cpuSeconds(child.id());
    std::this_thread::sleep_for(2s);
    double used = cpuSeconds(child.id()) - before;
    EXPECT_LT(used, 0.4) << "a spinning accept loop burns most of the 2 s";

    // Answered long before the 20 s request limit could free anything.
    auto asked = httpRequest(c, "POST", "/v1/app/token/challenge", R"({"dev":"x"})", {}, 5s);
    ASSERT_TRUE(asked) << asked.error().text();
    EXPECT_EQ(asked->status, 404);

    idle.clear();
    auto again = httpRequest(c, "POST", "/v1/app/token/challenge", R"({"dev":"x"})", {}, 5s);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->status, 404);
    EXPECT_EQ(child.stop(SIGTERM), 0);
    // Said, and said once: one line per source (and one for the listener) a minute.
    std::string log = child.errors();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("qmr-service: ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, 2u) << log;
  }
}

TEST(ProgramTest, CommandLineRefusals) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{}, 2, "qmr-service: --state DIR is required\n"},
      {{"--state"}, 2, "qmr-service: --state needs a value\n"},
      {{"--state", dir.path(), "--port", "1"}, 2, "qmr-service: unknown argument --port\n"},
      {{"--state", dir.path(), "--listen", "nowhere"},
       1,
       "qmr-service: bad listen address \"nowhere\": no port\n"},
      {{"--state", dir.path(), "--tls-cert", dir.file("none.pem"), "--tls-key",
        dir.file("none.key"), "--listen", "127.0.0.1:0"},
       1,
       "qmr-service: TLS certificate " + dir.file("none.pem") + ": "},
  };
  for (const auto& k : cases) {
    Child child = Child::spawn(k.args);
    EXPECT_EQ(child.wait(), k.status);
    std::string err = child.errors();
    EXPECT_TRUE(err.starts_with(k.error)) << err;
  }
}

}  // namespace
}  // namespace qmr::svc
