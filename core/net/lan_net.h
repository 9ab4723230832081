// lan_net.h: the LAN transport (lanNet): the TCP listener that accepts links from other
// devices, and the beacons by which devices of one account on one network find each other
// without any service. Every 3 s a beacon goes to each directed broadcast address and to
// 255.255.255.255; a beacon heard from a listed device of the account is a sighting, and the
// device with the smaller ID dials the sighted address at once (the greater one waits 4 s, by
// when the link usually exists). Links are secured by secureMux and handed to the engine.
//
// Ownership: shared. The engine holds the transport (Engine::lan) and closes it in Stop; the
// transport's tasks hold it while they run, and hold the engine only weakly (strongly for one
// step at a time). The engine's stop signal also stops the transport, so an engine dropped
// without Stop leaves no task behind.
//
// Tasks, each on a thread of its own: the acceptor, the beacon sender and the beacon receiver
// (long-lived), one per accepted connection while its handshake runs (at most
// kMaxLanHandshakes at once, kMaxLanHandshakesPerSource of them from one source address; the
// excess is closed at once) and one per dial. Every wait is on the engine's Clock, so tests
// drive time with FakeClock.
//
// Locks: lanNet.mu guards only `seen` and `tries` and is never held across I/O, a wait, or a
// call into the engine. Engine.mu is taken briefly (account tag, device list, link lookup,
// display name), never while lanNet.mu is held; connector.mu comes before lanNet.mu (the
// connector asks lanAddr under its own lock). The task count has a leaf lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/signal.h"
#include "core/base/sock_addr.h"
#include "core/base/tcp_conn.h"
#include "core/net/beacon_socket.h"
#include "core/net/lan_beacon.h"
#include "core/net/source_slots.h"
#include "core/sync/engine.h"
#include "core/sync/engine_seams.h"
#include "core/sync/task_set.h"

namespace qmr {

inline constexpr auto kBeaconEvery = std::chrono::seconds(3);
inline constexpr auto kSightingFresh = std::chrono::seconds(15);  // a sighting counts this long
inline constexpr auto kTieBreakWait = std::chrono::seconds(4);    // the greater ID waits
inline constexpr auto kDialEvery = std::chrono::seconds(5);       // per device, at most
inline constexpr auto kLanDialTimeout = std::chrono::seconds(3);
inline constexpr auto kAcceptRetry = std::chrono::milliseconds(200);
inline constexpr auto kBeaconReadRetry = std::chrono::seconds(1);
// Handshakes of accepted connections running at once. Enough for every device of an account
// dialling together; a flood of silent connections costs this many threads, not one each.
inline constexpr int kMaxLanHandshakes = 32;
// Of those, one source address (sourceOf: an IPv4 address, an IPv6 /64) may hold this many:
// a stranger's silent connections then leave the other places to the account's devices. A
// device dials a peer once at a time, so even several behind one NAT rarely meet it, and a
// dial refused here is tried again on the next beacon or connector pass.
inline constexpr int kMaxLanHandshakesPerSource = 4;

// What host tests change so that no engine broadcasts on the machine's real networks or takes
// the well-known ports. Each field left unset keeps the real behaviour.
struct LanTestOptions {
  // Ports to bind instead of the engine's LANPort / BeaconPort (0: the system picks one).
  std::optional<int> tcpPort;
  std::optional<int> beaconPort;
  // The TCP listener's host instead of "[::]" (dual-stack), e.g. "127.0.0.1"; "" = "[::]".
  std::string listenHost;
  // Where beacons go instead of the directed broadcasts and 255.255.255.255: asked before each
  // round, "127.0.0.1:<the other engine's beacon port>" and the like.
  std::function<std::vector<std::string>()> beaconTargets;
  // Replaces the TCP dial of maybeDial (address, device ID); runs on the dial's task.
  std::function<Result<>(const std::string& address, const std::string& deviceID)> dial;
  // Replaces the listener's accept (the loop still waits kAcceptRetry after an error).
  std::function<Result<std::shared_ptr<Conn>>()> accept;
  int maxHandshakes = kMaxLanHandshakes;
  int maxHandshakesPerSource = kMaxLanHandshakesPerSource;
};

// One sighting of a device on the local network. Anyone on the network can send a beacon with
// a device's ID, so a beacon never moves a device away from where it was heard: a different
// address heard while the known one is still fresh is kept beside it, both are dialled, and the
// one whose handshake completes takes the first place. A device with a good link keeps its
// sighting as it is.
struct lanSighting {
  std::string addr;  // the beacon's source IP with the port it announced, "10.77.0.2:47781"
  Time first{};      // when the first beacon from this device at this address arrived
  Time last{};       // when the latest beacon from this device at this address arrived
  // A second address heard while `addr` was fresh; "" when none. A third one takes its place.
  std::string alt;
  Time altFirst{};
  Time altLast{};
};

class lanNet final : public Transport, public std::enable_shared_from_this<lanNet> {
 public:
  // Opens the listener (the engine's LAN port, else an ephemeral one; when neither can be
  // bound: "cannot open a network port" wrapping the last error) and starts the acceptor.
  // When the beacon port is positive, opens the beacon socket and starts the sender and the
  // receiver; a socket that cannot be opened is logged "LAN beacons unavailable: {}" and the
  // transport runs without beacons.
  static Result<std::shared_ptr<lanNet>> start(const std::shared_ptr<Engine>& engine,
                                               LanTestOptions test = {});

  // Fires the stop signal (which closes the connections of running handshakes and dials),
  // closes the listener and the beacon socket, waits for every task of the transport to end,
  // then closes the descriptors. Idempotent; any thread but the transport's own tasks.
  void close() override;
  // The TCP port actually bound.
  int port() const override { return tcpPort; }
  // The sighted address as "host:port" while its last beacon is less than 15 s old (the first
  // address, else the second), else "".
  std::string lanAddr(const std::string& deviceID) const override;

  // Takes in one datagram as the receiver does: drops it unless every beacon rule holds
  // (nothing stored, nothing logged), else records the sighting and calls maybeDial. True when
  // that started a dial. Recording, with `a` the beacon's address: the address it matches is
  // refreshed; otherwise, for a device with a "lan" or "direct" link nothing changes (unless
  // it has no sighting yet); without such a link `a` replaces a stale (over 15 s) first
  // address, else it becomes the second address (restarting that one's tie-break wait).
  bool heard(const SockAddr& from, std::string_view datagram, bool truncated);
  // Decides whether to dial a device now, and if so records the time and starts a dial to
  // each fresh address of its sighting (at most two), each on a task of its own. No dial when:
  // the device has a "lan" or "direct" link (a relay link does not count); no address was
  // heard in the last 15 s; the last dial to it started less than 5 s ago. An address is left
  // out while this device's ID is the greater (byte order) and that address's first beacon is
  // less than 4 s old. A failed dial is logged "LAN dial to {} at {}: {}" (display name,
  // address, error); one that completes makes its address the sighting's first, alone. True
  // when a dial was started.
  bool maybeDial(const std::string& deviceID);

  // The beacon socket's port, 0 without beacons.
  int beaconPort() const { return udp ? udp->port() : 0; }
  // The beacon this device sends now.
  std::string beaconText();
  // The sightings and dial times kept (neither is ever pruned: only listed devices enter).
  size_t sightingsForTest() const;
  size_t triesForTest() const;
  std::optional<lanSighting> sightingForTest(const std::string& deviceID) const;
  // Tasks of the transport still running.
  size_t tasksForTest() const { return tasks->count(); }
  int handshakesForTest() const { return slots.held(); }
  int handshakesFromForTest(const std::string& source) const { return slots.heldBy(source); }

  struct Private {
    explicit Private() = default;
  };
  lanNet(Private, const std::shared_ptr<Engine>& engine, LanTestOptions test);
  ~lanNet() override;

 private:
  void acceptLoop();
  void beaconSend();
  void beaconRecv();
  void handshake(std::shared_ptr<Conn> conn, SourceSlots::Slot slot);
  void dial(std::string deviceID, std::string addr);
  // Whether the engine holds a "lan" or "direct" link to the device. Takes Engine.mu.
  static bool goodLink(Engine& engine, const std::string& deviceID);
  // Fires the stop signal without waiting: the context, the listener, the beacon socket.
  // Idempotent.
  void fireStop();
  std::string tag(Engine& engine);
  bool spawn(std::string name, std::function<void()> fn);

  const std::weak_ptr<Engine> e;
  const std::string selfID;
  Clock& clock;  // the engine's; outlives the engine and so the transport
  const LanTestOptions test;
  const std::shared_ptr<TaskSet> tasks = TaskSet::create();
  // Done once stopping: every wait of the loops and every running handshake and dial end on it.
  const std::shared_ptr<Context> stop;

  // Set by start before any task runs, closed by close() after every task ended.
  std::unique_ptr<TcpListener> ln;
  std::unique_ptr<BeaconSocket> udp;  // none when beacons are off or unavailable
  int tcpPort = 0;
  // The engine's stop signal and our subscription to it (which fires ours).
  std::shared_ptr<Signal> engineStop;
  Signal::Subscription engineSub;

  std::atomic<bool> closing{false};
  // The handshakes of accepted connections; a refusal is logged "LAN listener: {} from {},
  // connection closed" (why, source) at most once a minute per source.
  SourceSlots slots;
  std::array<uint8_t, kBeaconBufferSize> buf{};  // the receiver's only buffer

  mutable Mutex mu{"lanNet.mu"};
  std::map<std::string, lanSighting> seen QMR_GUARDED_BY(mu);  // device ID -> its sighting
  std::map<std::string, Time> tries QMR_GUARDED_BY(mu);  // device ID -> start of the last dial
};

// The engine's LAN transport factory (EngineSeams::startLAN).
Result<std::shared_ptr<Transport>> startLAN(const std::shared_ptr<Engine>& engine);
// The same with test options.
EngineSeams::StartTransport startLANForTest(LanTestOptions test);

}  // namespace qmr
