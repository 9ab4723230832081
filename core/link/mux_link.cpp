/*
 * Hands each call on to the shared session, whose errors go back unchanged and whose streams go
 * out as plain Conn pointers.
 */
#include "core/link/mux_link.h"

namespace qmr {

muxLink::muxLink(std::string id, std::shared_ptr<MuxSession> sess, std::shared_ptr<TlsConn> tc,
                 std::string peer, Path path, std::string initiator)
    : linkId(std::move(id)),
      sess(std::move(sess)),
      tc(std::move(tc)),
      peerId(std::move(peer)),
      linkPath(std::move(path)),
      initiatorId(std::move(initiator)) {}

// Ends the session itself rather than one reference to it, so anyone else still holding the
// session finds it closed.
muxLink::~muxLink() { sess->close(); }

Result<std::shared_ptr<Conn>> muxLink::accept(Context& ctx) {
  auto s = sess->accept(ctx);
  if (!s) return s.error();
  return std::shared_ptr<Conn>(std::move(*s));
}

Result<> muxLink::close() {
  sess->close();
  return {};
}

Signal& muxLink::done() { return sess->done(); }

Result<std::shared_ptr<Conn>> muxLink::open(Context& ctx) {
  auto s = sess->open(ctx);
  if (!s) return s.error();
  return std::shared_ptr<Conn>(std::move(*s));
}

}  // namespace qmr
