#include "core/bridge/load_init.h"

#include <cstdlib>
#include <latch>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/base/clock.h"
#include "core/base/log.h"

namespace qmr {
namespace {

struct Init {
  std::once_flag started;
  std::latch done{1};
};

Init& init() {
  static auto* i = new Init();  // never destroyed: entry points may run while the process exits
  return *i;
}

void initialise() {
  setDebugEnabled(debugSwitchOn(std::getenv("QMR_DEBUG")));
  (void)realClock();  // starts its timer thread before the first wait needs it
}

__attribute__((constructor)) void startInitAtLoad() {
  try {
    startInit();
  } catch (...) {
    // No thread could be made now: the first entry point tries again.
  }
}

}  // namespace

bool debugSwitchOn(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

void startInit() {
  Init& i = init();
  std::call_once(i.started, [&i] {
    std::thread([&i] {
      initialise();
      i.done.count_down();
    }).detach();
  });
}

void awaitInit() {
  startInit();
  init().done.wait();
}

}  // namespace qmr
