// app_process.h: a desktop program in a lab host's network namespace, run as the user who
// started the lab program (through sudo) on that user's display, for a person to use while the
// lab runs. The lab program is root; the program it starts is not: it enters the namespace,
// gives up root for the invoking user's IDs and groups, and gets an environment of its own
// (nothing of root's, only what the caller lists). Owned by the lab program; one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace qmr::netlab {

// Who started the lab program: the IDs in SUDO_UID and SUDO_GID when sudo did, else this
// process's own; with the user's home and name from the user database (empty when it has no
// entry).
struct Invoker {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};
Invoker invokingUser();

// Gives `path` and everything below it to `who` (lchown: links are not followed).
Result<> chownTree(const std::string& path, const Invoker& who);

class AppProcess {
 public:
  // Starts `argv` (argv[0] a path) in namespace `ns` as `who`, in directory `dir`, with exactly
  // the environment `env` ("NAME=value" entries), its standard input from /dev/null and its
  // standard output and error appended to `outFile` (created for `who`).
  static Result<std::unique_ptr<AppProcess>> start(const std::string& ns, const Invoker& who,
                                                   const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& env,
                                                   const std::string& dir,
                                                   const std::string& outFile);
  ~AppProcess();  // kills it if it still runs, and reaps it
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Waits up to `limit` for it to end. Its wait status once it has ended (also on later calls),
  // nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);

  struct Private {
    explicit Private() = default;
  };
  AppProcess(Private, pid_t pid);

 private:
  pid_t pid;
  std::optional<int> status;
};

// "exit status N" or "killed by signal N", for a wait status.
std::string describeStatus(int status);

// The lines a running program appends to its output file, as they come: each call to next()
// returns the complete lines written since the last call (a line still being written waits for
// its line break). Starts at the file's end as it is when made, so an earlier run's output in
// the same file is never read again. One thread.
class OutputLines {
 public:
  explicit OutputLines(std::string path);
  std::vector<std::string> next();
  // Whatever the program wrote since this was made, lines and an unfinished tail alike.
  std::string all() const;

 private:
  std::string path;
  std::uintmax_t start;  // the file's size when made
  std::uintmax_t read;   // bytes taken into lines, from the file's start
};

}  // namespace qmr::netlab
