// lock_order.h: the one table of which named lock may be held while another is taken.
// Every Mutex is named after a row of kLockNames. A thread holding lock A may take lock B only
// when B is reachable from A through kLockOrder (the order is transitive). Leaf locks guard
// small primitives (notifications, queues, byte pipes, timers, the log): they may be taken
// under any lock, and nothing may be taken while one is held. Two locks of the same name are
// never held at once. Builds with QMR_LOCK_CHECK check every acquisition against this table.
#pragma once

#include <string_view>
#include <utility>

namespace qmr::lockorder {

// Locks that guard state shared by several tasks. The bridge lock comes before every other:
// qmr_open holds it while it opens and starts the application object.
inline constexpr std::string_view kLockNames[] = {
    "bridge",    "App.mu",         "Engine.mu", "FolderState.mu", "Service.mu",   "connector.mu",
    "udpNet.mu", "udpNet.primeMu", "lanNet.mu", "portMapper.mu",  "punchSess.mu",
};

// Pairs {held, taken}. "bridge" before everything is added by the checker itself. A name in
// no pair is taken alone: udpNet.primeMu, portMapper.mu.
inline constexpr std::pair<std::string_view, std::string_view> kLockOrder[] = {
    {"App.mu", "Engine.mu"},       {"App.mu", "Service.mu"},        {"connector.mu", "Engine.mu"},
    {"connector.mu", "lanNet.mu"}, {"Engine.mu", "FolderState.mu"}, {"punchSess.mu", "udpNet.mu"},
};

// Leaf locks: last in the order, below every lock above, and nothing is taken while one is
// held. "leaf" names the private lock of a core/base primitive or other small object; the
// named ones are the engine's parts with a lock of their own, each taken by the engine with
// no engine lock held:
//   JobQueue.jobMu          the sync jobs waiting for their worker (core/sync/job_queue.h)
//   PeerCacheWriter.saveMu  the delayed write of "peers.json" and the writes' turn
//                           (core/sync/peer_cache_writer.h)
//   UpdateNotifier.mu       the calls of the engine's update callback not yet run
//                           (core/sync/update_notifier.h)
inline constexpr std::string_view kLeafLocks[] = {
    "leaf",
    "JobQueue.jobMu",
    "PeerCacheWriter.saveMu",
    "UpdateNotifier.mu",
};

}  // namespace qmr::lockorder
