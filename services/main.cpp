// qmr-service: runs the coordination service until SIGINT or SIGTERM.
//   qmr-service --state DIR [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]
// Prints "listening on http://ADDR:PORT" (https with TLS) once it accepts connections.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/base/make_dirs.h"
#include "services/server.h"

namespace {

constexpr const char* kUsage =
    "usage: qmr-service --state DIR [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]\n";

int usage(std::string_view problem) {
  fmt::print(stderr, "qmr-service: {}\n{}", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qmr::svc::ServerOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    std::string* target = nullptr;
    if (arg == "--state") target = &opts.stateDir;
    if (arg == "--listen") target = &opts.listen;
    if (arg == "--tls-cert") target = &opts.tlsCert;
    if (arg == "--tls-key") target = &opts.tlsKey;
    if (!target) return usage(fmt::format("unknown argument {}", arg));
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", arg));
    *target = argv[++i];
  }
  if (opts.stateDir.empty()) return usage("--state DIR is required");
  if (auto made = qmr::makeDirs(opts.stateDir, 0700); !made) {
    fmt::print(stderr, "qmr-service: {}\n", made.error().text());
    return 1;
  }

  // Block the stop signals before the server's threads start, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = qmr::svc::Server::start(opts);
  if (!server) {
    fmt::print(stderr, "qmr-service: {}\n", server.error().text());
    return 1;
  }
  fmt::print("listening on {}\n", (*server)->url());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->stop();
  return 0;
}
