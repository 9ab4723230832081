#include "core/net/service_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nettle/sha1.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "core/account/encoding.h"
#include "core/base/fd.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

// A WebSocket peer on loopback that accepts one upgrade and then reads nothing until told to
// drain: the client's writes pile up in the kernel's buffers, which are kept small here, until
// one stays half written.
class DeafPeer {
 public:
  DeafPeer() {
    listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;  // the accepted socket inherits it; no auto-tuning beyond it
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    upgraded = std::async(std::launch::async, [this] { return upgrade(); });
  }
  ~DeafPeer() {
    if (drainer.joinable()) drainer.join();
  }

  // Reads and discards everything from now on until the client goes.
  void drain() {
    drainer = std::thread([this] {
      char buf[65536];
      while (::read(conn.get(), buf, sizeof buf) > 0) {
      }
    });
  }

  // Exactly `n` bytes from the client ("" when it went first).
  std::string readExact(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(conn.get(), out.data() + got, n - got);
      if (r <= 0) return "";
      got += size_t(r);
    }
    return out;
  }
  void write(const std::string& bytes) {
    EXPECT_EQ(::write(conn.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  uint16_t port = 0;
  std::future<bool> upgraded;

 private:
  bool upgrade() {
    conn = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return false;
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) return false;
      req.append(buf, size_t(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    auto at = req.find(field);
    if (at == std::string::npos) return false;
    std::string key = req.substr(at + field.size(), req.find("\r\n", at) - at - field.size());
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    sha1_ctx h;
    sha1_init(&h);
    sha1_update(&h, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&h, sizeof digest, digest);
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        base64Std(digest) + "\r\n\r\n";
    return ::write(conn.get(), answer.data(), answer.size()) == ssize_t(answer.size());
  }

  Fd listener;
  Fd conn;
  std::thread drainer;
};

class ServiceSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SocketLimits limits;
    limits.connect = 10s;
    limits.idle = 600s;  // no keep-alive ping in the way of the writes
    limits.close = 200ms;
    limits.ping = pingEvery;
    sock = std::make_shared<ServiceSocket>(limits, "");
    auto addr = connectAddress("http://127.0.0.1:" + std::to_string(peer.port), "acct", "dev");
    ASSERT_TRUE(addr);
    int status = 0;
    auto d = sock->dial(*addr, status);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_EQ(status, 101);
    ASSERT_TRUE(peer.upgraded.get());
    sock->startHandshake();
    sock->handshakeDone();  // signed in: the "ping" text from now on
    // The owner's thread: it runs the writes other threads hand over while it reads.
    reader = std::async(std::launch::async, [s = sock] {
      for (;;) {
        auto r = s->read();
        if (!r) return r.error();
      }
    });
  }
  void TearDown() override {
    sock->abort();
    if (reader.valid()) reader.wait();
    for (auto& w : writers) w.wait();
  }

  // Starts a write of `text` on a thread of its own and returns once `ready` holds.
  template <class Ready>
  std::shared_future<Result<>> startWrite(std::string text, std::shared_ptr<Context> ctx,
                                          Ready ready) {
    auto f = std::async(std::launch::async, [s = sock, text = std::move(text), ctx] {
               return s->write(text, *ctx);
             }).share();
    writers.push_back(f);
    EXPECT_TRUE(eventually([&] { return ready(sock->writesForTest()); }));
    return f;
  }

  // More than the kernel holds between the two ends (4 MiB of send buffer at most, a few KiB
  // of receive buffer): it stays on the wire until the peer reads.
  static std::string huge() { return std::string(16 << 20, 'x'); }
  static bool onTheWire(ServiceSocket::WritesForTest w) { return w.writing && w.waiting == 0; }

  std::chrono::milliseconds pingEvery{25000};
  FakeClock clock;
  DeafPeer peer;
  std::shared_ptr<ServiceSocket> sock;
  std::future<Error> reader;
  std::vector<std::shared_future<Result<>>> writers;
};

TEST_F(ServiceSocketTest, QueuedWriteFailsAloneAtItsDeadline) {
  auto forever = Context::root(clock);
  auto big = startWrite(huge(), forever, onTheWire);
  auto shortCtx = Context::withTimeout(Context::root(clock), 1s);
  auto small = startWrite("{\"t\":\"token\",\"rid\":\"1\"}", shortCtx,
                          [](ServiceSocket::WritesForTest w) { return w.waiting == 1; });
  clock.advance(1s);
  ASSERT_EQ(small.wait_for(20s), std::future_status::ready);
  ASSERT_FALSE(small.get());
  EXPECT_EQ(small.get().error().code, Code::Timeout);
  EXPECT_EQ(small.get().error().text(), "context deadline exceeded");
  EXPECT_TRUE(onTheWire(sock->writesForTest()));

  // The connection lives on: once the peer reads again, the big write goes through.
  peer.drain();
  ASSERT_EQ(big.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(big.get()) << big.get().error().text();
  auto after = sock->write("ping", *forever);
  EXPECT_TRUE(after) << after.error().text();
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
}

TEST_F(ServiceSocketTest, WriteOnTheWireAtItsDeadlineEndsTheConnection) {
  auto shortCtx = Context::withTimeout(Context::root(clock), 1s);
  auto big = startWrite(huge(), shortCtx, onTheWire);
  clock.advance(1s);
  ASSERT_EQ(big.wait_for(20s), std::future_status::ready);
  ASSERT_FALSE(big.get());
  EXPECT_THAT(big.get(), FailsWith(Code::Timeout, "context deadline exceeded"));
  // Half a frame cannot be taken back: the connection is dropped and its reader told why.
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  Error why = reader.get();
  EXPECT_EQ(why.code, Code::Timeout);
  EXPECT_EQ(why.text(), "i/o timeout");
}

class ServiceSocketPingTest : public ServiceSocketTest {
 protected:
  void SetUp() override {
    pingEvery = 50ms;  // real time
    ServiceSocketTest::SetUp();
  }
};

TEST_F(ServiceSocketPingTest, SendsThePingTextAgainAndAgain) {
  for (int i = 0; i < 2; ++i) {
    // A masked text frame of four bytes.
    std::string frame = peer.readExact(10);
    ASSERT_EQ(frame.size(), 10u);
    EXPECT_EQ(uint8_t(frame[0]), 0x81);  // FIN, text
    EXPECT_EQ(uint8_t(frame[1]), 0x84);  // masked, 4 bytes
    std::string text;
    for (int k = 0; k < 4; ++k) text += char(frame[6 + k] ^ frame[2 + k]);
    EXPECT_EQ(text, "ping");
  }
}

TEST_F(ServiceSocketTest, CloseSendsNormalClosureWithoutReason) {
  // The peer answers the closing handshake: closeNormal returns, the reader learns it.
  auto closing = std::async(std::launch::async, [s = sock] { s->closeNormal(); });
  // A masked close frame with two bytes of payload: the status alone, 1000.
  std::string frame = peer.readExact(8);
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(uint8_t(frame[0]), 0x88);  // FIN, close
  EXPECT_EQ(uint8_t(frame[1]), 0x82);  // masked, 2 bytes
  uint16_t status = uint16_t((uint8_t(frame[6]) ^ uint8_t(frame[2])) << 8 |
                             (uint8_t(frame[7]) ^ uint8_t(frame[3])));
  EXPECT_EQ(status, 1000);
  peer.write(std::string("\x88\x02\x03\xe8", 4));
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  Error why = reader.get();
  EXPECT_EQ(why.code, Code::Cancelled);
  EXPECT_EQ(why.text(), "use of closed network connection");
}

TEST_F(ServiceSocketTest, CloseBegunByThePeerIsReported) {
  peer.write(std::string("\x88\x02\x03\xe8", 4));
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  Error why = reader.get();
  EXPECT_EQ(why.code, Code::Io);
  EXPECT_EQ(why.text(), "the service closed the connection");
}

TEST_F(ServiceSocketTest, CloseIsBoundedWhenThePeerNeverAnswers) {
  // limits.close is 200 ms of real time here; the peer reads the frame and says nothing.
  auto closing = std::async(std::launch::async, [s = sock] { s->closeNormal(); });
  EXPECT_EQ(peer.readExact(8).size(), 8u);
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  // Beast's own close limit and closeNormal's wait are the same length: either ends it.
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  Code why = reader.get().code;
  EXPECT_TRUE(why == Code::Cancelled || why == Code::Timeout) << int(why);
}

}  // namespace
}  // namespace qmr
