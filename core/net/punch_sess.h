// punch_sess.h: one hole-punching attempt with one peer device (`punchSess`).
//
// Both sides exchange candidates and NAT descriptions through the coordination service
// (sig_msg.h), prime their own NATs with low-TTL probes, probe each other's UDP candidates
// from the shared socket, dial the peer's TCP candidates, and on the initiating side dial QUIC
// to wherever a probe of the session came from. When nothing links within the first phase and
// exactly one side is behind a hard NAT, both fall back to the birthday method
// (birthday_rules.h). The session never hands a link over itself: whatever dials or accepts
// registers the link with the engine, and the session only watches for a good one.
//
//   phase         initiating side                     responding side
//   signals       offer; answer awaited up to 8 s     answer sent
//   priming       one burst (udp_ttl.h)               the same
//   start         "go" sent, then 150 ms              "go" awaited, at most 3 s
//   first phase   pings every 200 ms, up to 9 s; TCP dials; QUIC dial on a probe (initiator)
//   birthday      hard: extra sockets, then "bday"; easy: "bday" awaited up to 6 s, spray
//   last wait     up to 28 s for a good link
//
// Shared-owned: the transport's table holds a live session, and each task it starts holds it
// until the task ends. Threads: the attempt runs on the caller's task (connect) or on a task
// of its own (respond); onProbe runs on the shared socket's reader and never waits for the
// network beyond one pong; deliver() on the service's reading task.
// Lock order: punchSess.mu before udpNet.mu (PunchIO::synth64 runs under mu); punchSess.mu is
// never held across a send, a dial, a wait or a call to the engine.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/sock_addr.h"
#include "core/net/birthday_rules.h"
#include "core/net/birthday_runner.h"
#include "core/net/birthday_sockets.h"
#include "core/net/cand.h"
#include "core/net/nat_info.h"
#include "core/net/punch_entry.h"
#include "core/net/punch_probe.h"
#include "core/net/punch_targets.h"
#include "core/net/sig_msg.h"
#include "core/net/wait_slots.h"

namespace qmr {

inline constexpr auto kAnswerWait = std::chrono::seconds(8);
inline constexpr auto kGoWait = std::chrono::seconds(3);
inline constexpr auto kAfterGo = std::chrono::milliseconds(150);
inline constexpr auto kFirstPhase = std::chrono::seconds(9);
inline constexpr auto kLastWait = std::chrono::seconds(28);
inline constexpr auto kPingEvery = std::chrono::milliseconds(200);
inline constexpr auto kLinkedPoll = std::chrono::milliseconds(100);
inline constexpr auto kTCPDialLimit = std::chrono::seconds(3);
inline constexpr auto kRespondLimit = std::chrono::seconds(60);
// TCP dials of one session under way at once; the peer names up to 64 candidates, and a real
// device has a few. Each dial ends with its session.
inline constexpr int kMaxSessionTCPDials = 8;

// "no direct path" (Code::Unavailable): the attempt ended without a good link.
extern const Error errNoPath;
// "no answer" (Code::Unavailable): the peer did not answer the offer within 8 s.
extern const Error errNoAnswer;

class punchSess;

// What a session needs of the UDP transport and the engine. The transport implements it;
// tests fake it. Every call is made with no session lock held, except synth64.
class PunchIO {
 public:
  virtual ~PunchIO() = default;
  virtual const std::string& selfID() = 0;
  // The peer's display name for log lines; takes Engine.mu.
  virtual std::string deviceName(const std::string& id) = 0;
  // Sends one signal through the coordination service. Blocks for the network.
  virtual Result<> sendSignal(const std::string& to, const sigMsg& m) = 0;
  // This device's candidates and NAT description. Blocks up to the NAT probe's limit.
  virtual std::pair<std::vector<Cand>, natInfo> gather(const std::shared_ptr<Context>& ctx) = 0;
  // udpNet.synth64; called under punchSess.mu, takes udpNet.mu.
  virtual std::optional<SockAddr> synth64(const SockAddr& v4) = 0;
  // One datagram from the shared socket; errors ignored.
  virtual void writeTo(const SockAddr& to, std::span<const uint8_t> datagram) = 0;
  // One priming burst on the shared socket (UdpTtl::burst); errors ignored by the caller.
  virtual Result<> prime(const std::vector<SockAddr>& targets, std::span<const uint8_t> probe) = 0;
  // Dials QUIC over the shared socket and registers the link. Blocks up to its own limit.
  virtual Result<> dialQUIC(const SockAddr& to, const std::string& peer) = 0;
  // Dials TCP within `limit` and registers the link, ending at once when `stop` does (the
  // session's end); errors are the caller's to ignore.
  virtual Result<> dialTCP(const std::string& address, const std::string& peer, Duration limit,
                           const std::shared_ptr<Context>& stop) = 0;
  // The places for TCP dials that all sessions of the transport share: a session takes one
  // before it starts a dial, so a device with many sessions cannot start more.
  virtual WaitSlots& tcpDialSlots() = 0;
  // Whether the engine holds a good ("lan" or "direct") link to the peer. Takes Engine.mu.
  virtual bool linked(const std::string& peer) = 0;
  // Runs `task` on a task of its own. Never blocks.
  virtual void spawn(std::function<void()> task) = 0;
  // The hard side's set-up: opens the extra sockets, starts a BirthdayRunner aimed at `target`
  // and hands it to the session (punchSess::setExtra). Errors: errNoSockets; errClosed once
  // the transport has closed.
  virtual Result<> startBirthday(const std::shared_ptr<punchSess>& s, const SockAddr& target) = 0;
  // Removes the session from the transport's table if it is still filed there.
  virtual void dropSess(punchSess& s) = 0;
};

class punchSess final : public PunchEntry, public std::enable_shared_from_this<punchSess> {
 public:
  // `io` and `clock` outlive the session (the transport owns both). `key`: 24 random bytes on
  // the initiating side, the offer's decoded key on the responding side.
  static std::shared_ptr<punchSess> make(PunchIO& io, Clock& clock, std::string peer, SessionID sid,
                                         std::vector<uint8_t> key, bool initiator);

  // PunchEntry
  const std::string& peerID() const override { return peer; }
  const std::string& sidText() const override { return sidStr; }
  bool initiator() const override { return isInitiator; }
  bool checkMAC(const ParsedProbe& p) const override { return probeTagOK(p, key); }
  bool deliver(const sigMsg& m) override;
  void finish() override;

  // The initiating side's attempt, once the session is filed: gather, offer, answer, run.
  // Finishes the session before it returns. Errors: the offer's send error, errNoAnswer,
  // errNoPath, errNoSockets, the context's error.
  Result<> connect(const std::shared_ptr<Context>& ctx);
  // The responding side's attempt for `offer`, under `ctx` (the transport's context limited
  // to kRespondLimit). Finishes the session before it returns; the outcome is not reported.
  void respond(sigMsg offer, const std::shared_ptr<Context>& ctx);

  // A probe of this session from the shared socket that passed the sender and tag checks:
  // pings get a pong; on the initiating side (or the birthday method's easy side) it starts
  // a QUIC dial to `from` unless one is under way. Never blocks beyond the pong's send.
  void onProbe(const ParsedProbe& p, const SockAddr& from) override;

  bool linked();
  // Until `d` has passed: true as soon as linked; false at once when `ctx` ends; the current
  // linked() at once when the session finishes.
  bool waitLinked(const std::shared_ptr<Context>& ctx, Duration d);
  // Hard, Easy or None from this side's and the peer's NAT descriptions.
  BirthdayRole birthdayRole();
  bool ended();

  // A valid probe of the session on one of the hard side's extra sockets (the runner's
  // reader): a ping gets its pong from that socket at TTL 64; then the socket is claimed and
  // returned, to become this peer's QUIC listening socket. Null when another socket was
  // claimed first. Logs "punch {}: birthday socket {} got through from {}".
  std::shared_ptr<Fd> onBirthdayProbe(const ParsedProbe& p, const SockAddr& from,
                                      const std::shared_ptr<Fd>& sock);
  // The hard side's extra sockets at work; the session stops them when it finishes.
  void setExtra(std::shared_ptr<BirthdayRunner> r);
  // The session's ping: this device's ID, the session ID, tagged with the session key.
  std::vector<uint8_t> pingProbe() const { return probe(kProbePing); }
  // Takes `sock` out of the extra sockets for a claim and lets the others go. Null when a
  // socket was claimed before, the session has none, or `sock` is not among them.
  std::shared_ptr<Fd> claim(const std::shared_ptr<Fd>& sock);

  struct Private {
    explicit Private() = default;
  };
  punchSess(Private, PunchIO& io, Clock& clock, std::string peer, SessionID sid,
            std::vector<uint8_t> key, bool initiator);

 private:
  enum class Woken { Deadline, Cancelled, Finished };
  // Waits until `deadline`, `ctx` ends or the session finishes, whichever is first.
  Woken pause(const std::shared_ptr<Context>& ctx, Time deadline);
  Result<> run(const std::shared_ptr<Context>& ctx);
  Result<> birthday(const std::shared_ptr<Context>& ctx, BirthdayRole role);
  void prime();
  void pinger(const std::shared_ptr<Context>& ctx, Duration d);
  // Dials the peer's TCP candidates (never a loopback, unspecified or multicast address), at
  // most kMaxSessionTCPDials at once and only with a place of the transport's, each a task of
  // its own that ends with `ctx`. Runs on a task of its own until every dial has started.
  void tcpDials(const std::shared_ptr<Context>& ctx);
  void birthdayProbe(const std::shared_ptr<Context>& ctx);
  std::vector<SockAddr> targets();
  std::vector<uint8_t> probe(uint8_t kind) const;
  Error ctxError(const std::shared_ptr<Context>& ctx) const;
  // A child of `ctx` that finish() cancels (already cancelled once finished), so that every
  // wait and look-up of an attempt ends when the session does, not at its own limit.
  std::shared_ptr<Context> scoped(const std::shared_ptr<Context>& ctx);

  PunchIO& io;   // the transport, which outlives its sessions
  Clock& clock;  // the transport's
  const std::string peer;
  const SessionID sid;
  const std::string sidStr;
  const std::vector<uint8_t> key;
  const bool isInitiator;
  PunchInbox inbox;
  WaitSlots dialSlots;  // this session's TCP dials under way

  Mutex mu{"punchSess.mu"};
  std::vector<Cand> remote QMR_GUARDED_BY(mu);
  std::optional<natInfo> rnat QMR_GUARDED_BY(mu);
  natInfo mine QMR_GUARDED_BY(mu);
  bool dialing QMR_GUARDED_BY(mu) = false;
  BirthdayRole bdayRole QMR_GUARDED_BY(mu) = BirthdayRole::None;
  std::shared_ptr<BirthdayRunner> extra QMR_GUARDED_BY(mu);

  Mutex doneMu{"leaf"};
  CondVar doneCv;
  bool done QMR_GUARDED_BY(doneMu) = false;
  std::shared_ptr<Context> scope QMR_GUARDED_BY(doneMu);  // cancelled by finish, outside doneMu
};

}  // namespace qmr
