// core_functions.h: the five functions of include/qmr.h as a table of pointers. CoreClient calls
// the core only through one of these, so unit tests hand it fakes (a scripted reply, a counted
// free) and the app hands it real(). Plain data; copy freely.
#pragma once

#include <cstdint>
#include <memory>

namespace qmr::app {

struct CoreFunctions {
  char* (*open)(const char* dataDir, const char* optionsJson);
  char* (*call)(const char* method, const char* argsJson);
  int32_t (*wait)(int32_t ms);
  void (*free)(char* p);
  void (*close)();

  // qmr_open, qmr_call, qmr_wait, qmr_free and qmr_close of libqmrcore.so.
  static CoreFunctions real();
};

// A string the core returned, released through the table's free exactly once, when the holder
// goes: also when what was read from it failed to decode.
struct CoreFree {
  void (*free)(char*);
  void operator()(char* p) const { free(p); }
};
using CoreString = std::unique_ptr<char, CoreFree>;
inline CoreString holdReply(const CoreFunctions& f, char* p) {
  return CoreString(p, CoreFree{f.free});
}

}  // namespace qmr::app
