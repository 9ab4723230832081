#include "core/account/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/raw_http.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// Records every request and answers "PATH STATE"; "/block" waits until its browser goes away
// or the test releases it.
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  // Handler threads outlive the server's owner, so each keeps the recorder alive.
  LoopbackHandler handler() {
    return [this, self = shared_from_this()](const LoopbackRequest& req,
                                             const std::shared_ptr<Context>& gone) {
      {
        std::lock_guard l(m);
        // Recorded before any wait or answer: once waitFor(1) returns, a /block handler is known
        // to have started, and once a client has its answer, requests() already includes that
        // request.
        seen.push_back(req);
      }
      cv.notify_all();
      if (req.path == "/block") {
        // Registered before m is taken below, because the callback locks m itself. sub is also
        // declared before the lock, so on leaving the block m is released before sub is destroyed.
        auto sub = gone->onDone([this] {
          {
            std::lock_guard l(m);
            goneSeen = true;
          }
          cv.notify_all();
        });
        std::unique_lock l(m);
        // The 60 s limit is longer than the 30 s of waitFor and waitGone, so a broken server fails
        // the test's own wait first. The result is ignored: the handler answers whichever way the
        // wait ends.
        cv.wait_for(l, 60s, [this] { return released || goneSeen; });
      }
      auto it = req.query.find("state");
      // "/?state=q" gives the body "/ q"; without a state parameter the second word is "-", so
      // "/held" gives "/held -".
      return LoopbackAnswer{200, "text/plain",
                            req.path + " " + (it == req.query.end() ? "-" : it->second)};
    };
  }
  // True as soon as at least this many requests have been recorded since the start, false after 30
  // s. It counts recorded requests, not finished answers.
  bool waitFor(size_t requests) {
    std::unique_lock l(m);
    return cv.wait_for(l, 30s, [&] { return seen.size() >= requests; });
  }
  // goneSeen is set only by the callback in the /block branch, so this needs a /block request that
  // has reached its handler.
  bool waitGone() {
    std::unique_lock l(m);
    return cv.wait_for(l, 30s, [&] { return goneSeen; });
  }
  // Lasting: released is never set back, so a later /block on the same recorder returns at once.
  void release() {
    {
      std::lock_guard l(m);
      released = true;
    }
    cv.notify_all();
  }
  // Returns a copy made under the lock, so a test can look through it while handler threads still
  // append.
  std::vector<LoopbackRequest> requests() {
    std::lock_guard l(m);
    return seen;
  }

 private:
  // Guards seen, released and goneSeen, which handler threads and the test thread share. Waiters
  // on cv wait for different conditions, hence notify_all after each change.
  std::mutex m;
  std::condition_variable cv;
  std::vector<LoopbackRequest> seen;
  bool released = false;
  bool goneSeen = false;
};

// Members are destroyed in reverse order, so rec is dropped before the server. That is fine
// because the handler given to the server holds its own reference to the recorder.
struct Served {
  std::unique_ptr<LoopbackServer> server;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};

Served serve(LoopbackOptions options = {}) {
  Served s;
  auto srv = LoopbackServer::listen(options);
  // EXPECT rather than ASSERT, since ASSERT needs a void function. On failure the result carries a
  // null server, which the port tests check for before going on.
  EXPECT_TRUE(srv) << srv.error().text();
  if (!srv) return s;
  s.server = std::move(*srv);
  s.server->serve(s.rec->handler());
  return s;
}

TEST(LoopbackServer, QueryIsFormDecodedFirstValueWinsAnyMethod) {
  auto s = serve();
  auto a = rawHttp("127.0.0.1", s.server->port(),
                   "DELETE /?state=a%2Bb+c&state=second&x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->status, 200);
  // "a%2Bb+c" decodes to "a+b c": %2B becomes a literal plus and the bare plus a space. The second
  // state is ignored, and "x" without "=" is kept as a key with an empty value.
  EXPECT_EQ(a->body, "/ a+b c");
  EXPECT_EQ(a->headers["connection"], "close");
  auto reqs = s.rec->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, "/");
  EXPECT_EQ(reqs[0].query, (std::map<std::string, std::string>{{"state", "a+b c"}, {"x", ""}}));
}

TEST(LoopbackServer, BodyIsNeverReadButDrainedSoTheAnswerArrivesWhole) {
  auto s = serve();
  // Sent all at once, before the answer: closing with these bytes unread would reset the
  // connection and could destroy the answer at the browser.
  std::string body(200'000, 'b');
  std::string req =
      "POST /?state=p HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // Whether unread bytes turn into a reset depends on timing, so one good round would prove
  // little.
  for (int round = 0; round < 5; ++round) {
    auto fd = rawConnect("127.0.0.1", s.server->port());
    ASSERT_TRUE(fd) << fd.error().text();
    ASSERT_TRUE(rawSend(*fd, req));
    auto all = rawReadAll(*fd);
    ASSERT_TRUE(all) << all.error().text();  // a reset fails here
    auto a = parseRawAnswer(*all);
    ASSERT_TRUE(a) << *all;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "/ p");
  }
  EXPECT_EQ(s.rec->requests().size(), 5u);
}

TEST(LoopbackServer, HeaderCapAndBadRequests) {
  auto s = serve();
  // With the 8192-byte cap, the 7000-byte filler fits and the 9000-byte one does not. The 1000
  // short fields come to about 11,900 bytes, which shows that the cap covers the header as a whole
  // and not single lines.
  struct Case {
    std::string name;
    std::string request;
    int status;
    bool handled;
  } cases[] = {
      {"under the cap", "GET /?state=u HTTP/1.1\r\nX-Fill: " + std::string(7000, 'x') + "\r\n\r\n",
       200, true},
      {"over the cap", "GET /?state=o HTTP/1.1\r\nX-Fill: " + std::string(9000, 'x') + "\r\n\r\n",
       431, false},
      {"many small fields",
       [] {
         std::string r = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 1000; ++i) r += "X-F" + std::to_string(i) + ": yy\r\n";
         return r + "\r\n";
       }(),
       431, false},
      {"not http", "HELLO THERE\r\n\r\n", 400, false},
  };
  size_t handled = 0;
  for (const auto& c : cases) {
    auto a = rawHttp("127.0.0.1", s.server->port(), c.request);
    ASSERT_TRUE(a) << c.name << ": " << a.error().text();
    EXPECT_EQ(a->status, c.status) << c.name;
    if (c.handled) ++handled;
    // A refused request must leave the count as it was, which proves that it was answered without
    // reaching the handler.
    EXPECT_EQ(s.rec->requests().size(), handled) << c.name;
  }
}

TEST(LoopbackServer, SlowHeaderIsDroppedWhileOthersAreServed) {
  LoopbackOptions o;
  o.headerTimeout = 300ms;
  auto s = serve(o);
  auto slow = rawConnect("127.0.0.1", s.server->port());
  ASSERT_TRUE(slow);
  // The blank line that ends a header is left out, so the server keeps waiting for more until
  // headerTimeout, cut here to 300 ms.
  ASSERT_TRUE(rawSend(*slow, "GET /?state=slow HTTP/1.1\r\nHost: h\r\n"));

  auto a = rawHttp("127.0.0.1", s.server->port(), rawGet("/?state=fast"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->body, "/ fast");

  auto rest = rawReadAll(*slow);  // the server gives up on the slow one: no answer
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(s.rec->requests().size(), 1u);
}

TEST(LoopbackServer, ManyIdleConnectionsCannotCrowdOutTheBrowser) {
  LoopbackOptions o;
  o.maxConnections = 4;
  auto s = serve(o);
  std::vector<Fd> idle;
  for (int i = 0; i < 10; ++i) {
    auto fd = rawConnect("127.0.0.1", s.server->port());
    ASSERT_TRUE(fd);
    idle.push_back(std::move(*fd));
  }
  // Ten idle connections plus this one make 11 for 4 places, so at least 7 must go. The oldest are
  // evicted first, hence indexes 0 to 6 are checked below; the last three may still be open.
  auto a = rawHttp("127.0.0.1", s.server->port(), rawGet("/?state=real"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->body, "/ real");
  // The oldest idle ones made room, without an answer.
  for (int i = 0; i < 7; ++i) {
    auto rest = rawReadAll(idle[i]);
    EXPECT_TRUE(!rest || rest->empty()) << i;
  }
}

// Connections that got their answer and stay open (the server drains what they send for a
// while) make room too: a local process holding answered connections cannot keep the browser out.
TEST(LoopbackServer, AnsweredConnectionsHeldOpenCannotCrowdOutTheBrowser) {
  LoopbackOptions o;
  o.maxConnections = 4;
  auto s = serve(o);
  std::vector<Fd> held;
  for (int i = 0; i < 4; ++i) {
    auto fd = rawConnect("127.0.0.1", s.server->port());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(rawSend(*fd, rawGet("/held")));
    std::string got;
    char buf[512];
    // Reads just to the end of the body instead of to end of file, because the connection has to
    // stay open on the client's side to keep its place.
    while (got.find("/held -") == std::string::npos) {
      ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "the answer to /held did not arrive whole";
      got.append(buf, size_t(n));
    }
    held.push_back(std::move(*fd));
  }
  // Well within the drain time, so without room made the held ones would still fill every slot.
  Result<RawHttpAnswer> a = fail(Code::Io, "not tried");
  for (int attempt = 0; attempt < 5 && !a; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(20ms);  // the last answer's write may still end
    a = rawHttp("127.0.0.1", s.server->port(), rawGet("/?state=real"));
  }
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->body, "/ real");
}

TEST(LoopbackServer, HandlersRunConcurrentlyAndLearnWhenTheBrowserLeaves) {
  auto s = serve();
  auto blocked = rawConnect("127.0.0.1", s.server->port());
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(rawSend(*blocked, rawGet("/block?state=b")));
  // Without this wait the second request could be handled before /block starts, and the test would
  // not show two handlers running together.
  ASSERT_TRUE(s.rec->waitFor(1));

  auto a = rawHttp("127.0.0.1", s.server->port(), rawGet("/?state=q"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->body, "/ q");

  blocked->reset();  // the browser's tab goes away
  EXPECT_TRUE(s.rec->waitGone());
}

TEST(LoopbackServer, TooManyRunningHandlersGet503) {
  LoopbackOptions o;
  o.maxHandlers = 1;
  auto s = serve(o);
  auto blocked = rawConnect("127.0.0.1", s.server->port());
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(rawSend(*blocked, rawGet("/block")));
  // The single handler slot must be taken before the next request goes out; otherwise that one
  // might get the slot and answer 200.
  ASSERT_TRUE(s.rec->waitFor(1));
  auto a = rawHttp("127.0.0.1", s.server->port(), rawGet("/?state=q"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->status, 503);
  // The handler that held the slot still delivers its answer, so refusing the other request did
  // not disturb it.
  s.rec->release();
  auto b = rawReadAll(*blocked);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(b->find("/block -"), std::string::npos);
}

TEST(LoopbackServer, CloseEndsRunningHandlersAndListeners) {
  auto s = serve();
  // Kept in a variable because the server object is gone by the time the port is tried again.
  const uint16_t port = s.server->port();
  auto blocked = rawConnect("127.0.0.1", port);
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(rawSend(*blocked, rawGet("/block")));
  ASSERT_TRUE(s.rec->waitFor(1));
  s.server->close();
  EXPECT_TRUE(s.rec->waitGone());
  auto rest = rawReadAll(*blocked);
  // The /block handler returns an answer once gone is done, but close() has already dropped the
  // connection, so the client sees either an error or an empty stream.
  EXPECT_TRUE(!rest || rest->empty());
  s.server.reset();
  EXPECT_FALSE(rawConnect("127.0.0.1", port));
}

TEST(LoopbackServer, CloseAfterLetsTheAnswerOut) {
  auto s = serve();
  s.server->closeAfter(200ms);
  // Sent after closeAfter: until the 200 ms are over the server still accepts and answers new
  // connections.
  auto a = rawHttp("127.0.0.1", s.server->port(), rawGet("/?state=x"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->body, "/ x");
}

// A listening socket on `addr` ("127.0.0.1" or "::1") at `port` (0: any), or none.
Fd listenOn(const std::string& addr, uint16_t port) {
  const bool v6 = addr == "::1";
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Listening, not just bound, so the port is held the way another running server would hold it.
  // Nothing here ever accepts.
  if (rc != 0 || ::listen(fd.get(), 4) != 0) return Fd();
  return fd;
}

// Needed after binding to port 0, when the system picks the number. sockaddr_storage has room for
// either family, and the family filled in decides which layout is read.
uint16_t portOf(const Fd& fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(LoopbackServer, ListensOnBothLoopbacksAtOnePort) {
  LoopbackOptions o;
  o.ipv6 = true;
  auto s = serve(o);
  if (!s.server->listensOnIpv6()) GTEST_SKIP() << "no IPv6 loopback here";
  for (const char* host : {"127.0.0.1", "::1"}) {
    // The host doubles as the state value, so the body, such as "/ ::1", ties each answer to the
    // address it was asked on.
    auto a = rawHttp(host, s.server->port(), rawGet(std::string("/?state=") + host));
    ASSERT_TRUE(a) << host << ": " << a.error().text();
    EXPECT_EQ(a->body, std::string("/ ") + host);
  }
  LoopbackOptions v4only;
  auto t = serve(v4only);
  EXPECT_FALSE(t.server->listensOnIpv6());
  EXPECT_FALSE(rawConnect("::1", t.server->port()));
}

TEST(LoopbackServer, PortHeldOnIpv6LoopbackMovesBothListeners) {
  // Someone else listens on [::1]:X while 127.0.0.1:X is free: a browser asked for
  // localhost:X would reach them, so the server must not settle on X.
  Fd other;
  uint16_t x = 0;
  for (int i = 0; i < 20 && !x; ++i) {
    other = listenOn("::1", 0);
    if (!other) GTEST_SKIP() << "no IPv6 loopback here";
    uint16_t p = portOf(other);
    if (Fd probe = listenOn("127.0.0.1", p)) x = p;  // probe closes again at once
  }
  // A 0 must not get through: as firstPort it would mean the system's choice, and the test would
  // pass without any conflict.
  ASSERT_NE(x, 0);

  LoopbackOptions o;
  o.ipv6 = true;
  o.firstPort = x;
  auto s = serve(o);
  ASSERT_TRUE(s.server);
  EXPECT_NE(s.server->port(), x);
  EXPECT_TRUE(s.server->listensOnIpv6());
  auto a = rawHttp("::1", s.server->port(), rawGet("/?state=six"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->body, "/ six");

  // Without the IPv6 listener the same first port is simply taken.
  LoopbackOptions v4;
  v4.firstPort = x;
  auto t = serve(v4);
  ASSERT_TRUE(t.server);
  EXPECT_EQ(t.server->port(), x);
}

TEST(LoopbackServer, PortHeldOnIpv4IsTheSystemsError) {
  Fd held = listenOn("127.0.0.1", 0);
  ASSERT_TRUE(held);
  LoopbackOptions o;
  o.firstPort = portOf(held);
  auto srv = LoopbackServer::listen(o);
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().code, Code::Io);
  EXPECT_EQ(srv.error().text(),
            "listen on 127.0.0.1:" + std::to_string(o.firstPort) + ": Address already in use");
}

TEST(LoopbackServer, OnlyAMissingIpv6LoopbackCountsAsMissing) {
  // EADDRINUSE matters most: if a taken port counted as missing, the server would stay on IPv4
  // while another process answered the browser on [::1].
  struct Case {
    int err;
    bool missing;
  } cases[] = {{EADDRNOTAVAIL, true}, {EAFNOSUPPORT, true}, {EPROTONOSUPPORT, true},
               {EADDRINUSE, false},   {EACCES, false},      {EMFILE, false}};
  for (const auto& c : cases) EXPECT_EQ(ipv6LoopbackMissing(c.err), c.missing) << c.err;
}

// In a network namespace of its own whose loopback has IPv6 switched off, the server carries
// on with IPv4 alone. Runs in a child process (the namespace is per thread, the child is
// simplest to throw away); needs root.
TEST(LoopbackServer, WithoutIpv6LoopbackCarriesOnWithIpv4) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it neither runs the parent's exit handlers nor flushes
  // copied output buffers. Its exit code tells which step failed: 10 becomes a skip in the parent,
  // 11 to 15 a failure.
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(10);
    int f = ::open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_WRONLY);
    // The file does not exist when the kernel has no IPv6, which is already the state wanted. The
    // write comes before lo is brought up, so ::1 is not assigned in between.
    if (f >= 0) {
      (void)!::write(f, "1", 1);
      ::close(f);
    }
    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) ::_exit(11);
    // Added to the flags just read, so the others are written back unchanged.
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) ::_exit(12);
    ::close(sock);
    LoopbackOptions o;
    o.ipv6 = true;
    auto srv = LoopbackServer::listen(o);
    if (!srv) ::_exit(13);
    if ((*srv)->listensOnIpv6()) ::_exit(14);
    if ((*srv)->port() == 0) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read, so a crash in listen() fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qmr
