// qmr-port-map-ask: the core's port mapper run from inside a lab host, as the UDP transport runs
// it: the default gateway from the kernel's routing table, PCP, NAT-PMP, then UPnP found by SSDP,
// for a UDP socket of its own (no LAN port). For the network lab, where it runs inside a host's
// namespace.
//
// Usage: qmr-port-map-ask [--igd] [--public4 ADDRESS]
//   --igd      first lists the gateways SSDP discovery finds, as the mapper's UPnP step finds them
//   --public4  the public IPv4 address the transport would report from STUN (default none, which
//              skips the mapper's comparison of the two)
// Prints, one line each, standard output line-buffered and the core's log lines among them:
//   gateway <the gateway's PCP/NAT-PMP address, or ->
//   igd <control URL> <service type>              (with --igd, one per connection service)
//   port <the UDP socket's port>
//   status <the mapper's status>
//   udp <the forward's outside address, or ->
//   ready
// then "datagram <text> from <address>" for each datagram the socket receives, until a line or
// the end of standard input; then it closes the mapper, which removes the forward at the router
// and waits for that, and prints "closed".
// Exit status 0; 1 when the socket cannot be made; 2 for a bad argument.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/fd.h"
#include "core/base/log.h"
#include "core/base/sock_addr.h"
#include "core/portmap/gateway.h"
#include "core/portmap/port_mapper.h"
#include "core/portmap/upnp.h"

namespace qmr {
namespace {

// Stands in for the UDP transport: its socket's port, no LAN listener, a fixed STUN answer.
class StubHost final : public PortMapHost {
 public:
  StubHost(int port, std::string public4) : port(port), pub(std::move(public4)) {}
  int udpPort() const override { return port; }
  int tcpPort() const override { return 0; }
  std::string public4(const std::shared_ptr<Context>&) override { return pub; }

 private:
  const int port;
  const std::string pub;
};

// Prints the datagrams `sock` receives until standard input has a line or ends.
void hold(int sock) {
  std::string typed;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {sock, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) {
      char c;
      ssize_t n = ::read(0, &c, 1);
      if (n <= 0 || c == '\n') return;
    }
    if (fds[1].revents & POLLIN) {
      char buf[1500];
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) continue;
      std::string text(buf, size_t(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      std::printf("datagram %s from %s\n", text.c_str(),
                  sockAddrFrom(reinterpret_cast<sockaddr*>(&ss), len).str().c_str());
    }
  }
}

int run(int argc, char** argv) {
  bool igd = false;
  std::string public4;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--igd") == 0) {
      igd = true;
    } else if (std::strcmp(argv[i], "--public4") == 0 && i + 1 < argc) {
      public4 = argv[++i];
    } else {
      std::fprintf(stderr, "usage: qmr-port-map-ask [--igd] [--public4 ADDRESS]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The log's single writes land between whole printed lines.
  setLogFile(Fd(::dup(1)));

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::perror("qmr-port-map-ask: socket");
    return 1;
  }
  sockaddr_storage me{};
  socklen_t len = sizeof me;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&me), &len);
  uint16_t port = sockAddrFrom(reinterpret_cast<sockaddr*>(&me), len).port();

  auto gw = defaultGateway();
  std::printf("gateway %s\n", gw ? gw->str().c_str() : "-");
  Clock& clock = realClock();
  auto ctx = Context::withCancel(Context::root(clock));
  if (igd) {
    for (const auto& c : findIGD(ctx, clock, "")) {
      std::printf("igd %s %s\n", c->controlURL().c_str(), c->serviceType().c_str());
    }
  }
  std::printf("port %u\n", unsigned(port));

  auto host = std::make_shared<StubHost>(port, public4);
  portMapper::Options options;
  options.mappers = portMapper::standardMappers(clock);
  auto mapper = portMapper::make(host, clock, std::move(options));
  mapper->refresh(ctx);
  std::string ext = mapper->external(MapProto::Udp);
  std::printf("status %s\nudp %s\nready\n", mapper->Status().c_str(),
              ext.empty() ? "-" : ext.c_str());

  hold(sock.get());
  ctx->cancel();
  mapper->close();
  std::printf("closed\n");
  return 0;
}

}  // namespace
}  // namespace qmr

int main(int argc, char** argv) { return qmr::run(argc, argv); }
