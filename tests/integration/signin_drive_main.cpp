// qmr-signin-drive: qmr-drive for the sign-in tests. The core is linked into the program (not
// loaded from libqmrcore.so) so that, before opening it, the program can point its browser
// sign-in providers at the test provider, choose the loopback port a flow tries first and
// shorten the token loop's pause between passes; after that only the C interface is used.
//
//   qmr-signin-drive --data DIR [--options JSON] [--providers JSON] [--first-port PORT]
//                    [--token-pass-every MS]
//
// --providers: a JSON array of provider records ("id", "name", "auth_url", "token_url",
// "client_id", "client_secret", "scopes", "loopback", "relay"). Prints the open's error reply
// and exits 2 when the core does not open, 64 on bad arguments; otherwise serves the line
// protocol of tests/support/drive_lines.h.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/account/providers.h"
#include "core/account/sign_in_flow.h"
#include "core/base/json.h"
#include "core/bridge/app.h"
#include "qmr.h"
#include "tests/support/drive_lines.h"

int main(int argc, char** argv) {
  auto usage = [] {
    std::fprintf(stderr,
                 "usage: qmr-signin-drive --data DIR [--options JSON] [--providers JSON] "
                 "[--first-port PORT] [--token-pass-every MS]\n");
    return 64;
  };
  std::string dir;
  const char* options = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--data") {
      dir = v;
    } else if (a == "--options") {
      options = argv[i];
    } else if (a == "--providers") {
      auto j = qmr::parseJson(v);
      if (!j || !j->is_array()) return usage();
      try {
        qmr::setProvidersForTest(j->get<std::vector<qmr::Provider>>());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "qmr-signin-drive: providers: %s\n", e.what());
        return 64;
      }
    } else if (a == "--first-port") {
      int port = std::atoi(v.c_str());
      if (port <= 0 || port > 65535) return usage();
      qmr::setFirstPortForTest(uint16_t(port));
    } else if (a == "--token-pass-every") {
      int ms = std::atoi(v.c_str());
      if (ms <= 0) return usage();
      qmr::App::setTokenPassEveryForTest(std::chrono::milliseconds(ms));
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();
  if (char* err = qmr_open(dir.c_str(), options)) {
    std::printf("%s\n", qmr::drive::take(err).c_str());
    return 2;
  }
  return qmr::drive::serveLines();
}
