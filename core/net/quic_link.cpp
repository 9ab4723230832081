/*
 * Presents a QUIC connection as a Link by forwarding each operation to it, with its waits and
 * errors unchanged. acceptLinks wraps incoming connections the same way until accepting fails or
 * `hand` declines.
 */
#include "core/net/quic_link.h"

#include "core/base/sock_addr.h"

namespace qmr {

quicLink::quicLink(std::shared_ptr<QuicConn> c, std::string peer, std::string initiator, Path path)
    : c(std::move(c)), peerID(std::move(peer)), init(std::move(initiator)), p(std::move(path)) {}

// After an explicit close() this changes nothing, since QuicConnState::close keeps the first code.
quicLink::~quicLink() { (void)c->close(0); }

Result<std::shared_ptr<Conn>> quicLink::accept(Context& ctx) { return c->acceptStream(ctx); }

Result<> quicLink::close() { return c->close(0); }

Signal& quicLink::done() { return c->done(); }

const std::string& quicLink::id() const { return c->linkId(); }

Result<std::shared_ptr<Conn>> quicLink::open(Context& ctx) { return c->openStream(ctx); }

void acceptLinks(QuicAdapter& tr, Context& ctx,
                 const std::function<bool(std::shared_ptr<quicLink>)>& hand) {
  for (;;) {
    auto c = tr.accept(ctx);
    if (!c) return;
    std::shared_ptr<QuicConn> conn = std::move(*c);
    if (conn->peerId().empty()) {
      (void)conn->close(1);
      continue;
    }
    // Copied because `conn` is moved into the link below.
    std::string peer = conn->peerId();
    Path path = pathFor("quic", normAddr(conn->remote()).str());
    if (!hand(std::make_shared<quicLink>(std::move(conn), peer, peer, std::move(path)))) return;
  }
}

}  // namespace qmr
