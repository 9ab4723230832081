/*
 * Builds two linked test devices by running secureMux on both ends of one byte stream. The two
 * functions that make their own stream, in process or over TCP, hand it to linkPairOver. That
 * fills in the unset options, runs both handshakes and returns either both links or an error.
 */
#include "tests/support/link_pair.h"

#include <array>
#include <future>

#include "core/link/secure_mux.h"
#include "tests/support/conn_pair.h"
#include "tests/support/tcp_pair.h"

namespace qmr {

std::shared_ptr<const Identity> testIdentity(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  auto id = IdentityFromSeed(seed);
  if (!id) return nullptr;
  return *id;
}

TrustFunc trustEveryone() {
  return [](const std::string&, const PubKey&) { return true; };
}

Result<LinkPair> linkPairOver(std::shared_ptr<Conn> dial, std::shared_ptr<Conn> accept,
                              const LinkPairOptions& o) {
  auto side = [&](const std::shared_ptr<Conn>& conn, bool initiator) {
    auto me = initiator ? o.dialler : o.acceptor;
    if (!me) me = testIdentity(initiator ? 1 : 2);
    auto trust = initiator ? o.diallerTrust : o.acceptorTrust;
    if (!trust) trust = trustEveryone();
    Path path = o.path ? *o.path : pathFor("tcp", conn->remoteAddr());
    return secureMux(me, trust, conn, initiator, initiator ? o.expected : "", path, o.settings);
  };
  // Each handshake waits for the other side's messages, so running them one after the other on
  // this thread would block for good.
  auto accepting = std::async(std::launch::async, [&] { return side(accept, false); });
  auto dialled = side(dial, true);
  // Joined before any return, because the task uses `side` and `accept` by reference.
  auto accepted = accepting.get();
  if (!dialled || !accepted) {
    if (dialled) (void)(*dialled)->close();
    if (accepted) (void)(*accepted)->close();
    return dialled ? accepted.error() : dialled.error();
  }
  return LinkPair{std::move(*dialled), std::move(*accepted)};
}

Result<LinkPair> linkPair(const LinkPairOptions& o) {
  auto [a, b] = connPair(o.clock ? *o.clock : realClock());
  return linkPairOver(a, b, o);
}

Result<LinkPair> tcpLinkPair(const LinkPairOptions& o) {
  auto conns = tcpConnPair();
  if (!conns) return conns.error();
  return linkPairOver(conns->first, conns->second, o);
}

}  // namespace qmr
