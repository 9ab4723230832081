// control.h: the engine's bookkeeping per other device (peerState), the limits an announced
// state must keep (validState) and when a new state counts as changed (stateChanged), with
// the time limits of the stream dispatch and the control streams. The tasks themselves
// (Engine::acceptStreams, handleStream, runControl, kickAll, myState, onPeerState) are engine
// members, implemented in engine_control.cpp.
// Plain values and pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/link/msg.h"

namespace qmr {

inline constexpr auto kOpenReadLimit = std::chrono::seconds(20);    // a stream's open message
inline constexpr auto kCtlReadLimit = std::chrono::seconds(90);     // silence on a ctl stream
inline constexpr auto kCtlOpenLimit = std::chrono::seconds(20);     // opening our ctl stream
inline constexpr auto kCtlWriteLimit = std::chrono::seconds(20);    // each write on it
inline constexpr auto kCtlTick = std::chrono::seconds(30);          // resend even when unchanged
inline constexpr auto kKickPause = std::chrono::milliseconds(150);  // merges close changes
inline constexpr auto kPongWriteLimit = std::chrono::seconds(5);
// Stream handlers are threads: a link may have at most this many at once. A stream that
// arrives beyond it is closed at once; the link and its other streams work on.
inline constexpr int kMaxStreamHandlers = 128;

// Limits of an announced state, all in bytes or entries.
inline constexpr size_t kMaxStateName = 64;
inline constexpr size_t kMaxStateFolders = 500;
inline constexpr size_t kMaxStateReach = 200;
inline constexpr size_t kMaxFolderID = 64;
inline constexpr size_t kMaxFolderLabel = 200;
inline constexpr size_t kMaxFolderRel = 1000;

// The engine's bookkeeping of one other device, in Engine's `peers` under its device ID
// (guarded by Engine.mu).
struct peerState {
  std::map<std::string, int64_t> synced;  // folder ID -> the peer's generation at the last sync
  int fails = 0;                          // consecutive failed sync attempts
  Time failUntil{};                       // no new sync starts before it
  Timer retry;                            // the pending delayed evaluation
  // folder ID -> the generation whose pull met only files still being written on the peer:
  // no job is made for that generation again until the peer announces another (it does once
  // its scan records the quiet file) or `changingRetry` fires
  std::map<std::string, int64_t> changing;
  int changingPulls = 0;  // consecutive such pulls (any folder): how long the fallback waits
  Timer changingRetry;    // the fallback: forgets `changing` and evaluates the peer again
  std::shared_ptr<const PeerState> state;  // last announced; never changed once stored
  Time lastLink{};                         // last registration of a link
  std::string lastQUIC;                    // address of the last QUIC link
  Time linkEnded{};                        // when the last registered link ended
};

// None when the state breaks a limit (name over 64 bytes, over 500 folders, over 200 reach
// entries); otherwise the state with the folder entries dropped whose ID is empty, over 64
// bytes or not one plain file-name element (it names index and trash files), whose label is
// over 200 bytes, or whose relative path is over 1000 bytes. The name and every label lose
// their control, format and separator characters (withoutHiddenChars); an entry whose label
// is then empty is dropped. Kept entries keep their order.
std::optional<PeerState> validState(const PeerState& s);

// Whether `now` differs from the stored `before` in what the snapshot and the peer cache show:
// the name, the folder list (number of entries, or an entry whose ID is new or whose label or
// relative path differs; generations are not compared) or the reach list, entry by entry in
// order. The relay flag is not compared. A missing `before` always differs.
bool stateChanged(const PeerState* before, const PeerState& now);

}  // namespace qmr
