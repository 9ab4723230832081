// drive_lines.h: the line protocol of the programs that drive a core through its C interface
// alone for a test in another process (qmr-drive and its test variants). Each reads one request
// per line from standard input and prints one line per request:
//   METHOD [ARGS-JSON]   the call's reply envelope
//   wait MS              the result of qmr_wait: 1 or 0
//   close                closes the core, prints "closed" and exits
// End of input closes the core too. Header-only and built on include/qmr.h alone, so each
// program uses whichever copy of the core it links.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "qmr.h"

namespace qmr::drive {

// Copies a string the core returned and releases it.
inline std::string take(char* reply) {
  std::string s = reply ? reply : "";
  qmr_free(reply);
  return s;
}

// Prints "opened", serves requests until "close" or the end of input, closes the core and
// prints "closed". The core must be open.
inline int serveLines() {
  std::printf("opened\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto blank = line.find(' ');
    std::string word = line.substr(0, blank);
    std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (word == "close") break;
    if (word == "wait") {
      std::printf("%d\n", int(qmr_wait(int32_t(std::atoi(rest.c_str())))));
    } else {
      std::string reply = take(qmr_call(word.c_str(), rest.empty() ? nullptr : rest.c_str()));
      std::printf("%s\n", reply.c_str());
    }
    std::fflush(stdout);
  }
  qmr_close();
  std::printf("closed\n");
  return 0;
}

}  // namespace qmr::drive
