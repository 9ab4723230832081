// udp_punch.h: the hole-punching side of the UDP transport (`UdpPunch`): its session table,
// the priming bursts and the birthday gate, and what the sessions ask of the transport and
// the engine (PunchIO) and what the table asks of its owner (PunchHost).
//
// Owned by udpNet (one per transport, made with it, destroyed with it); it holds the
// transport by reference, which outlives it. Every task it starts runs on the transport's
// TaskSet and holds the transport, so udpNet::close waits for them.
//
// Threads: onSignal on the coordination service's reading task; onDatagram on the transport's
// UDP reader; connect on the connector's task; the sessions' own tasks call PunchIO.
// Locks: the table uses udpNet.mu (passed in); a session's lock comes before udpNet.mu
// (synth64 runs under it); udpNet.primeMu is the primer's, taken with no other lock held.
// Nothing here holds a lock across a send, a dial or a wait.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/sock_addr.h"
#include "core/net/birthday_sockets.h"
#include "core/net/punch_sess.h"
#include "core/net/punch_table.h"
#include "core/net/udp_ttl.h"

namespace qmr {

class udpNet;

// Tries at drawing a session ID that no live session has; a clash of 64 random bits is
// already next to impossible.
inline constexpr int kSIDDraws = 4;
// TCP dials of all punch sessions of the transport under way at once (each session also keeps
// to kMaxSessionTCPDials): a device flooding offers with candidates gets this many, not a
// thread and a connection for each.
inline constexpr int kMaxPunchTCPDials = 16;

class UdpPunch final : public PunchIO, public PunchHost {
 public:
  // `mu` is u's udpNet.mu, `clock` the engine's; both outlive this object, as u does.
  UdpPunch(udpNet& u, Mutex& mu, Clock& clock);

  // One signal from a device of the account. Never blocks for the network.
  SigOutcome onSignal(const std::string& from, std::string_view data);
  // One non-QUIC, non-STUN datagram: a probe of a live session, from its peer, with its key,
  // reaches that session (which answers a ping and may dial); anything else is dropped
  // without a word. Never blocks beyond one pong.
  void onDatagram(std::span<const uint8_t> datagram, const SockAddr& from);
  bool offeredWithin(const std::string& deviceID, Duration window);
  // A whole attempt as the initiating side under the transport's context, limited to `limit`
  // and ended by `stop` (may be null). Errors: errClosed once the transport closes, the
  // session's (errNoAnswer, errNoPath, errNoSockets, the offer's send error such as
  // errNotConnected, the context's).
  Result<> connect(const std::string& deviceID, Duration limit,
                   const std::shared_ptr<Context>& stop);
  // Finishes every live session; their tasks end soon after. With no lock held.
  void finishAll();

  PunchTable& tableForTest() { return table; }

  // PunchIO
  const std::string& selfID() override;
  std::string deviceName(const std::string& id) override;  // PunchHost's too
  Result<> sendSignal(const std::string& to, const sigMsg& m) override;
  std::pair<std::vector<Cand>, natInfo> gather(const std::shared_ptr<Context>& ctx) override;
  std::optional<SockAddr> synth64(const SockAddr& v4) override;
  void writeTo(const SockAddr& to, std::span<const uint8_t> datagram) override;
  Result<> prime(const std::vector<SockAddr>& targets, std::span<const uint8_t> probe) override;
  Result<> dialQUIC(const SockAddr& to, const std::string& peer) override;
  Result<> dialTCP(const std::string& address, const std::string& peer, Duration limit,
                   const std::shared_ptr<Context>& stop) override;
  WaitSlots& tcpDialSlots() override { return dialSlots; }
  bool linked(const std::string& peer) override;
  void spawn(std::function<void()> task) override;
  Result<> startBirthday(const std::shared_ptr<punchSess>& s, const SockAddr& target) override;
  void dropSess(punchSess& s) override;

  // PunchHost
  std::shared_ptr<PunchEntry> newResponder(const std::string& peer, const SessionID& sid,
                                           const std::string& sidStr,
                                           std::vector<uint8_t> key) override;
  void startResponder(std::shared_ptr<PunchEntry> s, sigMsg offer) override;

 private:
  udpNet& u;     // the owner
  Clock& clock;  // the engine's
  PunchTable table;
  UdpTtl primes;
  BirthdayGate gate;    // one session at a time holds birthday sockets
  WaitSlots dialSlots;  // the sessions' TCP dials under way
};

}  // namespace qmr
