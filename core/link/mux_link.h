// mux_link.h: a link over TLS 1.3 and the stream multiplexer on one byte stream (a TCP
// connection, a relayed stream, a stream of another link). Made by secureMux; shared-owned like
// every Link. The multiplexer's own threads do the work (see mux_session.h); every operation
// here may be called from any thread, concurrently, and takes no lock of its own.
//
// The link ends when its session ends (closed by either side, keep-alive failure, write time-out,
// transport error); done() is the session's signal. Dropping the last reference closes it.
#pragma once

#include <memory>
#include <string>

#include "core/link/link.h"
#include "core/link/mux_session.h"
#include "core/link/path.h"
#include "core/link/tls_conn.h"

namespace qmr {

class muxLink final : public Link {
 public:
  // Use secureMux.
  muxLink(std::string id, std::shared_ptr<MuxSession> sess, std::shared_ptr<TlsConn> tc,
          std::string peer, Path path, std::string initiator);
  ~muxLink() override;  // close()

  // Waits for the next stream the peer opens. Fails with the session's error once the link has
  // ended, or with the context's error (errCanceled, errDeadlineExceeded) once `ctx` is done.
  Result<std::shared_ptr<Conn>> accept(Context& ctx) override;
  // Closes the session: every stream, the TLS session (close_notify under kCloseNotifyLimit)
  // and the byte stream; joins the session's threads. Never waits on the peer; idempotent; no
  // error.
  Result<> close() override;
  Signal& done() override;
  const std::string& id() const override { return linkId; }
  const std::string& initiator() const override { return initiatorId; }
  // Sends the stream's SYN and returns without waiting for the peer (the multiplexer ends the
  // whole link when the ACK is 20 s late). Blocks only while 256 opens await their ACK, until
  // `ctx` is done (its error). Fails with errMuxRemoteGoAway after the peer's GoAway, or the
  // session's error.
  Result<std::shared_ptr<Conn>> open(Context& ctx) override;
  const Path& path() const override { return linkPath; }
  const std::string& peer() const override { return peerId; }

  // The multiplexed session and the TLS connection under it, for pings and tests.
  MuxSession& session() { return *sess; }
  TlsConn& tls() { return *tc; }

 private:
  const std::string linkId;
  const std::shared_ptr<MuxSession> sess;  // owns `tc` as its connection
  const std::shared_ptr<TlsConn> tc;
  const std::string peerId;
  const Path linkPath;
  const std::string initiatorId;
};

}  // namespace qmr
