// qmr-stun-ask: asks STUN servers, from one UDP socket, how they see it, the way the core
// does (its resolver, request and reply parsing, NAT classification). For the network lab,
// where it runs inside a host's namespace.
//
// Usage: qmr-stun-ask SERVER...   (SERVER: "host:port"; names go through the system resolver)
// Prints, one line each:
//   server <as given> <resolved address or -> <mapped address or ->
//   local <the socket's port>
//   nat <the classification as JSON>
// Exit status 0, or 1 when the socket cannot be made.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/fd.h"
#include "core/net/nat_info.h"
#include "core/net/resolver.h"
#include "core/net/stun_message.h"

namespace qmr {
namespace {

constexpr int kTries = 3;
constexpr int kTryMillis = 400;

// Up to three requests to `server`, 400 ms apart, until a reply with the request's
// transaction ID parses.
std::optional<SockAddr> query(int sock, const SockAddr& server) {
  auto req = stunRequest();
  uint8_t buf[1500];
  for (int t = 0; t < kTries; t++) {
    ::sendto(sock, req.bytes.data(), req.bytes.size(), 0, server.get(), server.len);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTryMillis);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n < 0) continue;
      std::span<const uint8_t> got(buf, size_t(n));
      if (stunTransaction(got) != req.id) continue;
      if (auto addr = parseSTUNResponse(got)) return *addr;
    }
  }
  return std::nullopt;
}

int run(int argc, char** argv) {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::perror("qmr-stun-ask: socket");
    return 1;
  }
  sockaddr_storage me{};
  socklen_t len = sizeof me;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&me), &len);
  uint16_t port = sockAddrFrom(reinterpret_cast<sockaddr*>(&me), len).port();

  auto dns = systemResolver();
  auto stop = Context::root();
  std::vector<res> answers;
  for (int i = 1; i < argc; i++) {
    auto server = resolveUDP(*dns, stop, argv[i], false);
    std::optional<SockAddr> mapped;
    if (server) mapped = query(sock.get(), *server);
    if (mapped) answers.push_back({i - 1, *mapped});
    std::printf("server %s %s %s\n", argv[i], server ? server->str().c_str() : "-",
                mapped ? mapped->str().c_str() : "-");
  }
  natInfo n = classifyNAT(answers, localIPs(), port, realClock().now());
  std::printf("local %u\nnat %s\n", unsigned(port), dumpJson(ordered_json(n)).c_str());
  return 0;
}

}  // namespace
}  // namespace qmr

int main(int argc, char** argv) {
  int rc = qmr::run(argc, argv);
  // Ends without the exit handlers: a look-up's worker thread (detached, since getaddrinfo
  // cannot be cancelled) may still be finishing, and the sanitizer builds' leak check at exit
  // would count what that thread holds as lost and abort, losing the printed lines with it.
  std::fflush(stdout);
  std::_Exit(rc);
}
