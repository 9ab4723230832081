// quic_link.h: a Link over one QUIC connection (quicLink); its streams are qstreams. The
// engine's registry, its tasks and the streams share it. Any thread; the operations wait only
// on the QUIC adapter, never while holding a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/link/link.h"
#include "core/link/path.h"
#include "core/net/quic_adapter.h"

namespace qmr {

class quicLink final : public Link {
 public:
  // `peer`: the peer's device ID; `initiator`: the device that dialled; `path`: pathFor("quic",
  // the peer's UDP address in plain form).
  quicLink(std::shared_ptr<QuicConn> c, std::string peer, std::string initiator, Path path);
  ~quicLink() override;

  // Waits for the next stream the peer opens, bounded by `ctx`; the connection's end error
  // once it has ended.
  Result<std::shared_ptr<Conn>> accept(Context& ctx) override;
  // Closes the connection with application error code 0 and an empty reason.
  Result<> close() override;
  Signal& done() override;
  // linkID of the connection's TLS session: both ends compute the same.
  const std::string& id() const override;
  const std::string& initiator() const override { return init; }
  // Opens a stream, waiting while the peer's limit of open streams is reached, bounded by
  // `ctx`.
  Result<std::shared_ptr<Conn>> open(Context& ctx) override;
  const Path& path() const override { return p; }
  const std::string& peer() const override { return peerID; }

  QuicConn& conn() { return *c; }
  const std::shared_ptr<QuicConn>& sharedConn() const { return c; }

 private:
  std::shared_ptr<QuicConn> c;
  std::string peerID;
  std::string init;
  Path p;
};

// The acceptor's side of a QUIC socket: accepts connections on `tr` until `ctx` ends, on the
// caller's task (it blocks). A connection whose peer showed no device ID is closed with
// application error code 1; every other becomes a quicLink (the peer as its dialler, the path
// its remote address in plain form) handed to `hand`, which must not wait on `tr`'s loop.
// `hand` returns false to end the loop (whoever takes links is gone; it closes the link).
void acceptLinks(QuicAdapter& tr, Context& ctx,
                 const std::function<bool(std::shared_ptr<quicLink>)>& hand);

}  // namespace qmr
