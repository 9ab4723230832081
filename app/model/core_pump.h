// core_pump.h: the "core-pump" thread that follows the core. Each turn waits up to 1 s for the
// core's change signal; on a change, or when more than 5 s (strictly) have passed since the last
// read, it notes the time (before the read, whether or not the read succeeds), reads "snapshot"
// and hands a decoded one to `deliver` with the ticket (read_order.h) it took just before the
// read; a failed read is dropped and tried again next turn. Before the first read the last-read
// time is absent, which counts as due.
//
// Owned by AppModel. start() runs turns on a std::jthread named "core-pump" at a low (utility)
// priority; the destructor and stop() ask it to end and join it, which takes at most one wait
// (~1 s). `deliver` runs on the pump thread: AppModel's posts the snapshot to itself with a
// queued call and touches nothing else. turn() is public so tests drive it on a fake clock
// without a thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "app/model/core_client.h"
#include "app/model/core_model.h"
#include "app/model/read_order.h"

namespace qmr::app {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class CorePump {
 public:
  static constexpr int32_t kWaitMs = 1000;
  static constexpr auto kReadEvery = std::chrono::seconds(5);

  using Deliver = std::function<void(Snapshot, ReadOrder::Ticket)>;

  // `client` and `order` must outlive the pump (AppModel owns all three). Empty `now`:
  // steady_clock::now.
  CorePump(const CoreClient& client, ReadOrder& order, SteadyNow now, Deliver deliver);
  ~CorePump();  // stop()
  CorePump(const CorePump&) = delete;
  CorePump& operator=(const CorePump&) = delete;

  void start();  // once
  void stop();   // asks the thread to end and joins it; idempotent
  bool running() const { return thread.joinable(); }

  // One turn of the loop, on the calling thread. True when it read "snapshot" (whether or not
  // the read succeeded).
  bool turn();

  std::optional<std::chrono::steady_clock::time_point> lastReadAt() const { return lastRead; }

 private:
  const CoreClient& client;  // AppModel keeps it alive
  ReadOrder& order;          // shared with AppModel's refresh()
  SteadyNow now;
  Deliver deliver;
  // Absent until the first read: `now - time_point::min()` would overflow.
  std::optional<std::chrono::steady_clock::time_point> lastRead;  // pump thread only
  std::jthread thread;  // last: joined before the fields above go
};

}  // namespace qmr::app
