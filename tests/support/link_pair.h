// link_pair.h: two ends of one real link for tests: secureMux on both sides of a byte stream,
// with real TLS 1.3 between two test devices. linkPair() runs over connPair() (in-process, any
// clock, FakeClock included: the handshake waits only for the other side, never for time);
// tcpLinkPair() over loopback TCP on the real clock. Each call makes a fresh pair with its own
// link ID. The dialler's secureMux runs on the calling thread, the acceptor's on another; both
// are joined before the call returns.
//
// Library: link the test binary with qmr_link_pair (it brings qmr_link).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/account/identity.h"
#include "core/base/clock.h"
#include "core/base/conn.h"
#include "core/link/mux_link.h"
#include "core/link/mux_settings.h"
#include "core/link/path.h"

namespace qmr {

// A device made from the 32-byte seed with every byte `n`: the same ID in every run.
std::shared_ptr<const Identity> testIdentity(uint8_t n);
// A trust rule that accepts every device.
TrustFunc trustEveryone();

struct LinkPairOptions {
  Clock* clock = nullptr;                    // connPair's clock; null: the real clock
  std::shared_ptr<const Identity> dialler;   // null: testIdentity(1)
  std::shared_ptr<const Identity> acceptor;  // null: testIdentity(2)
  TrustFunc diallerTrust;                    // null: trustEveryone()
  TrustFunc acceptorTrust;                   // null: trustEveryone()
  std::string expected;                      // the dialler's expected peer; "" for any
  std::optional<Path> path;                  // both ends' path; none: pathFor("tcp", remote)
  MuxSettings settings;                      // both ends
};

struct LinkPair {
  std::shared_ptr<muxLink> dialler;   // the link as the dialling device holds it (initiator)
  std::shared_ptr<muxLink> acceptor;  // the link as the accepting device holds it
};

// Fails with the first side's secureMux error (the dialler's, else the acceptor's) when either
// side fails; the other side's link, if any, is closed.
Result<LinkPair> linkPair(const LinkPairOptions& options = {});
Result<LinkPair> tcpLinkPair(const LinkPairOptions& options = {});
// The same over two Conns joined to each other (`dial` is the dialler's end).
Result<LinkPair> linkPairOver(std::shared_ptr<Conn> dial, std::shared_ptr<Conn> accept,
                              const LinkPairOptions& options = {});

}  // namespace qmr
