// home_env.h: $HOME set to a test's own directory for the life of a HomeFor, so that what the
// core derives from the home folder (relative paths, suggested join paths, refused places) is
// known to the test. The environment is process-wide: one HomeFor at a time.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qmr {

class HomeFor {
 public:
  explicit HomeFor(const std::string& home) {
    if (const char* h = std::getenv("HOME")) old = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeFor() {
    if (old) {
      ::setenv("HOME", old->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeFor(const HomeFor&) = delete;
  HomeFor& operator=(const HomeFor&) = delete;

 private:
  std::optional<std::string> old;
};

}  // namespace qmr
