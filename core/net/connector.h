// connector.h: the connector, the one task that keeps a link to every reachable device of the
// account. Every 3 s, or 100 ms after a poke, a pass visits each other device without a good
// link ("lan" or "direct") and starts an attempt for each one worth trying. An attempt tries,
// cheapest first: a TCP dial to the address its LAN beacons announce, QUIC to the address of
// its last QUIC link (when that ended under 15 min ago), hole punching, and, without any link,
// a relay through a third device. A failed attempt backs the device off, 10 s doubling to
// 30 min. Every 15 s the connector also compares this computer's addresses with the last
// ones: when they changed it tries every device again at once.
//
// Ownership: shared. The engine holds the connector (Engine::connector) and drops it in Stop;
// the connector holds the engine weakly, and its loop and attempts hold it strongly only while
// one step runs. Its loop is the engine's "connector" task; each attempt is a task of the
// engine's task set. At most kMaxAttempts attempts run at once (a bounded pool rather than a
// task per device without limit: an account may list up to a thousand devices); devices over
// the limit wait for a later pass, which the end of an attempt pokes.
//
// Time: every tick, pause, sleep and back-off reads the engine's clock; every wait also ends at
// the engine's stop signal, which cancels the dials and handshakes under way, so Stop ends
// the loop and the attempts promptly. Links made after Stop are refused by the engine.
//
// Locks: connector.mu guards `st` and the running count. It may be held while Engine.mu or
// lanNet.mu is taken (never the reverse); it is never held across a dial, a handshake, a
// sleep or a call into the UDP transport.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/notify.h"
#include "core/base/signal.h"
#include "core/net/broadcast_targets.h"
#include "core/sync/devices.h"
#include "core/sync/engine_seams.h"

namespace qmr {

class Engine;
class linkInfo;

inline constexpr auto kConnectorTick = std::chrono::seconds(3);
inline constexpr auto kPokePause = std::chrono::milliseconds(100);  // a burst of pokes, one pass
inline constexpr auto kNetCheckEvery = std::chrono::seconds(15);
inline constexpr auto kConnectLanDial = std::chrono::seconds(3);
inline constexpr auto kLastQUICFresh = std::chrono::minutes(15);
// The device with the greater ID lets the other's punch lead for this long, and does not punch
// at all when the other offered one within kOfferFresh.
inline constexpr auto kPunchLead = std::chrono::seconds(3);
inline constexpr auto kOfferFresh = std::chrono::minutes(10);
inline constexpr auto kPunchLimit = std::chrono::seconds(60);
// Direct attempts for a device already linked through a relay, at most this often.
inline constexpr auto kRelayedRetry = std::chrono::minutes(10);
inline constexpr auto kBackoffFirst = std::chrono::seconds(10);
inline constexpr auto kBackoffMax = std::chrono::minutes(30);
inline constexpr int kMaxAttempts = 64;
// Peer error texts reach one log line cut to this many bytes.
inline constexpr size_t kMaxLoggedError = 300;

// Per-device attempt state, created on first use and kept for the engine's life.
struct connState {
  bool busy = false;      // an attempt runs
  Time nextTry{};         // no new attempt before it (zero: at once)
  Duration backoff{};     // 0 after a success or a reset
  Time lastDirect{};      // when the last attempt made while relay-linked ended (zero: never)
  bool waiting = false;   // the last attempt failed and no link came of it
  std::string lastErr{};  // the last hole-punching failure
};

// The back-off after one more failure: 10 s from 0, else doubled up to 30 min.
Duration nextBackoff(Duration current);

// This computer's addresses as one text: every interface address but loopback and link-local
// unicast ones, in text form, sorted in byte order, joined with ",". Interface state is not
// looked at: an address counts while it is assigned.
std::string networkFingerprintFrom(const std::vector<IfAddr>& list);
// From getifaddrs(3); "" when the list cannot be read.
std::string networkFingerprint();

// What tests replace. Each empty member keeps the real behaviour.
struct ConnectorTestOptions {
  // The network fingerprint (networkFingerprint).
  std::function<std::string()> fingerprint;
  // The LAN step's dial (dialTCP with the address, device ID, kConnectLanDial and stop).
  std::function<Result<>(const std::shared_ptr<Engine>& engine, const std::string& address,
                         const std::string& deviceID, const std::shared_ptr<Context>& stop)>
      dialLAN;
  // The relay step: the candidates for a target (Engine::relayCandidates) and the dial
  // through one of them (dialViaRelay, relay.h).
  std::function<std::vector<std::shared_ptr<linkInfo>>(Engine& engine, const std::string& target)>
      relayCandidates;
  std::function<Result<>(const std::shared_ptr<Engine>& engine,
                         const std::shared_ptr<linkInfo>& relay, const std::string& target)>
      dialViaRelay;
  int maxAttempts = kMaxAttempts;
};

class connector final : public ConnectorSeam, public std::enable_shared_from_this<connector> {
 public:
  static std::shared_ptr<connector> create(const std::shared_ptr<Engine>& engine,
                                           ConnectorTestOptions test = {});

  // Takes the fingerprint, then loops: the fingerprint check when 15 s have passed since the
  // last one (a change logs "network changed; trying every device again", resets every device
  // and makes the UDP transport forget its NAT finding), one pass, then a wait for the stop
  // signal (the loop ends), the 3 s tick or a poke (then 100 ms more). First pass at once.
  void run() override;
  void poke() override;
  // Clears the device's nextTry and back-off (lastDirect stays) and pokes.
  void resetPeer(const std::string& deviceID) override;
  Wait waitOf(const std::string& deviceID) override;

  // Clears every device's nextTry, back-off and lastDirect, and pokes.
  void resetAll();
  // Visits every other device of the account unless the engine is stopped or this device is
  // marked removed. A good link clears the device's back-off, waiting and lastErr. Skipped: a
  // busy device, one whose nextTry is ahead, one neither online nor sighted on the LAN, one
  // linked by relay whose last direct attempt is under 10 min old, and any beyond the running
  // limit. Every other device gets an attempt on a task of its own. Does no network I/O.
  void pass();
  // Runs tryConnect, then records the outcome: not busy; lastDirect = now when `linked`; a
  // link (good or not) clears the back-off and waiting, anything else arms the next back-off
  // and sets waiting. Signals a state change.
  void attempt(const Device& d, bool linked);
  // The steps in order, true at the first that links the device; then whether it has any
  // link. `linked`: it has a relay link already (no last-QUIC step, no punch lead wait, no
  // relay step). Logs "no direct path to {}: {}" (the device's name, the punch's error) and
  // "relay to {} via {}: {}" (the device's name, the relay's display name, the error).
  bool tryConnect(const Device& d, bool linked);
  void setErr(const std::string& deviceID, const std::string& text);

  // A copy of a device's state, none when it has none.
  std::optional<connState> stateForTest(const std::string& deviceID);
  void setStateForTest(const std::string& deviceID, connState s);
  int runningForTest();

  struct Private {
    explicit Private() = default;
  };
  connector(Private, const std::shared_ptr<Engine>& engine, ConnectorTestOptions test);
  ~connector() override;

 private:
  connState& state(const std::string& deviceID) QMR_REQUIRES(mu);
  void checkNetwork();
  // The engine's stop signal fired (the stop context follows it a moment later).
  bool stopping() const;
  // Whether the device's registered link is good ("lan" or "direct").
  static bool goodLink(Engine& e, const std::string& deviceID);
  bool stepLAN(const Device& d);
  bool stepLastQUIC(const Device& d);
  bool stepPunch(const Device& d, bool linked);
  bool stepRelay(const Device& d);

  const std::weak_ptr<Engine> eng;
  const std::string selfID;
  Clock& clock;  // the engine's; outlives the engine and every task it started
  const ConnectorTestOptions test;
  const std::shared_ptr<Signal> stop;  // the engine's stop signal
  // Done when the engine's stop signal fires: ends the dials and handshakes under way.
  const std::shared_ptr<Context> stopCtx;
  Signal::Subscription stopSub;  // after `stop`, so it is dropped before the signal
  // The one-slot poke queue; shared with the stop signal's subscriber, which wakes the loop.
  const std::shared_ptr<Notify> pokeCh;
  std::string netFP;  // the loop's alone

  Mutex mu{"connector.mu"};
  std::map<std::string, connState> st QMR_GUARDED_BY(mu);  // device ID -> its attempt state
  int running QMR_GUARDED_BY(mu) = 0;                      // attempts under way
  bool deferred QMR_GUARDED_BY(mu) = false;  // a pass left a device for want of a free slot
};

// The engine's connector factory (EngineSeams::makeConnector).
std::shared_ptr<ConnectorSeam> makeConnector(const std::shared_ptr<Engine>& engine);
// The same with test options.
std::function<std::shared_ptr<ConnectorSeam>(const std::shared_ptr<Engine>&)> makeConnectorForTest(
    ConnectorTestOptions test);

}  // namespace qmr
