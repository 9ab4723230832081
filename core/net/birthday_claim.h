// birthday_claim.h: the hard side of the birthday method at work, and what becomes of the one
// extra socket a spray ping reached. That socket's mapping is the one hole the easy side
// knows, so the socket turns into a QUIC listening socket of its own for this peer
// (`ClaimListener`): its own QUIC adapter (a second loop beside the shared socket's), an
// accept loop that hands every accepted connection to the engine exactly as the shared
// socket's acceptor does, and a watcher that closes it all kClaimLife after the claim when no
// connection came, when the connection it accepted ends, or when the transport closes.
//
// Ownership: shared. The accept task and the watcher hold the listener until they end; a
// listener outlives the session that claimed its socket, and the watcher ends it.
// Threads: the accept loop and the watcher are tasks of the transport's TaskSet, so the
// transport's close waits for them; close() from any task but the adapter's loop.
// Locks: one leaf lock, never held across I/O, a wait on the adapter or a call out.
#pragma once

#include <functional>
#include <memory>

#include "core/account/tls_config.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/mutex.h"
#include "core/base/sock_addr.h"
#include "core/link/link.h"
#include "core/net/birthday_sockets.h"
#include "core/net/quic_adapter.h"
#include "core/sync/task_set.h"

namespace qmr {

class punchSess;

// What the hard side needs of the UDP transport, filled by it.
struct BirthdayEnv {
  Clock& clock;       // the engine's: the sender's rounds, a claim's life, the QUIC timestamps
  TLSConfig server;   // the listener's TLS settings (no particular device expected)
  QuicSettings quic;  // the same settings as the shared socket's adapter
  std::shared_ptr<Context> ctx;    // the transport's: its end closes every claimed listener
  std::shared_ptr<TaskSet> tasks;  // the transport's: the claim's accept loop and watcher
  // Hands an accepted connection's link on: Engine::addLink, or a close when the engine has
  // gone.
  std::function<void(std::shared_ptr<Link>)> addLink;
};

class ClaimListener : public std::enable_shared_from_this<ClaimListener> {
 public:
  // Starts QUIC on `sock` (taken over: closed on failure too), the accept loop and the
  // watcher. Errors: QuicAdapter::start's; Internal "no task for a claimed socket" when the
  // task set made no thread (all is closed again).
  static Result<std::shared_ptr<ClaimListener>> start(Fd sock, const BirthdayEnv& env);

  // Ends every connection of the adapter, stops its loop, closes the socket, and lets both
  // tasks end. Idempotent; not from the adapter's loop.
  void close();
  bool closed();
  // The claimed socket's local address.
  const SockAddr& localAddr() const { return tr->localAddr(); }

  struct Private {
    explicit Private() = default;
  };
  ClaimListener(Private, std::unique_ptr<QuicAdapter> tr, const BirthdayEnv& env);
  ~ClaimListener();

 private:
  void acceptLoop();
  void watcher();

  const std::unique_ptr<QuicAdapter> tr;
  Clock& clock;  // the engine's, which outlives the transport and so every claim
  const std::function<void(std::shared_ptr<Link>)> addLink;
  const std::shared_ptr<Context> ctx;  // a child of the transport's; close cancels it
  const Time end;                      // kClaimLife after the claim

  Mutex mu{"leaf"};
  CondVar cv;                                          // first, stopping, connEnded
  std::shared_ptr<QuicConn> first QMR_GUARDED_BY(mu);  // the first accepted connection
  bool stopping QMR_GUARDED_BY(mu) = false;            // ctx ended
  bool connEnded QMR_GUARDED_BY(mu) = false;           // `first` ended
  bool isClosed QMR_GUARDED_BY(mu) = false;
};

// The hard side's set-up for session `s`, aimed at `target` (the easy side's public address):
// takes `gate` and opens the extra sockets, hands them to the session, and starts them pinging
// `target` with the session's ping. The first valid probe of the session on an extra socket
// gets its pong and a claim (punchSess::onBirthdayProbe); the claimed socket becomes a
// ClaimListener. Errors: errNoSockets (nothing is left open then). Never blocks.
Result<> startBirthdaySide(const std::shared_ptr<punchSess>& s, const SockAddr& target,
                           BirthdayGate& gate, const BirthdayEnv& env);

}  // namespace qmr
