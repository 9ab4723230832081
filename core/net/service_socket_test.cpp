#include "core/net/service_socket.h"

#include <gtest/gtest.h>
#include <nettle/sha1.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "core/account/encoding.h"
#include "core/base/fd.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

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
    sock = std::make_shared<ServiceSocket>(limits, "");
    auto addr = connectAddress("http://127.0.0.1:" + std::to_string(peer.port), "acct", "dev");
    ASSERT_TRUE(addr);
    int status = 0;
    auto d = sock->dial(*addr, status);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_EQ(status, 101);
    ASSERT_TRUE(peer.upgraded.get());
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

  // Starts a write of `text` on a thread of its own and returns once it is queued.
  std::shared_future<Result<>> startWrite(std::string text, std::shared_ptr<Context> ctx) {
    size_t before = started++;
    auto f = std::async(std::launch::async, [s = sock, text = std::move(text), ctx] {
                           return s->write(text, *ctx);
                         }).share();
    writers.push_back(f);
    // Queued: in the socket's queue, or already finished.
    EXPECT_TRUE(await([&] {
      size_t finished = 0;
      for (auto& w : writers) finished += w.wait_for(0s) == std::future_status::ready;
      return sock->queuedForTest() + finished >= before + 1;
    }));
    return f;
  }

  // More than the kernel holds between the two ends (4 MiB of send buffer, a few KiB of
  // receive buffer): at least one of these stays on the wire.
  static constexpr int kBig = 8;
  static std::string big() { return std::string(900 * 1024, 'x'); }

  FakeClock clock;
  DeafPeer peer;
  std::shared_ptr<ServiceSocket> sock;
  std::future<Error> reader;
  std::vector<std::shared_future<Result<>>> writers;
  size_t started = 0;
};

TEST_F(ServiceSocketTest, QueuedWriteFailsAloneAtItsDeadline) {
  auto forever = Context::root(clock);
  std::vector<std::shared_future<Result<>>> bigs;
  for (int i = 0; i < kBig; ++i) bigs.push_back(startWrite(big(), forever));
  auto shortCtx = Context::withTimeout(Context::root(clock), 1s);
  auto small = startWrite("{\"t\":\"token\",\"rid\":\"1\"}", shortCtx);
  clock.advance(1s);
  ASSERT_EQ(small.wait_for(20s), std::future_status::ready);
  ASSERT_FALSE(small.get());
  EXPECT_EQ(small.get().error().code, Code::Timeout);
  EXPECT_EQ(small.get().error().text(), "context deadline exceeded");

  // The connection lives on: once the peer reads again, every other write goes through.
  peer.drain();
  for (auto& b : bigs) {
    ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(b.get()) << b.get().error().text();
  }
  auto after = sock->write("ping", *forever);
  EXPECT_TRUE(after) << after.error().text();
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
}

TEST_F(ServiceSocketTest, WriteOnTheWireAtItsDeadlineEndsTheConnection) {
  auto shortCtx = Context::withTimeout(Context::root(clock), 1s);
  std::vector<std::shared_future<Result<>>> bigs;
  for (int i = 0; i < kBig; ++i) bigs.push_back(startWrite(big(), shortCtx));
  clock.advance(1s);
  int failed = 0;
  for (auto& b : bigs) {
    ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
    if (!b.get()) {
      failed++;
      EXPECT_EQ(b.get().error().text(), "context deadline exceeded");
    }
  }
  EXPECT_GE(failed, 1);
  // Half a frame cannot be taken back: the connection is dropped and its reader told why.
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  Error why = reader.get();
  EXPECT_EQ(why.code, Code::Timeout);
  EXPECT_EQ(why.text(), "i/o timeout");
}

}  // namespace
}  // namespace qmr
