// qmr-ttl-send: sends one UDP datagram with a chosen TTL, for the network lab's tests of how
// far such a datagram gets (the core's priming probes leave with TTL 3).
//
// Usage: qmr-ttl-send IP:PORT TTL
// Exit status 0 when it was sent, 1 when it could not be, 64 on a usage error.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/fd.h"
#include "core/base/sock_addr.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qmr-ttl-send IP:PORT TTL\n");
    return 64;
  }
  auto to = qmr::parseSockAddr(argv[1]);
  int ttl = std::atoi(argv[2]);
  if (!to || to->get()->sa_family != AF_INET || ttl < 1 || ttl > 255) {
    std::fprintf(stderr, "usage: qmr-ttl-send IP:PORT TTL (an IPv4 address, TTL 1 to 255)\n");
    return 64;
  }
  qmr::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock || ::setsockopt(sock.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    std::perror("qmr-ttl-send: socket");
    return 1;
  }
  const char probe[] = "ttl";
  if (::sendto(sock.get(), probe, sizeof probe - 1, 0, to->get(), to->len) < 0) {
    std::perror("qmr-ttl-send: sendto");
    return 1;
  }
  return 0;
}
