// link_bench: what the link's layers cost over loopback TCP, against bare GnuTLS on the same
// kind of socket with the same TLS settings. One run; prints the figures and the targets.
//   1. bulk: 1 GiB one way, bare TLS records vs one stream of a link (TLS + multiplexer);
//   2. request/reply: 1 KiB messages (writeMsg/readMsg on a stream) vs a bare TLS ping-pong
//      of 1 KiB, median and 99th percentile of the round trip;
//   3. 16 streams of one link doing request/reply at once: requests per second;
//   4. files one after another on one stream, 16 asked ahead, as a puller takes them (bodies
//      of 1-8 KiB, each reply flushed when no further request waits, as a server does): time,
//      CPU and voluntary context switches of the whole process (both ends) per file.
// Usage: link_bench [bulk|reply|streams|files] runs one part only; reply-bare or reply-link runs
// one side of the request/reply part alone (to count its system calls or switches with strace -c or
// perf stat). Build it with -DQMR_LOCK_CHECK=OFF for figures without the lock-order checker.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "core/account/identity.h"
#include "core/account/tls_config.h"
#include "core/base/context.h"
#include "core/base/fd.h"
#include "core/base/tcp_conn.h"
#include "core/link/buf_io.h"
#include "core/link/frame.h"
#include "core/link/secure_mux.h"
#include "core/link/session.h"

namespace qmr {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr size_t kBulkBytes = size_t(1) << 30;
constexpr size_t kChunk = 1 << 20;  // one write or read call in the bulk runs
constexpr size_t kPingSize = 1024;
constexpr int kWarmup = 1000;
constexpr int kRoundTrips = 20000;
constexpr int kStreams = 16;
constexpr int kPerStream = 5000;
constexpr int kFiles = 20000;
constexpr int kAskAhead = 16;
// A request and its reply on a stream of a link may take at most this many times a bare TLS
// round trip of the same size (medians, same run).
constexpr double kReplyTarget = 1.5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "link_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

void must(Result<> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
}

std::shared_ptr<const Identity> device(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return must(IdentityFromSeed(seed), "identity");
}

TrustFunc trustAll() {
  return [](const std::string&, const PubKey&) { return true; };
}

// Two connected loopback TCP sockets, TCP_NODELAY on both: {dialled, accepted}.
std::pair<Fd, Fd> socketPair() {
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    die("listen");
  }
  Fd dialled(::socket(AF_INET, SOCK_STREAM, 0));
  if (::connect(dialled.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("dial");
  Fd accepted(::accept(listener.get(), nullptr, nullptr));
  int one = 1;
  for (int fd : {dialled.get(), accepted.get()}) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return {std::move(dialled), std::move(accepted)};
}

// Bare GnuTLS on a blocking socket, set up exactly as a link's TLS session.
struct BareTls {
  Fd fd;
  std::unique_ptr<TlsSession> tls;

  void send(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = gnutls_record_send(tls->get(), p, n);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r < 0) die(std::string("send: ") + gnutls_strerror(int(r)));
      p += r;
      n -= size_t(r);
    }
  }
  size_t recv(uint8_t* p, size_t n) {
    for (;;) {
      ssize_t r = gnutls_record_recv(tls->get(), p, n);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r <= 0) die(std::string("recv: ") + gnutls_strerror(int(r)));
      return size_t(r);
    }
  }
  void recvFull(uint8_t* p, size_t n) {
    while (n > 0) {
      size_t got = recv(p, n);
      p += got;
      n -= got;
    }
  }
};

std::pair<BareTls, BareTls> bareTlsPair() {
  auto [d, a] = socketPair();
  auto side = [](Fd fd, std::shared_ptr<const Identity> me, TlsRole role) {
    BareTls b{std::move(fd), must(TlsSession::create(TLSConfig{me, "", trustAll()}, role), "tls")};
    gnutls_transport_set_int(b.tls->get(), b.fd.get());
    must(b.tls->handshake(), "handshake");
    return b;
  };
  auto acc = std::async(std::launch::async, side, std::move(a), device(2), TlsRole::Acceptor);
  BareTls dial = side(std::move(d), device(1), TlsRole::Dialler);
  return {std::move(dial), acc.get()};
}

struct Links {
  std::shared_ptr<muxLink> dialler, acceptor;
};

Links linkPair() {
  auto [d, a] = socketPair();
  auto dc = must(connFromFd(std::move(d)), "conn");
  auto ac = must(connFromFd(std::move(a)), "conn");
  auto acc = std::async(std::launch::async, [&] {
    return secureMux(device(2), trustAll(), ac, false, "", pathFor("tcp", ac->remoteAddr()));
  });
  auto dial = must(secureMux(device(1), trustAll(), dc, true, "", pathFor("tcp", dc->remoteAddr())),
                   "secureMux");
  return {dial, must(acc.get(), "secureMux")};
}

// A stream opened on `from` and accepted on `to`: {opened, accepted}.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> streamPair(Links& l, bool fromDialler) {
  auto ctx = Context::root();
  auto& from = fromDialler ? l.dialler : l.acceptor;
  auto& to = fromDialler ? l.acceptor : l.dialler;
  auto out = must(from->open(*ctx), "open");
  must(out->write("s"), "write");
  auto in = must(to->accept(*ctx), "accept");
  uint8_t b;
  must(readFull(*in, std::span(&b, 1)), "read");
  return {out, in};
}

double seconds(Clock::duration d) { return duration<double>(d).count(); }
double micros(Clock::duration d) { return duration<double, std::micro>(d).count(); }

double bareBulk() {
  auto [a, b] = bareTlsPair();
  std::vector<uint8_t> out(kChunk, 'x'), in(kChunk);
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < kBulkBytes; sent += kChunk) a.send(out.data(), kChunk);
  });
  for (size_t got = 0; got < kBulkBytes;) got += b.recv(in.data(), in.size());
  auto took = Clock::now() - start;
  writer.join();
  return double(kBulkBytes) / 1e6 / seconds(took);
}

double linkBulk() {
  auto l = linkPair();
  auto [out, in] = streamPair(l, true);
  std::vector<uint8_t> data(kChunk, 'x'), buf(kChunk);
  auto start = Clock::now();
  std::thread writer([&, out = out] {
    for (size_t sent = 0; sent < kBulkBytes; sent += kChunk) must(out->write(data), "write");
  });
  for (size_t got = 0; got < kBulkBytes;) got += must(in->read(buf), "read");
  auto took = Clock::now() - start;
  writer.join();
  return double(kBulkBytes) / 1e6 / seconds(took);
}

struct Latency {
  double median, p99;  // µs
};

Latency summarise(std::vector<Clock::duration>& v) {
  std::sort(v.begin(), v.end());
  return {micros(v[v.size() / 2]), micros(v[v.size() * 99 / 100])};
}

Latency barePingPong() {
  auto [a, b] = bareTlsPair();
  std::thread echo([&b = b] {
    std::vector<uint8_t> buf(kPingSize);
    for (int i = 0; i < kWarmup + kRoundTrips; i++) {
      b.recvFull(buf.data(), buf.size());
      b.send(buf.data(), buf.size());
    }
  });
  std::vector<uint8_t> msg(kPingSize, 'p'), buf(kPingSize);
  std::vector<Clock::duration> times;
  for (int i = 0; i < kWarmup + kRoundTrips; i++) {
    auto start = Clock::now();
    a.send(msg.data(), msg.size());
    a.recvFull(buf.data(), buf.size());
    if (i >= kWarmup) times.push_back(Clock::now() - start);
  }
  echo.join();
  return summarise(times);
}

// A request of about 1 KiB on the wire: the frame's length and the JSON of a "get".
Msg request() {
  Msg m;
  m.T = "get";
  m.F = "folder";
  m.P = std::string(kPingSize - 40, 'p');
  return m;
}

// Answers every request on `conn` with the same message, `count` times.
void serve(Conn& conn, int count) {
  BufReader r(conn, 256 * 1024);
  BufWriter w(conn, 256 * 1024);
  for (int i = 0; i < count; i++) {
    auto m = must(readMsg(r), "readMsg");
    must(writeMsg(w, m), "writeMsg");
  }
}

Latency linkRequestReply() {
  auto l = linkPair();
  auto [out, in] = streamPair(l, true);
  std::thread server([in = in] { serve(*in, kWarmup + kRoundTrips); });
  BufReader r(*out, 256 * 1024);
  BufWriter w(*out, 256 * 1024);
  Msg m = request();
  std::vector<Clock::duration> times;
  for (int i = 0; i < kWarmup + kRoundTrips; i++) {
    auto start = Clock::now();
    must(writeMsg(w, m), "writeMsg");
    must(readMsg(r), "readMsg");
    if (i >= kWarmup) times.push_back(Clock::now() - start);
  }
  server.join();
  return summarise(times);
}

double manyStreams() {
  auto l = linkPair();
  std::vector<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> pairs;
  for (int i = 0; i < kStreams; i++) pairs.push_back(streamPair(l, true));
  std::vector<std::thread> threads;
  for (auto& [out, in] : pairs) threads.emplace_back([in = in] { serve(*in, kPerStream); });
  auto start = Clock::now();
  for (auto& [out, in] : pairs) {
    threads.emplace_back([out = out] {
      BufReader r(*out, 256 * 1024);
      BufWriter w(*out, 256 * 1024);
      Msg m = request();
      for (int i = 0; i < kPerStream; i++) {
        must(writeMsg(w, m), "writeMsg");
        must(readMsg(r), "readMsg");
      }
    });
  }
  for (auto& t : threads) t.join();
  return double(kStreams) * kPerStream / seconds(Clock::now() - start);
}

struct FileFigures {
  double usPerFile, cpuUsPerFile, switchesPerFile;
};

// The server's side of the files part: a reply header and a body of 1-8 KiB per request, held
// in the writer while the next request is already here.
void serveFiles(Conn& conn, int count) {
  BufReader r(conn, 256 * 1024);
  BufWriter w(conn, 256 * 1024);
  std::vector<uint8_t> body(8 * 1024, 'f');
  for (int i = 0; i < count; i++) {
    (void)must(readMsg(r), "readMsg");
    Msg reply;
    reply.T = "file";
    reply.Size = 1024 + (i * 7919) % (7 * 1024);
    must(bufferMsg(w, reply), "bufferMsg");
    must(w.write(std::span(body).first(size_t(reply.Size))), "write body");
    if (!msgBuffered(r)) must(w.flush(), "flush");
  }
}

FileFigures files() {
  auto l = linkPair();
  auto [out, in] = streamPair(l, true);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  std::thread server([in = in] { serveFiles(*in, kFiles); });
  session s = newSession(out, "peer");
  auto take = [](const Entry&, Reader& body) { return drain(body); };
  int asked = 0;
  for (int taken = 0; taken < kFiles; taken++) {
    for (; asked < kFiles && asked < taken + kAskAhead; asked++) {
      must(s.askFile("folder", "f" + std::to_string(asked)), "askFile");
    }
    must(s.takeFile(take), "takeFile");
  }
  server.join();
  auto took = Clock::now() - start;
  ::getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  return {micros(took) / kFiles, (cpu(after) - cpu(before)) / kFiles,
          double(after.ru_nvcsw - before.ru_nvcsw) / kFiles};
}

int run(std::string_view only) {
  std::printf("link_bench: loopback TCP, TLS 1.3 (GnuTLS %s)\n\n", gnutls_check_version(nullptr));
  auto want = [&](std::string_view part) { return only.empty() || only == part; };

  if (want("bulk")) {
    double bare = bareBulk();
    double link = linkBulk();
    double ratio = link / bare;
    std::printf("bulk, 1 GiB one way\n");
    std::printf("  bare TLS records        %8.0f MB/s\n", bare);
    std::printf("  one stream of a link    %8.0f MB/s\n", link);
    std::printf("  ratio                   %8.2f   (target >= 0.80: %s)\n\n", ratio,
                ratio >= 0.80 ? "met" : "missed");
  }

  if (want("reply")) {
    Latency bp = barePingPong();
    Latency lr = linkRequestReply();
    double factor = lr.median / bp.median;
    std::printf("request/reply, 1 KiB, %d round trips\n", kRoundTrips);
    std::printf("  bare TLS ping-pong      median %7.1f us   p99 %7.1f us\n", bp.median, bp.p99);
    std::printf("  writeMsg/readMsg        median %7.1f us   p99 %7.1f us\n", lr.median, lr.p99);
    std::printf("  median ratio link/bare  %8.2f   (target <= %.2f: %s)\n\n", factor, kReplyTarget,
                factor <= kReplyTarget ? "met" : "missed");
  }

  // One side of the request/reply part alone, for counting what a round trip costs.
  if (only == "reply-bare") std::printf("bare median %.1f us\n", barePingPong().median);
  if (only == "reply-link") std::printf("link median %.1f us\n", linkRequestReply().median);

  if (want("streams")) {
    double rate = manyStreams();
    std::printf("%d streams of one link, request/reply of 1 KiB at once\n", kStreams);
    std::printf("  %8.0f requests/s (each answered)\n", rate);
  }
  if (want("files")) {
    FileFigures f = files();
    std::printf("\n%d files of 1-8 KiB on one stream, %d asked ahead (both ends)\n", kFiles,
                kAskAhead);
    std::printf("  %6.1f us per file, CPU %6.1f us per file, %5.2f voluntary switches per file\n",
                f.usPerFile, f.cpuUsPerFile, f.switchesPerFile);
  }
  return 0;
}

}  // namespace
}  // namespace qmr

// Usage: link_bench [bulk|reply|streams|files|reply-bare|reply-link]: all parts, or only the one
// named.
int main(int argc, char** argv) { return qmr::run(argc > 1 ? argv[1] : ""); }
