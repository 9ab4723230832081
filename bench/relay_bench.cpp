// relay_bench: what relaying through a third device costs. Three engines in this process (no
// ports), linked by hand over loopback TCP: Alpha–Beta and Beta–Charlie. Alpha dials Charlie
// through Beta (dialViaRelay; Beta splices, Charlie accepts), then sends 1 GiB on one stream of
// that relayed link; then a direct Alpha–Charlie link over loopback TCP replaces it and the same
// 1 GiB goes over one of its streams. One run; prints MB/s of both, their ratio and whether the
// ratio meets the target (the relayed bytes are encrypted twice: end to end and per hop).
// Build it with -DQMR_LOCK_CHECK=OFF for figures without the lock-order checker.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/log.h"
#include "core/link/session.h"
#include "core/net/relay.h"
#include "core/sync/engine.h"
#include "tests/support/link_pair.h"

namespace qmr {
namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kBytes = size_t(1) << 30;
constexpr size_t kChunk = 1 << 20;  // one write call
constexpr double kTarget = 0.4;     // relayed throughput / direct throughput

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::exit(1);
}

// Counts what arrives on Charlie's "sync" streams and tells the sender when all of it came.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  size_t done = 0;  // streams read to kBytes

  void take(session& s) {
    std::vector<uint8_t> buf(kChunk);
    size_t got = 0;
    while (got < kBytes) {
      auto n = s.r().read(buf);
      if (!n) die("receiving: " + n.error().text());
      got += *n;
    }
    std::lock_guard g(m);
    done++;
    cv.notify_all();
  }
  void await(size_t n) {
    std::unique_lock g(m);
    cv.wait(g, [&] { return done >= n; });
  }
};

struct Device {
  Device(uint8_t seed, std::string name) : name(std::move(name)) {
    char tmpl[] = "/tmp/qmr-relay-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    dir = tmpl;
    ident = testIdentity(seed);
  }
  ~Device() {
    if (eng) eng->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void start(const std::vector<Device*>& all, Sink* sink) {
    Options o;
    o.DataDir = dir;
    o.Identity = ident;
    o.Config = std::make_shared<Config>();
    o.Config->deviceID = ident->id;
    o.Config->name = name;
    o.LANPort = o.BeaconPort = o.UDPPort = -1;
    o.seams.serveRelay = serveRelay;
    o.seams.acceptRelayed = acceptRelayed;
    if (sink) o.seams.serveSync = [sink](Engine&, session& s) { sink->take(s); };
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
};

// Links two started engines over loopback TCP, as a LAN link would.
void join(Device& x, Device& y) {
  LinkPairOptions o;
  o.dialler = x.ident;
  o.acceptor = y.ident;
  o.expected = y.ident->id;
  auto pair = tcpLinkPair(o);
  if (!pair) die("link: " + pair.error().text());
  x.eng->addLink(pair->dialler);
  y.eng->addLink(pair->acceptor);
}

// Sends kBytes on one "sync" stream of Alpha's link to Charlie; MB/s until Charlie has it all.
double send(Device& from, const std::string& to, Sink& sink, size_t round) {
  auto li = from.eng->link(to);
  if (!li) die("no link to send on");
  auto ctx = Context::withTimeout(Context::root(), std::chrono::seconds(15));
  auto stream = li->open(*ctx);
  if (!stream) die("open: " + stream.error().text());
  session s(*stream, to);
  Msg open;
  open.T = "open";
  open.Kind = "sync";
  if (auto r = s.send(open); !r) die("open message: " + r.error().text());
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  auto t0 = Steady::now();
  for (size_t sent = 0; sent < kBytes; sent += kChunk) {
    if (auto r = (*stream)->write(chunk); !r) die("sending: " + r.error().text());
  }
  sink.await(round);
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  (*stream)->close();
  return double(kBytes) / 1e6 / secs;
}

int run() {
  setLogNone();
  Sink sink;
  Device a(1, "Alpha"), b(2, "Beta"), c(3, "Charlie");
  std::vector<Device*> all{&a, &b, &c};
  a.start(all, nullptr);
  b.start(all, nullptr);
  c.start(all, &sink);
  join(a, b);
  join(b, c);
  if (auto r = dialViaRelay(a.eng, a.eng->link(b.ident->id), c.ident->id); !r) {
    die("relay: " + r.error().text());
  }
  const double relayed = send(a, c.ident->id, sink, 1);
  join(a, c);  // the direct link replaces the relayed one
  if (a.eng->link(c.ident->id)->path().Kind == "relay") die("the direct link was not kept");
  const double direct = send(a, c.ident->id, sink, 2);
  const double ratio = relayed / direct;
  std::printf("relay_bench: 1 GiB on one stream\n");
  std::printf("  through a relay: %.1f MB/s\n", relayed);
  std::printf("  direct:          %.1f MB/s\n", direct);
  std::printf("  ratio %.2f (target >= %.1f): %s\n", ratio, kTarget,
              ratio >= kTarget ? "met" : "missed");
  return 0;
}

}  // namespace
}  // namespace qmr

int main() { return qmr::run(); }
