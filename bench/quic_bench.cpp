// quic_bench: what a QUIC link on the shared UDP socket costs against a LAN link (one yamux
// stream over TLS on TCP), both between two engines in this process over loopback:
//   1. link set-up: from the dial to the link registered with the dialling engine, 50 times
//      (each link closed and gone at both ends before the next dial); median and p95;
//   2. bulk: 1 GiB on one "sync" stream of the link, timed until the far engine has read all
//      of it; MB/s. For QUIC also the datagrams per system call (both engines' sends and
//      receives during the bulk, acknowledgements included).
// Each transport gets a fresh pair of engines. One run; prints the figures, the ratios against
// the TCP figures of the same run and whether each ratio meets its target.
// Usage: quic_bench [tcp|quic] measures one transport only (no ratios).
// Build it with -DQMR_LOCK_CHECK=OFF for figures without the lock-order checker.
#include <dlfcn.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/log.h"
#include "core/link/session.h"
#include "core/net/lan_net.h"
#include "core/net/tcp_links.h"
#include "core/net/udp_net.h"
#include "core/net/udp_paths.h"
#include "core/sync/engine.h"
#include "core/sync/link_registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/link_pair.h"

// Datagrams per system call: this program's own definitions of the socket calls that move
// datagrams count each call and its datagrams (a UDP_SEGMENT send counts its segments, a
// recvmmsg or sendmmsg its messages) and pass it on to the C library. The static libraries
// linked in call these definitions; the count runs only while `counting` is set, during the
// QUIC bulk, when the engines have no other sockets that use these calls.
namespace syscount {

std::atomic<bool> counting{false};
std::atomic<uint64_t> sendCalls{0}, sent{0}, recvCalls{0}, received{0};

template <class Fn>
Fn next(const char* name) {
  static_assert(sizeof(Fn) == sizeof(void*));
  void* p = ::dlsym(RTLD_NEXT, name);
  if (!p) std::abort();
  Fn fn;
  std::memcpy(&fn, &p, sizeof p);
  return fn;
}

void noteSend(ssize_t r, uint64_t datagrams) {
  if (!counting.load(std::memory_order_relaxed) || r < 0) return;
  sendCalls++;
  sent += datagrams;
}

void noteRecv(ssize_t r, uint64_t datagrams) {
  if (!counting.load(std::memory_order_relaxed) || r < 0) return;
  recvCalls++;
  received += datagrams;
}

// The datagrams one sendmsg makes: its bytes over the segment size when it carries
// UDP_SEGMENT, else one.
uint64_t datagramsOf(const msghdr* m, size_t bytes) {
  for (auto* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(m), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      uint16_t seg;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      if (seg > 0) return (bytes + seg - 1) / seg;
    }
  }
  return 1;
}

}  // namespace syscount

extern "C" {

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t len) {
  static auto real =
      syscount::next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>(
          "sendto");
  ssize_t r = real(fd, buf, n, flags, to, len);
  syscount::noteSend(r, 1);
  return r;
}

ssize_t sendmsg(int fd, const msghdr* m, int flags) {
  static auto real = syscount::next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  ssize_t r = real(fd, m, flags);
  if (r >= 0) syscount::noteSend(r, syscount::datagramsOf(m, size_t(r)));
  return r;
}

int sendmmsg(int fd, mmsghdr* v, unsigned n, int flags) {
  static auto real = syscount::next<int (*)(int, mmsghdr*, unsigned, int)>("sendmmsg");
  int r = real(fd, v, n, flags);
  if (r >= 0) {
    uint64_t datagrams = 0;
    for (int i = 0; i < r; i++) datagrams += syscount::datagramsOf(&v[i].msg_hdr, v[i].msg_len);
    syscount::noteSend(r, datagrams);
  }
  return r;
}

ssize_t recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* len) {
  static auto real =
      syscount::next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
  ssize_t r = real(fd, buf, n, flags, from, len);
  syscount::noteRecv(r, 1);
  return r;
}

ssize_t recvmsg(int fd, msghdr* m, int flags) {
  static auto real = syscount::next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
  ssize_t r = real(fd, m, flags);
  syscount::noteRecv(r, 1);
  return r;
}

int recvmmsg(int fd, mmsghdr* v, unsigned n, int flags, timespec* timeout) {
  static auto real = syscount::next<int (*)(int, mmsghdr*, unsigned, int, timespec*)>("recvmmsg");
  int r = real(fd, v, n, flags, timeout);
  if (r >= 0) syscount::noteRecv(r, uint64_t(r));
  return r;
}

}  // extern "C"

namespace qmr {
namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kBytes = size_t(1) << 30;
constexpr size_t kChunk = 1 << 20;  // one write call
constexpr int kSetUps = 50;
constexpr double kThroughputTarget = 0.50;        // QUIC MB/s / TCP MB/s, at least
constexpr double kSetUpTarget = 2.0;              // QUIC set-up / TCP set-up (medians), at most
constexpr auto kWait = std::chrono::seconds(30);  // for anything the bench awaits

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quic_bench: %s\n", what.c_str());
  std::exit(1);
}

// Counts what arrives on the receiving engine's "sync" streams and tells the sender when all
// of it came.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  size_t done = 0;  // streams read to kBytes

  void take(session& s) {
    std::vector<uint8_t> buf(kChunk);
    size_t got = 0;
    while (got < kBytes) {
      auto n = s.r().read(buf);
      if (!n) die(fmt::format("receiving, after {} bytes: {}", got, n.error().text()));
      got += *n;
    }
    std::lock_guard g(m);
    done++;
    cv.notify_all();
  }
  void await(size_t n) {
    std::unique_lock g(m);
    if (!cv.wait_for(g, std::chrono::minutes(10), [&] { return done >= n; })) die("bulk stalled");
  }
};

// Wakes whoever waits for an engine's state whenever the engine reports a change.
struct Changes {
  std::mutex m;
  std::condition_variable cv;
  uint64_t count = 0;

  void note() {
    std::lock_guard g(m);
    count++;
    cv.notify_all();
  }
  // Waits until `pred` holds, re-checking after every change; dies after kWait.
  void await(const std::function<bool()>& pred, const char* what) {
    auto until = Steady::now() + kWait;
    std::unique_lock g(m);
    for (;;) {
      uint64_t seen = count;
      g.unlock();
      if (pred()) return;
      g.lock();
      if (!cv.wait_until(g, until, [&] { return count != seen; }) && !pred()) {
        die(std::string("waiting for ") + what);
      }
    }
  }
};

// What a transport's half of the bench plugs in: how an engine starts it, and how one engine
// dials the other over it (returning once the link is registered with the dialler).
struct TransportRig {
  std::string name;
  std::function<void(Options&)> configure;
  std::function<Result<>(Engine& from, Engine& to, const std::shared_ptr<Context>& stop)> dial;
  bool countDatagrams = false;  // count the datagram calls during the bulk (see syscount)
};

struct Device {
  Device(uint8_t seed, std::string name) : name(std::move(name)) {
    char tmpl[] = "/tmp/qmr-quic-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    dir = tmpl;
    ident = testIdentity(seed);
  }
  ~Device() {
    if (eng) eng->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void start(const TransportRig& t, const std::vector<Device*>& all, Sink* sink) {
    Options o;
    o.DataDir = dir;
    o.Identity = ident;
    o.Config = std::make_shared<Config>();
    o.Config->deviceID = ident->id;
    o.Config->name = name;
    o.Config->account = Account{"bench-account", "email", "", false};
    o.LANPort = o.BeaconPort = o.UDPPort = -1;
    o.OnUpdate = [c = changes] { c->note(); };
    if (sink) o.seams.serveSync = [sink](Engine&, session& s) { sink->take(s); };
    t.configure(o);
    eng = NewEngine(o);
    if (auto r = eng->Start(); !r) die("start: " + r.error().text());
    std::vector<qmr::Device> list;
    for (auto* d : all) {
      qmr::Device rec;
      rec.ID = d->ident->id;
      rec.Name = d->name;
      rec.Pub = PubText(d->ident->pub);
      list.push_back(rec);
    }
    eng->SetDevices(list);
  }
  std::string name, dir;
  std::shared_ptr<const Identity> ident;
  std::shared_ptr<Engine> eng;
  std::shared_ptr<Changes> changes = std::make_shared<Changes>();
};

struct Figures {
  double mbps = 0;
  double medianMs = 0, p95Ms = 0;
};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Closes the link between `a` and `b` and waits until neither engine holds it any more, so
// that the next dial meets no old link (which addLink would ping first).
void unlink(Device& a, Device& b) {
  if (auto li = a.eng->link(b.ident->id)) (void)li->close();
  a.changes->await([&] { return !a.eng->link(b.ident->id); }, "the dialler to drop the link");
  b.changes->await([&] { return !b.eng->link(a.ident->id); }, "the acceptor to drop the link");
}

// Dials from `a` to `b` and waits until `b` has registered the same link too.
Steady::duration setUp(const TransportRig& t, Device& a, Device& b) {
  auto stop = Context::root();
  auto t0 = Steady::now();
  if (auto r = t.dial(*a.eng, *b.eng, stop); !r) die(t.name + " dial: " + r.error().text());
  auto took = Steady::now() - t0;
  auto ours = a.eng->link(b.ident->id);
  if (!ours) die(t.name + " dial: no link registered");
  b.changes->await(
      [&] {
        auto theirs = b.eng->link(a.ident->id);
        return theirs && theirs->id() == ours->id();
      },
      "the acceptor to register the link");
  return took;
}

// Sends kBytes on one "sync" stream of a's link to b; MB/s until b has read it all.
double send(Device& a, Device& b, Sink& sink) {
  auto li = a.eng->link(b.ident->id);
  if (!li) die("no link to send on");
  auto ctx = Context::withTimeout(Context::root(), std::chrono::seconds(15));
  auto stream = li->open(*ctx);
  if (!stream) die("open: " + stream.error().text());
  session s(*stream, b.ident->id);
  Msg open;
  open.T = "open";
  open.Kind = "sync";
  if (auto r = s.send(open); !r) die("open message: " + r.error().text());
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  auto t0 = Steady::now();
  for (size_t sent = 0; sent < kBytes; sent += kChunk) {
    if (auto r = (*stream)->write(chunk); !r) die("sending: " + r.error().text());
  }
  sink.await(1);
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  (*stream)->close();
  return double(kBytes) / 1e6 / secs;
}

Figures measure(const TransportRig& t) {
  Sink sink;
  Device a(1, "Alpha"), b(2, "Beta");
  std::vector<Device*> all{&a, &b};
  a.start(t, all, nullptr);
  b.start(t, all, &sink);

  std::vector<Steady::duration> times;
  for (int i = 0; i < kSetUps; i++) {
    times.push_back(setUp(t, a, b));
    unlink(a, b);
  }
  std::sort(times.begin(), times.end());
  Figures f;
  f.medianMs = ms(times[times.size() / 2]);
  f.p95Ms = ms(times[(times.size() * 95 + 99) / 100 - 1]);

  setUp(t, a, b);
  syscount::counting = t.countDatagrams;
  f.mbps = send(a, b, sink);
  syscount::counting = false;
  return f;
}

// LAN links: the acceptor listens on 127.0.0.1 (ephemeral port, no beacons); the dialler
// has no ports and dials with dialTCP.
TransportRig tcpRig() {
  TransportRig t;
  t.name = "TCP";
  t.configure = [](Options& o) {
    o.LANPort = 1;  // replaced by the test options' ephemeral port
    LanTestOptions lan;
    lan.tcpPort = 0;
    lan.beaconPort = 0;
    lan.listenHost = "127.0.0.1";
    lan.beaconTargets = [] { return std::vector<std::string>{}; };
    o.seams.startLAN = startLANForTest(lan);
  };
  t.dial = [](Engine& from, Engine& to, const std::shared_ptr<Context>& stop) {
    auto addr = "127.0.0.1:" + std::to_string(to.lan()->port());
    return dialTCP(from.shared_from_this(), addr, to.ID(), std::chrono::seconds(10), stop);
  };
  return t;
}

// QUIC links: both engines bind the shared UDP socket on 127.0.0.1 (ephemeral port); the
// dialler dials with dialQUIC.
TransportRig quicRig() {
  TransportRig t;
  t.name = "QUIC";
  t.countDatagrams = true;
  t.configure = [](Options& o) {
    o.UDPPort = 1;  // replaced by the test options' ephemeral port
    UdpTestOptions udp;
    udp.port = 0;
    udp.bindHost = "127.0.0.1";
    // Nothing leaves loopback: no STUN server, no real DNS, no interface but loopback to offer.
    udp.resolver = std::make_shared<FakeResolver>();
    udp.interfaces = [] { return std::vector<IfAddr>{}; };
    o.STUNServers.emplace();
    o.seams.startUDP = startUDPForTest(udp);
  };
  t.dial = [](Engine& from, Engine& to, const std::shared_ptr<Context>& stop) -> Result<> {
    auto paths = std::dynamic_pointer_cast<UdpPaths>(from.udp());
    if (!paths || !to.udp()) return fail(Code::Internal, "the UDP transport did not start");
    return paths->dialQUIC("127.0.0.1:" + std::to_string(to.udp()->port()), to.ID(), stop);
  };
  return t;
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

void print(const std::string& name, const Figures& f) {
  fmt::print(
      "{:<5} 1 GiB on one stream: {:8.1f} MB/s   set-up: median {:6.2f} ms, p95 {:6.2f} ms\n", name,
      f.mbps, f.medianMs, f.p95Ms);
}

int run(std::string_view only) {
  setLogNone();
  fmt::print("quic_bench: two engines over loopback, {} set-ups and 1 GiB per transport\n",
             kSetUps);
  std::optional<Figures> tcp, quic;
  if (only.empty() || only == "tcp") {
    tcp = measure(tcpRig());
    print("TCP", *tcp);
  }
  if (only.empty() || only == "quic") {
    quic = measure(quicRig());
    print("QUIC", *quic);
    auto per = [](uint64_t datagrams, uint64_t calls) {
      return calls ? double(datagrams) / double(calls) : 0.0;
    };
    fmt::print(
        "      datagrams per system call during the bulk: sending {:.2f} ({} in {} calls), "
        "receiving {:.2f} ({} in {} calls)\n",
        per(syscount::sent, syscount::sendCalls), syscount::sent.load(), syscount::sendCalls.load(),
        per(syscount::received, syscount::recvCalls), syscount::received.load(),
        syscount::recvCalls.load());
  }
  if (tcp && quic) {
    double throughput = quic->mbps / tcp->mbps;
    double setUp = quic->medianMs / tcp->medianMs;
    fmt::print("throughput QUIC/TCP {:.2f} (target >= {:.2f}): {}\n", throughput, kThroughputTarget,
               verdict(throughput >= kThroughputTarget));
    fmt::print("set-up median QUIC/TCP {:.2f}, p95 {:.2f} (target <= {:.1f}): {}\n", setUp,
               quic->p95Ms / tcp->p95Ms, kSetUpTarget, verdict(setUp <= kSetUpTarget));
  }
  return 0;
}

}  // namespace
}  // namespace qmr

// Usage: quic_bench [tcp|quic]: both transports, or only the one named.
int main(int argc, char** argv) { return qmr::run(argc > 1 ? argv[1] : ""); }
