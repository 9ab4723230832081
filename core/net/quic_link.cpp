#include "core/net/quic_link.h"

namespace qmr {

quicLink::quicLink(std::shared_ptr<QuicConn> c, std::string peer, std::string initiator, Path path)
    : c(std::move(c)), peerID(std::move(peer)), init(std::move(initiator)), p(std::move(path)) {}

quicLink::~quicLink() { (void)c->close(0); }

Result<std::shared_ptr<Conn>> quicLink::accept(Context& ctx) { return c->acceptStream(ctx); }

Result<> quicLink::close() { return c->close(0); }

Signal& quicLink::done() { return c->done(); }

const std::string& quicLink::id() const { return c->linkId(); }

Result<std::shared_ptr<Conn>> quicLink::open(Context& ctx) { return c->openStream(ctx); }

}  // namespace qmr
