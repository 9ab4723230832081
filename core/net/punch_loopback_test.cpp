// Two devices' punch sessions end to end on loopback: signals pass between their session
// tables, probes travel over real UDP sockets through parseProbe and the tables' checks, and a
// QUIC dial is stood in for by marking the pair linked.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/account/secure_random.h"
#include "core/net/punch_sess.h"
#include "core/net/punch_table.h"
#include "core/net/udp_ttl.h"
#include "tests/support/await.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// One device of the pair. It plays both the transport (PunchIO) and the host of its session table
// (PunchHost), so one object owns the table, the socket, the reader thread and the task threads.
// Signals go straight into the other side's table; probes do cross the kernel's UDP stack.
class Side final : public PunchIO, public PunchHost {
 public:
  WaitSlots dialSlots{realClock(), kMaxSessionTCPDials};
  Side(std::string id, std::atomic<bool>& linkedFlag)
      : id(std::move(id)), linkedFlag(linkedFlag), ctx(Context::root()) {
    fd = Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel pick a free port, so the two sides cannot collide; getsockname then
    // reads back the port that gather() offers to the peer.
    auto a = *parseSockAddr("127.0.0.1:0");
    EXPECT_EQ(bind(fd.get(), a.get(), a.len), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    addr = sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
    readerThread = std::thread([this] { reader(); });
  }
  ~Side() override {
    // The order matters: cancelling first ends the waits that hang on this context, and joining
    // the reader next means no probe can start another dial task while the task threads are being
    // joined.
    ctx->cancel();
    stopReading = true;
    readerThread.join();
    for (;;) {
      // A running task may spawn more, so batches are swapped out until one comes up empty. The
      // joins happen outside tasksMu because spawn() takes it, and a task blocked there would
      // never finish.
      std::vector<std::thread> batch;
      {
        Lock l(tasksMu);
        batch.swap(tasks);
      }
      if (batch.empty()) break;
      for (auto& t : batch) t.join();
    }
  }

  // PunchIO
  const std::string& selfID() override { return id; }
  std::string deviceName(const std::string& who) override { return who; }
  Result<> sendSignal(const std::string&, const sigMsg& m) override {
    other->table.onSignal(id, encodeSigMsg(m));
    return {};
  }
  std::pair<std::vector<Cand>, natInfo> gather(const std::shared_ptr<Context>&) override {
    // Both sides describe an easy NAT, so the birthday method, which needs exactly one hard side,
    // stays out of this test.
    return {{{addr.str(), "host"}, {"peer.example:1", "srflx"}},
            natInfo{NatKind::Easy, "203.0.113.1", {addr.port(), addr.port()}, {}, {}}};
  }
  std::optional<SockAddr> synth64(const SockAddr&) override { return std::nullopt; }
  void writeTo(const SockAddr& to, std::span<const uint8_t> d) override {
    (void)sendto(fd.get(), d.data(), d.size(), MSG_DONTWAIT, to.get(), to.len);
  }
  Result<> prime(const std::vector<SockAddr>& targets, std::span<const uint8_t> probe) override {
    return primes.burst(
        fd.get(), [this](const SockAddr& to, std::span<const uint8_t> d) { writeTo(to, d); },
        targets, probe);
  }
  Result<> dialQUIC(const SockAddr& to, const std::string&) override {
    dials++;
    // The plain string is written before the atomic flag is set. connect() succeeds after reading
    // that flag, so the test thread then sees a complete dialedTo.
    dialedTo = to.str();
    linkedFlag = true;
    return {};
  }
  Result<> dialTCP(const std::string&, const std::string&, Duration,
                   const std::shared_ptr<Context>&) override {
    // A refused TCP dial leaves the QUIC dial as the one way to link the pair.
    return fail(Code::Io, "refused");
  }
  WaitSlots& tcpDialSlots() override { return dialSlots; }
  bool linked(const std::string&) override { return linkedFlag; }
  void spawn(std::function<void()> task) override {
    Lock l(tasksMu);
    tasks.emplace_back(std::move(task));
  }
  Result<> startBirthday(const std::shared_ptr<punchSess>&, const SockAddr&) override {
    return errNoSockets;
  }
  void dropSess(punchSess& s) override { table.drop(s); }

  // PunchHost
  std::shared_ptr<PunchEntry> newResponder(const std::string& peer, const SessionID& sid,
                                           const std::string&, std::vector<uint8_t> key) override {
    return punchSess::make(*this, realClock(), peer, sid, std::move(key), false);
  }
  void startResponder(std::shared_ptr<PunchEntry> s, sigMsg offer) override {
    responders++;
    auto limited = Context::withTimeout(ctx, kRespondLimit);
    // respond() blocks, so it gets its own thread: onSignal is entered on the initiator's thread,
    // which has yet to send the "go" that respond() waits for.
    spawn([s, offer, limited] { std::static_pointer_cast<punchSess>(s)->respond(offer, limited); });
  }

  void reader() {
    uint8_t buf[1500];
    while (!stopReading) {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;  // the timeout only lets the loop see stopReading
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      auto pr = parseProbe(std::span(buf, size_t(n)));
      if (!pr) continue;
      if (auto s = table.forProbe(*pr)) {
        s->onProbe(*pr, sockAddrFrom(reinterpret_cast<sockaddr*>(&from), len));
      }
    }
  }

  const std::string id;
  // Both sides refer to the same flag, so the initiator's dial also ends the responder's wait.
  std::atomic<bool>& linkedFlag;
  std::shared_ptr<Context> ctx;
  Side* other = nullptr;
  Fd fd;
  SockAddr addr;
  Mutex mu{"udpNet.mu"};
  PunchTable table{mu, realClock(), *this};
  UdpTtl primes{realClock()};
  std::atomic<int> dials{0}, responders{0};
  std::string dialedTo;
  std::atomic<bool> stopReading{false};
  std::thread readerThread;
  Mutex tasksMu{"leaf"};
  std::vector<std::thread> tasks;
};

TEST(PunchLoopback, OfferAnswerGoProbesAndOneDialFromTheInitiator) {
  std::atomic<bool> linked{false};
  Side a("deviceaaaaaaaaaa", linked), b("devicebbbbbbbbbb", linked);
  a.other = &b;
  b.other = &a;

  auto [sid, sidStr] = randSID();
  std::vector<uint8_t> key(24);
  ASSERT_TRUE(secureRandom(key));
  auto s = punchSess::make(a, realClock(), b.id, sid, key, true);
  // Filed before connect(), because the peer's answer reaches the session through the table.
  ASSERT_TRUE(a.table.file(s));
  auto ctx = Context::withTimeout(a.ctx, 60s);
  auto r = s->connect(ctx);
  ASSERT_TRUE(r) << r.error().text();

  EXPECT_EQ(b.responders, 1);
  EXPECT_EQ(a.dials, 1);                // later probes find the pair linked
  EXPECT_EQ(a.dialedTo, b.addr.str());  // wherever the probe came from: the peer's socket
  EXPECT_EQ(b.dials, 0);                // the responder never dials in the first phase
  // connect() finishes its session before it returns, so this table is empty at once. The
  // responder finishes on its own thread, so its table is polled.
  EXPECT_EQ(a.table.size(), 0u);
  EXPECT_TRUE(eventually([&] { return b.table.size() == 0; }));
}

}  // namespace
}  // namespace qmr
