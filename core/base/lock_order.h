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
    "bridge",         "App.mu",        "Engine.mu",    "Engine.jobMu", "Engine.saveMu",
    "Engine.cacheMu", "FolderState.mu", "Service.mu",  "connector.mu", "udpNet.mu",
    "udpNet.primeMu", "lanNet.mu",     "portMapper.mu", "punchSess.mu",
};

// Pairs {held, taken}. "bridge" before everything is added by the checker itself. A name in
// no pair is taken alone: Engine.jobMu, Engine.saveMu, Engine.cacheMu.
inline constexpr std::pair<std::string_view, std::string_view> kLockOrder[] = {
    {"App.mu", "Engine.mu"},
    {"App.mu", "Service.mu"},
    {"connector.mu", "Engine.mu"},
    {"connector.mu", "lanNet.mu"},
    {"Engine.mu", "FolderState.mu"},
    {"punchSess.mu", "udpNet.mu"},
};

// Locks private to core/base primitives and other small objects; see the header comment.
inline constexpr std::string_view kLeafLocks[] = {
    "leaf",
};

}  // namespace qmr::lockorder
