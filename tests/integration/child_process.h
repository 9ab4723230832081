// child_process.h: a program the integration tests run beside themselves (qmr-drive, its
// variants, qmr-service), with its standard input and output piped and its standard error
// left to the test's own; killed and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fd.h"

extern char** environ;

namespace qmr::itest {

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& extraEnv = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    toChild = Fd(in[1]);
    fromChild = Fd(out[0]);
    Fd inR(in[0]), outW(out[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = extraEnv;
    std::vector<char*> envp;
    // An extra variable replaces one of the same name (the first of two would win).
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      bool replaced = std::any_of(envText.begin(), envText.end(), [&](const std::string& x) {
        return v.substr(0, v.find('=') + 1) == x.substr(0, x.find('=') + 1);
      });
      if (!replaced) envp.push_back(*e);
    }
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) pid = -1;
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // Ends it through its input and waits for it: its wait status (-1 when already gone).
  int finish() {
    if (pid <= 0) return -1;
    send("close");
    toChild = Fd();
    int status = -1;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(::write(toChild.get(), l.data(), l.size()), ssize_t(l.size()));
  }
  // The next line of output, or "" when it ended or `limit` passed.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return "";
      pollfd p{fromChild.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fromChild.get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, size_t(n));
    }
  }

 private:
  pid_t pid = -1;
  Fd toChild, fromChild;
  std::string buf;
};

}  // namespace qmr::itest
