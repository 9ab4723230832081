/*
 * Runs the Conn, listener and dialler code against real kernel sockets, over loopback TCP and
 * AF_UNIX pairs. Checks of blocking behaviour come from conncheck, which is handed a factory for
 * two connected ends; the rest test addresses, error texts, accepting and dialling directly. Tests
 * that wake a blocked call run it on a second thread, which publishes its thread id, and wait
 * until that thread is blocked before they close, cancel or advance a FakeClock. Expected error
 * texts include the system's own wording.
 */
#include "core/base/tcp_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/sock_addr.h"
#include "tests/support/conn_checks.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using conncheck::Dir;
using conncheck::Ends;
using conncheck::MakeEnds;
using qmr::testing::FailsWith;

// Unwraps a Result or throws its error text. gtest's ASSERT macros need a function returning void,
// so helpers that return a value use this instead. Call it on the test's own thread: an exception
// that leaves a std::thread ends the process.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  // Moves the value out, so move-only results such as the listener's unique_ptr work too.
  return std::move(*r);
}

Ends tcpEnds(Clock& clock) {
  auto l = must(TcpListener::listen("127.0.0.1:0", clock));
  // One thread can dial and then accept, because the kernel completes the handshake into the
  // backlog before accept() runs. The listener goes away on return, but both connected sockets
  // live on.
  auto a = must(dialTcpAddress(l->addr(), kNoDeadline, clock));
  auto b = must(l->accept());
  return {a, b};
}

Ends unixEnds(Clock& clock) {
  int sv[2];
  // Created without SOCK_NONBLOCK, so these ends depend on connFromFd to switch them to
  // non-blocking mode.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw std::runtime_error("socketpair");
  }
  // Both descriptors get an owner before anything can throw, so a failure wrapping the first does
  // not leak the second.
  Fd a(sv[0]), b(sv[1]);
  return {must(connFromFd(std::move(a), clock)), must(connFromFd(std::move(b), clock))};
}

struct Kind {
  const char* name;
  MakeEnds make;
};
const Kind kKinds[] = {{"tcp", tcpEnds}, {"unix socketpair", unixEnds}};
const Dir kDirs[] = {Dir::Read, Dir::Write};

const char* dirName(Dir d) { return d == Dir::Read ? "read" : "write"; }

TEST(TcpConnTest, PastDeadlineWakesBlockedCallAndConnStaysUsable) {
  for (auto& k : kKinds) {
    for (Dir d : kDirs) {
      // The assertions sit inside the shared check, so the trace is what tells the four
      // combinations of kind and direction apart.
      SCOPED_TRACE(std::string(k.name) + " " + dirName(d));
      conncheck::pastDeadlineWakesBlockedCall(k.make, d);
    }
  }
}

// Setting a new deadline replaces the side's timer and signals its waker. The blocked call must
// then see that the later time has not come and go back to waiting.
TEST(TcpConnTest, MovedDeadlineExtendsOnFakeClock) {
  for (auto& k : kKinds) {
    for (Dir d : kDirs) {
      SCOPED_TRACE(std::string(k.name) + " " + dirName(d));
      conncheck::movedDeadlineExtends(k.make, d);
    }
  }
}

// read() and write() compare the deadline with the clock before they touch the socket, so a past
// deadline wins even when the socket is ready.
TEST(TcpConnTest, DeadlineInPastFailsAtOnce) {
  for (auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    conncheck::pastDeadlineFailsAtOnce(k.make);
  }
}

// close() sets its flag before it shuts the socket down and signals both wakers, so a woken call
// finds the flag set and reports errClosed.
TEST(TcpConnTest, CloseWakesBlockedCall) {
  for (auto& k : kKinds) {
    for (Dir d : kDirs) {
      SCOPED_TRACE(std::string(k.name) + " " + dirName(d));
      conncheck::closeWakesBlockedCall(k.make, d);
    }
  }
}

TEST(TcpConnTest, PeerCloseGivesDataThenEof) {
  for (auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    conncheck::peerCloseGivesDataThenEof(k.make);
  }
}

// Matches on text, since a failed system call carries Code::Io whatever its cause. The first
// wording means there is no IPv6 support at all, the second that the address, such as ::1, is not
// configured.
bool ipv6Missing(const Error& e) {
  return e.text().find("Address family not supported") != std::string::npos ||
         e.text().find("Cannot assign requested address") != std::string::npos;
}

TEST(TcpConnTest, AddressesPrintLikeGoAndNoDelayIsSet) {
  struct Case {
    const char* listen;
    bool dualStack;
    // Differs from listen in the dual-stack case: [::] is an address to bind, so the client dials
    // 127.0.0.1.
    const char* dialHost;
    const char* listenerHost;  // how the listener prints itself
  };
  const Case cases[] = {
      {"127.0.0.1:0", false, "127.0.0.1", "127.0.0.1"},
      {"[::1]:0", false, "[::1]", "[::1]"},
      // An IPv4 peer of a dual-stack listener arrives as ::ffff:127.0.0.1 and prints as IPv4.
      {"[::]:0", true, "127.0.0.1", "[::]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto l = TcpListener::listen(c.listen, realClock(), ListenOptions{.dualStack = c.dualStack});
    if (!l && ipv6Missing(l.error())) continue;  // no IPv6 on this host
    ASSERT_TRUE(l.has_value()) << l.error().text();
    std::string port = std::to_string((*l)->port());
    ASSERT_NE((*l)->port(), 0);
    EXPECT_EQ((*l)->addr(), std::string(c.listenerHost) + ":" + port);

    // The ten seconds only bound a hang; a loopback connect should finish long before.
    auto client = dialTcpAddress(std::string(c.dialHost) + ":" + port, realClock().now() + 10s);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto server = (*l)->accept();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    auto& a = **client;
    auto& b = **server;

    EXPECT_EQ(a.remoteAddr(), std::string(c.dialHost) + ":" + port);
    EXPECT_EQ(b.localAddr(), a.remoteAddr());
    EXPECT_EQ(b.remoteAddr(), a.localAddr());
    // rfind with position 0 can match only at the start, so this is a prefix test. The client's
    // port is picked by the kernel and cannot be predicted.
    EXPECT_EQ(a.localAddr().rfind(std::string(c.dialHost) + ":", 0), 0u) << a.localAddr();
    // Checked on both ends, as one socket comes from dialling and the other from accept().
    EXPECT_TRUE(noDelayForTest(a));
    EXPECT_TRUE(noDelayForTest(b));

    ASSERT_TRUE(a.write("hello").has_value());
    uint8_t buf[5];
    // A single read may return fewer than five bytes, so readFull collects them all.
    ASSERT_TRUE(readFull(b, buf).has_value());
    EXPECT_EQ(std::string(buf, buf + 5), "hello");
  }
}

TEST(TcpConnTest, UnixSocketPrintsUnixAndHasNoNoDelay) {
  auto e = unixEnds(realClock());
  EXPECT_EQ(e.a->localAddr(), "unix");
  EXPECT_EQ(e.a->remoteAddr(), "unix");
  // TCP_NODELAY is set only on IPv4 and IPv6 sockets, and asking an AF_UNIX socket for it fails,
  // which counts as false.
  EXPECT_FALSE(noDelayForTest(*e.a));
}

TEST(TcpConnTest, ConnFromFdRefusesABadDescriptor) {
  // An empty Fd makes the first fcntl fail with EBADF, before any eventfd is created.
  auto c = connFromFd(Fd(), realClock());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, Code::Io);
  EXPECT_EQ(c.error().text(), "make socket non-blocking: Bad file descriptor");
}

// A peer that closes cleanly ends the stream with errEOF; one that aborts (SO_LINGER 0 sends
// a reset) gives an Io error naming both ends, which callers must not take for a clean end.
TEST(TcpConnTest, CleanEndIsEofAndResetIsAnError) {
  struct Case {
    const char* name;
    bool abort;
  };
  for (auto& c : {Case{"clean", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.name);
    auto l = must(TcpListener::listen("127.0.0.1:0"));
    // A plain descriptor rather than a Conn, so the test can set SO_LINGER and decide exactly when
    // the close happens.
    Fd raw(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(raw.valid());
    auto to = must(parseSockAddr(l->addr()));
    ASSERT_EQ(::connect(raw.get(), to.get(), to.len), 0);
    // Accept first, so that the end or the reset reaches an established Conn and shows up in
    // read().
    auto server = must(l->accept());
    if (c.abort) {
      linger lg{1, 0};
      ASSERT_EQ(::setsockopt(raw.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    }
    raw.reset();
    uint8_t buf[8];
    auto n = server->read(buf);
    ASSERT_FALSE(n.has_value());
    if (!c.abort) {
      EXPECT_TRUE(n.error().is(errEOF));
      EXPECT_EQ(n.error().text(), "EOF");
    } else {
      EXPECT_FALSE(n.error().is(errEOF));
      EXPECT_EQ(n.error().code, Code::Io);
      // The text names the reading end first, then its peer.
      EXPECT_EQ(n.error().text(), "read tcp " + server->localAddr() + "->" + server->remoteAddr() +
                                      ": Connection reset by peer");
    }
  }
}

TEST(TcpConnTest, V6OnlyListenerRefusesIPv4Peers) {
  auto l = TcpListener::listen("[::]:0");
  if (!l && ipv6Missing(l.error())) GTEST_SKIP() << "no IPv6 on this host";
  ASSERT_TRUE(l.has_value()) << l.error().text();
  // Dials the same port number over IPv4. The listener leaves dualStack off, which sets
  // IPV6_V6ONLY, so it does not answer there.
  std::string addr = "127.0.0.1:" + std::to_string((*l)->port());
  auto c = dialTcpAddress(addr, realClock().now() + 10s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, Code::Io);
  EXPECT_EQ(c.error().text(), "dial tcp " + addr + ": Connection refused");
}

TEST(TcpListenerTest, CloseWakesBlockedAccept) {
  auto l = must(TcpListener::listen("127.0.0.1:0"));
  std::atomic<pid_t> tid{0};
  // Starts as a different failure, so the errClosed check below can pass only if accept() really
  // stored its result.
  Result<std::shared_ptr<Conn>> got = fail(Code::Internal, "not run");
  std::thread t([&] {
    tid.store(conncheck::threadId());
    got = l->accept();
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Without this wait, close() could run first and accept() would fail on its entry check, leaving
  // the wake-up untested.
  ASSERT_TRUE(conncheck::awaitBlocked(tid.load()));
  l->close();
  // The join also orders the thread's write to got before the reads below.
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(errClosed));
  auto again = l->accept();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(errClosed));
  l->close();  // idempotent

  // A closed listener takes no more peers.
  auto c = dialTcpAddress(l->addr(), realClock().now() + 10s);
  // addr() still works after close(), since it returns the text saved at construction.
  EXPECT_FALSE(c.has_value());
}

TEST(TcpListenerTest, ListenErrors) {
  // Stays listening for the whole test. SO_REUSEADDR does not let a second socket listen on a port
  // that already has a listener.
  auto busy = must(TcpListener::listen("127.0.0.1:0"));
  struct Case {
    std::string address;
    Code code;
    std::string text;
  };
  // Address errors are prefixed with a bare "listen tcp", because the parser's text already quotes
  // the address; a bind failure names it in the prefix. 65536 is one above the highest port.
  const Case cases[] = {
      {"127.0.0.1", Code::Invalid, "listen tcp: address 127.0.0.1: missing port in address"},
      {"localhost:0", Code::Invalid, "listen tcp: address localhost:0: not a numeric IP address"},
      {"::1:0", Code::Invalid, "listen tcp: address ::1:0: too many colons in address"},
      {"127.0.0.1:65536", Code::Invalid, "listen tcp: address 127.0.0.1:65536: invalid port"},
      {busy->addr(), Code::Io, "listen tcp " + busy->addr() + ": Address already in use"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto l = TcpListener::listen(c.address);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().code, c.code);
    EXPECT_EQ(l.error().text(), c.text);
  }
}

TEST(TcpDialTest, Errors) {
  std::string freed;
  {
    // The inner scope destroys the listener, leaving an address that was valid a moment ago but
    // now has nobody listening.
    auto l = must(TcpListener::listen("127.0.0.1:0"));
    freed = l->addr();
  }
  struct Case {
    std::string address;
    Code code;
    std::string text;
  };
  // Malformed addresses fail in the parser before a socket is made, and a host name such as
  // example.org is refused, not looked up.
  const Case cases[] = {
      {"nohost", Code::Invalid, "dial tcp: address nohost: missing port in address"},
      {"[::1]", Code::Invalid, "dial tcp: address [::1]: missing port in address"},
      {"[::1:80", Code::Invalid, "dial tcp: address [::1:80: missing ']' in address"},
      {"example.org:80", Code::Invalid,
       "dial tcp: address example.org:80: not a numeric IP address"},
      {"127.0.0.1:http", Code::Invalid, "dial tcp: address 127.0.0.1:http: invalid port"},
      {freed, Code::Io, "dial tcp " + freed + ": Connection refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto d = dialTcpAddress(c.address, realClock().now() + 10s);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().code, c.code);
    EXPECT_EQ(d.error().text(), c.text);
  }
}

// A listener that never accepts and has a backlog of 0 keeps one finished handshake queued and
// drops every later SYN, so a dial to it stays unanswered: what a silent peer looks like.
TEST(TcpDialTest, UnansweredDialEndsAtDeadlineOrStop) {
  auto l = must(TcpListener::listen("127.0.0.1:0", realClock(), ListenOptions{.backlog = 0}));
  std::vector<std::shared_ptr<Conn>> queued;
  for (;;) {
    // Caps the loop in case the kernel keeps completing handshakes, so the test fails instead of
    // dialling forever.
    ASSERT_LT(queued.size(), 16u) << "the backlog never filled";
    auto c = dialTcpAddress(l->addr(), realClock().now() + 300ms);
    if (!c) {
      // Real clock: the first unanswered dial ends at its deadline.
      EXPECT_TRUE(c.error().is(errTimeout)) << c.error().text();
      EXPECT_EQ(c.error().code, Code::Timeout);
      EXPECT_EQ(c.error().text(), "dial tcp " + l->addr() + ": i/o timeout");
      break;
    }
    queued.push_back(*c);
  }

  struct Case {
    const char* name;
    bool cancel;  // end it with the stop context instead of the deadline
  };
  for (auto& c : {Case{"deadline", false}, Case{"stop", true}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto stop = Context::root(clock);
    // The stop case has no deadline at all, so the context alone can end that dial.
    Time deadline = c.cancel ? kNoDeadline : clock.now() + 3s;
    std::atomic<pid_t> tid{0};
    Result<std::shared_ptr<Conn>> got = fail(Code::Internal, "not run");
    std::thread t([&] {
      tid.store(conncheck::threadId());
      got = dialTcpAddress(l->addr(), deadline, clock, stop.get());
    });
    while (tid.load() == 0) std::this_thread::yield();
    // The dial sets up its timer and its stop subscription before it polls, so once it is blocked,
    // advancing the clock or cancelling will reach it.
    ASSERT_TRUE(conncheck::awaitBlocked(tid.load()));
    if (c.cancel) {
      stop->cancel();
    } else {
      // Two of the three seconds pass and the dial must still be waiting. One more brings the
      // clock to exactly the deadline, which counts as passed because the check is now >=
      // deadline.
      clock.advance(2s);
      ASSERT_TRUE(conncheck::awaitBlocked(tid.load()));
      clock.advance(1s);
    }
    t.join();
    ASSERT_FALSE(got.has_value());
    if (c.cancel) {
      EXPECT_TRUE(got.error().is(errCanceled));
      EXPECT_THAT(got, FailsWith(Code::Cancelled, "dial tcp " + l->addr() + ": context canceled"));
    } else {
      EXPECT_TRUE(got.error().is(errTimeout));
      EXPECT_THAT(got, FailsWith(Code::Timeout, "dial tcp " + l->addr() + ": i/o timeout"));
    }
  }
}

TEST(TcpDialTest, PassedDeadlineOrStoppedContextFailsAtOnce) {
  auto l = must(TcpListener::listen("127.0.0.1:0"));
  FakeClock clock;
  // A deadline equal to now has already passed. The listener is ready to take the connection, so a
  // dial that skipped the early check could succeed here.
  auto late = dialTcpAddress(l->addr(), clock.now(), clock);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is(errTimeout));

  auto stop = Context::root(clock);
  stop->cancel();
  // The context is checked before a socket is opened, so the cancelled dial makes no connection
  // attempt.
  auto stopped = dialTcpAddress(l->addr(), kNoDeadline, clock, stop.get());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(errCanceled));
}

}  // namespace
}  // namespace qmr
