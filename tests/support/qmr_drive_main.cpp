// qmr-drive: a command-line client of the core that uses nothing but the C interface, for
// tests that need a core in another process (or another network namespace) and for the
// README's run command.
//
//   qmr-drive --data DIR [--options JSON] [--show]
//
// Opens the core on DIR. On failure prints the open reply and exits 2. With --show it prints
// "device <id>", closes the core and prints the log. Otherwise it prints "opened" and then
// serves the line protocol of tests/support/drive_lines.h on standard input and output.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "qmr.h"
#include "tests/support/drive_lines.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: qmr-drive --data DIR [--options JSON] [--show]\n");
  return 64;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int show(const std::string& dir) {
  auto cfg = nlohmann::json::parse(readFile(dir + "/config.json"), nullptr, false);
  std::string id = cfg.is_object() && cfg.value("device_id", nlohmann::json()).is_string()
                       ? cfg["device_id"].get<std::string>()
                       : "(unknown)";
  std::printf("device %s\n", id.c_str());
  qmr_close();
  std::printf("log %s/qmrbox.log:\n%s", dir.c_str(), readFile(dir + "/qmrbox.log").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  const char* options = nullptr;
  bool showOnly = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--options") == 0 && i + 1 < argc) {
      options = argv[++i];
    } else if (std::strcmp(argv[i], "--show") == 0) {
      showOnly = true;
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();
  if (char* err = qmr_open(dir.c_str(), options)) {
    std::printf("%s\n", qmr::drive::take(err).c_str());
    return 2;
  }
  return showOnly ? show(dir) : qmr::drive::serveLines();
}
