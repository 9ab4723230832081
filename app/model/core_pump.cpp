#include "app/model/core_pump.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace qmr::app {

namespace {

// The pump only keeps the window current: it yields to the interface and to the core's own
// threads. Linux's per-thread nice value is the nearest thing to a "utility" class.
constexpr int kUtilityNice = 10;

}  // namespace

CorePump::CorePump(const CoreClient& c, ReadOrder& o, SteadyNow n, Deliver d)
    : client(c), order(o), now(std::move(n)), deliver(std::move(d)) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
}

CorePump::~CorePump() { stop(); }

void CorePump::start() {
  if (thread.joinable()) return;
  thread = std::jthread([this](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "core-pump");
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kUtilityNice);
    while (!stop.stop_requested()) turn();
  });
}

void CorePump::stop() {
  if (!thread.joinable()) return;
  thread.request_stop();
  thread.join();
}

bool CorePump::turn() {
  bool changed = client.wait(kWaitMs);
  auto t = now();
  if (!changed && lastRead && t - *lastRead <= kReadEvery) return false;
  lastRead = t;
  auto ticket = order.begin();
  auto snap = client.call<Snapshot>(QStringLiteral("snapshot"));
  if (snap) deliver(std::move(*snap), ticket);
  return true;
}

}  // namespace qmr::app
