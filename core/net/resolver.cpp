/*
 * Turns "host:port" texts into socket addresses, with name look-ups that the caller can stop
 * waiting for. resolveUDP splits the text, takes a literal IP as it is and passes any other host
 * to the Resolver it was given, keeping the first address. SystemResolver::lookup starts a
 * detached worker, and the two meet in a Slot: the worker stores the answer there, while the end
 * of a time-limited scope marks it as given up. Either event wakes the waiter.
 */
#include "core/net/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <thread>

#include "core/base/mutex.h"

namespace qmr {
namespace {

// One freeaddrinfo call on the head releases the whole linked list, so the owning pointer must
// hold the head and never a later entry.
struct FreeAddrInfo {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// What a look-up's worker and its waiter share; the worker keeps it alive after the waiter
// gave up.
struct Slot {
  Mutex mu{"leaf"};
  CondVar cv;
  std::optional<Result<std::vector<IP>>> answer QMR_GUARDED_BY(mu);
  bool givenUp QMR_GUARDED_BY(mu) = false;  // the waiter's scope is done
};

Result<std::vector<IP>> getAddrInfo(const std::string& host, bool v6) {
  addrinfo hints{};
  hints.ai_family = v6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  if (rc != 0) return fail(Code::NotFound, "lookup " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, FreeAddrInfo> list(raw);
  std::vector<IP> out;
  for (addrinfo* a = raw; a != nullptr; a = a->ai_next) {
    IP ip;
    if (a->ai_family == AF_INET && !v6) {
      ip.v4 = true;
      // The address is already in network byte order, so its bytes are copied as they lie, first
      // octet first.
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6 && v6) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  return out;
}

class SystemResolver : public Resolver {
 public:
  Result<std::vector<IP>> lookup(const std::string& host, bool v6, Duration limit,
                                 const std::shared_ptr<Context>& stop) override {
    auto slot = std::make_shared<Slot>();
    // Detached on purpose: nothing can end getaddrinfo early, and the waiter must not wait
    // for it. The worker holds its own copy of the name and the slot.
    std::thread([slot, host, v6] {
      auto answer = getAddrInfo(host, v6);
      Lock l(slot->mu);
      slot->answer = std::move(answer);
      slot->cv.notifyAll();
    }).detach();

    auto scope = Context::withTimeout(stop, limit);
    // The scope's own lock is a leaf too: it is never asked while slot->mu is held.
    auto sub = scope->onDone([slot] {
      Lock l(slot->mu);
      slot->givenUp = true;
      slot->cv.notifyAll();
    });
    {
      // Both fields are set under this mutex, so an event that comes before the wait is seen by
      // the loop's test and not lost. If both are set, the answer wins over the timeout or
      // cancellation.
      Lock l(slot->mu);
      while (!slot->answer && !slot->givenUp) slot->cv.wait(l);
      if (slot->answer) return std::move(*slot->answer);
    }
    // Reached only with givenUp set, so the scope has ended and has an error to return. The block
    // above has released slot->mu by now.
    return *scope->err();
  }
};

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

std::optional<HostPort> split(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // For "[2001:db8::1]:3478" the bracket closes at index 12, so the host is the 11 characters
    // from index 1 and the port starts at index 14.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split is at the last colon, so "a:b:3478" leaves "a:b" as host and is refused here. An
    // IPv6 literal therefore needs its brackets.
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  HostPort out{std::string(host), 0};
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The number must use up the whole port text: "34x" stops early, "http" does not parse and
  // "70000" is out of range, so each leaves the port at 0.
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size() && n <= 65535) {
    out.port = uint16_t(n);
  }
  return out;
}

}  // namespace

std::unique_ptr<Resolver> systemResolver() { return std::make_unique<SystemResolver>(); }

SockAddr sockAddrOf(const IP& ip, uint16_t port) {
  SockAddr out;
  if (ip.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

std::optional<SockAddr> resolveUDP(Resolver& resolver, const std::shared_ptr<Context>& stop,
                                   std::string_view hostPort, bool v6) {
  auto hp = split(hostPort);
  if (!hp) return std::nullopt;
  if (auto ip = IP::parse(hp->host)) {
    // True on a mismatch: an IPv4 address with v6 asked for (true == true), or an IPv6 one without
    // (false == false).
    if (ip->unmapped().v4 == v6) return std::nullopt;
    return sockAddrOf(*ip, hp->port);
  }
  auto answers = resolver.lookup(hp->host, v6, kResolveLimit, stop);
  if (!answers || answers->empty()) return std::nullopt;
  return sockAddrOf(answers->front(), hp->port);
}

}  // namespace qmr
