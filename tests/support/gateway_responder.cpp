/*
 * Answers port-mapping requests on one UDP socket, from a single thread that also times the
 * forwards it has granted. Each round of serve() ends overdue forwards, passes queued events to
 * the hook, sleeps in poll until a datagram, a stop or the next expiry, then turns one request
 * into one reply. The answer functions log the request and its faults under the mutex and only
 * queue forward events, because the hook has to run after the mutex is released. Knobs, logs and
 * the table of live forwards are shared with the callers' threads under that same mutex.
 */
#include "tests/support/gateway_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qmr {
namespace {

// Network byte order, read byte by byte so that alignment does not matter: 0x9c 0x40 gives 40000.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// `addr` with its port replaced by `port`.
SockAddr withPort(SockAddr addr, uint16_t port) {
  if (addr.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(addr.get())->sin_port = htons(port);
  } else if (addr.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(addr.get())->sin6_port = htons(port);
  }
  return addr;
}

}  // namespace

Result<std::unique_ptr<GatewayResponder>> GatewayResponder::start() {
  auto loopback = parseSockAddr("127.0.0.1:0");
  if (!loopback) return loopback.error();
  return start(*loopback, {});
}

Result<std::unique_ptr<GatewayResponder>> GatewayResponder::start(const SockAddr& at,
                                                                  ForwardHook hook) {
  Fd sock(::socket(at.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return sysError("socket");
  if (::bind(sock.get(), at.get(), at.len) != 0) return sysError("bind " + at.str());
  // With port 0 in `at` the kernel picks the port, so the bound address is read back for addr().
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return sysError("eventfd");
  auto r = std::make_unique<GatewayResponder>(Private{}, std::move(sock), std::move(wake),
                                              sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len));
  r->hook = std::move(hook);
  // The raw pointer stays good when the unique_ptr is returned, since the object itself does not
  // move, and the destructor joins the thread before the fields go.
  r->thread = std::thread([p = r.get()] { p->serve(); });
  return r;
}

GatewayResponder::GatewayResponder(Private, Fd sock, Fd wake, SockAddr bound)
    : sock(std::move(sock)), wake(std::move(wake)), bound(bound) {}

GatewayResponder::~GatewayResponder() {
  // Makes the eventfd readable, which ends poll even when it waits without a limit. serve() never
  // reads it back, so the stop cannot be lost.
  uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
  if (thread.joinable()) thread.join();
}

void GatewayResponder::setKnobs(Knobs k) {
  std::lock_guard l(m);
  knobs = std::move(k);
}

std::vector<GatewayResponder::Request> GatewayResponder::requests() const {
  std::lock_guard l(m);
  return asked;
}

std::vector<std::string> GatewayResponder::faults() const {
  std::lock_guard l(m);
  return wrong;
}

std::vector<std::string> GatewayResponder::forwards() const {
  std::lock_guard l(m);
  std::vector<std::string> out;
  for (const auto& [key, f] : live) out.push_back(key.first + " " + std::to_string(key.second));
  return out;
}

void GatewayResponder::grant(const std::pair<std::string, uint16_t>& key, Forward f,
                             uint32_t lifetime) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  // try_emplace leaves an existing entry alone: a renewal moves only the end time, keeps the
  // client and port first recorded, and queues no event.
  auto [at, fresh] = live.try_emplace(key, Live{f, until});
  at->second.until = until;
  if (fresh) events.emplace_back(std::move(f), true);
}

void GatewayResponder::end(const std::pair<std::string, uint16_t>& key) {
  auto at = live.find(key);
  if (at == live.end()) return;
  events.emplace_back(at->second.f, false);
  live.erase(at);
}

int GatewayResponder::expire() {
  std::lock_guard l(m);
  auto now = std::chrono::steady_clock::now();
  // Stays -1 when no forward is live, which poll takes as no time limit.
  int wait = -1;
  for (auto at = live.begin(); at != live.end();) {
    if (at->second.until <= now) {
      events.emplace_back(at->second.f, false);
      at = live.erase(at);
      continue;
    }
    // Rounded up so that poll does not wake just before the end: 1.2 ms left waits 2 ms, where
    // rounding down would finish in a busy loop of zero waits.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(at->second.until - now).count();
    if (wait < 0 || ms < wait) wait = int(ms);
    ++at;
  }
  return wait;
}

void GatewayResponder::tell() {
  std::vector<std::pair<Forward, bool>> now;
  {
    std::lock_guard l(m);
    // Swapped out under the lock and used after it. This comes before the check for a hook, so the
    // queue is emptied even when there is none.
    now.swap(events);
  }
  if (!hook) return;
  for (const auto& [f, up] : now) hook(f, up);
}

void GatewayResponder::serve() {
  for (;;) {
    int wait = expire();
    tell();
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, wait);
    // On a timeout or an interrupted wait, go round again so that expire() can end what is due.
    if (ready <= 0) continue;
    if (fds[1].revents) return;
    // Far more than the 60 bytes of the longest valid request, so an overlong one still shows a
    // wrong size after truncation.
    std::vector<uint8_t> buf(2048);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n =
        ::recvfrom(sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) continue;
    buf.resize(size_t(n));
    SockAddr from = sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len);
    auto reply = answer(buf, from);
    tell();
    // Empty stands for silence: a request too malformed to answer, or a protocol switched off.
    if (!reply.empty()) {
      (void)::sendto(sock.get(), reply.data(), reply.size(), 0, from.get(), from.len);
    }
  }
}

std::vector<uint8_t> GatewayResponder::answer(const std::vector<uint8_t>& req,
                                              const SockAddr& from) {
  // UDP allows empty datagrams, which have no version byte to look at.
  if (req.empty()) return {};
  if (req[0] == 2) return answerPcp(req, from);
  if (req[0] == 0) return answerNatPmp(req, from);
  // Locked only here because both functions above lock m themselves, and it is not recursive.
  std::lock_guard l(m);
  wrong.push_back("unknown version " + std::to_string(req[0]));
  return {};
}

std::vector<uint8_t> GatewayResponder::answerPcp(const std::vector<uint8_t>& req,
                                                 const SockAddr& from) {
  std::lock_guard l(m);
  // A MAP request is a 24-byte header and 36 bytes of opcode data. This check keeps every fixed
  // offset below in range.
  if (req.size() != 60) {
    wrong.push_back("pcp: size " + std::to_string(req.size()));
    return {};
  }
  // Faults from here on are recorded but do not stop the answer, so one request can add several.
  auto fault = [&](const std::string& what) { wrong.push_back("pcp: " + what); };
  if (req[1] != 1) fault("opcode byte " + std::to_string(req[1]));
  for (int i : {2, 3, 37, 38, 39}) {
    if (req[i] != 0) fault("reserved byte " + std::to_string(i) + " is " + std::to_string(req[i]));
  }
  uint8_t client[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::memcpy(client + 12, &reinterpret_cast<const sockaddr_in*>(from.get())->sin_addr, 4);
  if (std::memcmp(req.data() + 8, client, 16) != 0) fault("client address is not the sender's");
  if (req[36] != 6 && req[36] != 17) fault("protocol " + std::to_string(req[36]));
  const uint8_t anyMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  if (std::memcmp(req.data() + 44, anyMapped, 16) != 0) fault("suggested address");

  Request r{"pcp",
            get32(req.data() + 4),
            {},
            req[36] == 6 ? "tcp" : "udp",
            get16(req.data() + 40),
            get16(req.data() + 42)};
  std::memcpy(r.nonce.data(), req.data() + 24, 12);
  asked.push_back(r);
  // Checked after the request is logged, so a test can count the tries that got no answer.
  if (!knobs.pcp) return {};

  std::vector<uint8_t> out(60, 0);
  out[0] = knobs.pcpVersion;
  // The response bit 0x80 with the MAP opcode 1.
  out[1] = 0x81;
  out[3] = knobs.pcpResult;
  // With maxLifetime 120, a request for 7200 is granted 120; a removal's 0 stays 0.
  uint32_t granted = knobs.maxLifetime ? std::min(r.lifetime, knobs.maxLifetime) : r.lifetime;
  put32(out.data() + 4, granted);
  std::memcpy(out.data() + 24, r.nonce.data(), 12);
  if (knobs.wrongNonce) out[24] ^= 0xff;
  out[36] = req[36];
  put16(out.data() + 40, r.intPort);
  uint16_t ext = knobs.extPort ? knobs.extPort : r.suggestedPort;
  put16(out.data() + 42, ext);
  out[54] = out[55] = 0xff;
  in_addr ip{};
  inet_pton(AF_INET, knobs.external.c_str(), &ip);
  std::memcpy(out.data() + 56, &ip, 4);
  // Only a reply that reports success with the right nonce and version changes the table. One
  // resized by pcpReplySize still does.
  if (knobs.pcpResult == 0 && !knobs.wrongNonce && knobs.pcpVersion == 2) {
    if (r.lifetime > 0) {
      grant({r.proto, ext}, {"pcp", r.proto, withPort(from, r.intPort), ext}, granted);
    } else {
      // Lifetime 0 removes. The entry is found by the suggested port, so the request must name the
      // external port that was granted.
      end({r.proto, r.suggestedPort});
    }
  }
  if (knobs.pcpReplySize) out.resize(knobs.pcpReplySize);
  return out;
}

std::vector<uint8_t> GatewayResponder::answerNatPmp(const std::vector<uint8_t>& req,
                                                    const SockAddr& from) {
  std::lock_guard l(m);
  if (req.size() < 2) return {};
  in_addr ip{};
  inet_pton(AF_INET, knobs.external.c_str(), &ip);
  if (req[1] == 0) {
    if (req.size() != 2)
      wrong.push_back("natpmp: address request size " + std::to_string(req.size()));
    Request r;
    r.kind = "natpmp-addr";
    asked.push_back(r);
    if (!knobs.natpmp) return {};
    std::vector<uint8_t> out(12, 0);
    out[1] = 128;
    put16(out.data() + 2, knobs.natpmpAddrResult);
    std::memcpy(out.data() + 8, &ip, 4);
    if (knobs.natpmpAddrSize) out.resize(knobs.natpmpAddrSize);
    return out;
  }
  if (req.size() != 12) {
    wrong.push_back("natpmp: map request size " + std::to_string(req.size()));
    return {};
  }
  if (req[1] != 1 && req[1] != 2) wrong.push_back("natpmp: opcode " + std::to_string(req[1]));
  if (req[2] != 0 || req[3] != 0) wrong.push_back("natpmp: reserved bytes");
  Request r{"natpmp-map",          get32(req.data() + 8), {}, req[1] == 1 ? "udp" : "tcp",
            get16(req.data() + 4), get16(req.data() + 6)};
  asked.push_back(r);
  if (!knobs.natpmp) return {};
  std::vector<uint8_t> out(16, 0);
  // 3 minus the opcode swaps 1 and 2: a UDP request (1) is then answered with 130, TCP's reply,
  // instead of 129.
  out[1] = uint8_t(128 + (knobs.natpmpWrongOpcode ? 3 - req[1] : req[1]));
  put16(out.data() + 2, knobs.natpmpMapResult);
  put16(out.data() + 8, r.intPort);
  // A removal is answered with external port 0, whatever the knobs say.
  uint16_t ext = r.lifetime == 0 ? 0 : (knobs.extPort ? knobs.extPort : r.suggestedPort);
  put16(out.data() + 10, ext);
  uint32_t granted = knobs.maxLifetime ? std::min(r.lifetime, knobs.maxLifetime) : r.lifetime;
  put32(out.data() + 12, granted);
  if (knobs.natpmpMapResult == 0) {
    if (r.lifetime > 0) {
      grant({r.proto, r.intPort}, {"natpmp", r.proto, withPort(from, r.intPort), ext}, granted);
    } else {
      end({r.proto, r.intPort});
    }
  }
  if (knobs.natpmpMapSize) out.resize(knobs.natpmpMapSize);
  return out;
}

}  // namespace qmr
