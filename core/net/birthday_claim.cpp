#include "core/net/birthday_claim.h"

#include <fcntl.h>

#include "core/base/log.h"
#include "core/net/birthday_runner.h"
#include "core/net/punch_sess.h"
#include "core/net/punch_targets.h"
#include "core/net/quic_link.h"

namespace qmr {

Result<std::shared_ptr<ClaimListener>> ClaimListener::start(Fd sock, const BirthdayEnv& env) {
  auto tr = QuicAdapter::start(std::move(sock), env.clock, env.server, env.quic);
  if (!tr) return tr.error();
  auto self = std::make_shared<ClaimListener>(Private(), std::move(*tr), env);
  if (!env.tasks->spawn("claimed socket acceptor", [self] { self->acceptLoop(); })) {
    self->close();
    return fail(Code::Internal, "no task for a claimed socket");
  }
  if (!env.tasks->spawn("claimed socket watcher", [self] { self->watcher(); })) {
    self->close();
    return fail(Code::Internal, "no task for a claimed socket");
  }
  return self;
}

ClaimListener::ClaimListener(Private, std::unique_ptr<QuicAdapter> t, const BirthdayEnv& env)
    : tr(std::move(t)),
      clock(env.clock),
      addLink(env.addLink),
      ctx(Context::withCancel(env.ctx)),
      end(env.clock.now() + kClaimLife) {}

ClaimListener::~ClaimListener() { tr->close(); }

void ClaimListener::close() {
  {
    Lock l(mu);
    if (isClosed) return;
    isClosed = true;
  }
  ctx->cancel();  // the watcher wakes through its subscription; accept returns
  tr->close();
}

bool ClaimListener::closed() {
  Lock l(mu);
  return isClosed;
}

void ClaimListener::acceptLoop() {
  acceptLinks(*tr, *ctx, [this](std::shared_ptr<quicLink> link) {
    {
      Lock l(mu);
      if (!first) {
        first = link->sharedConn();
        cv.notifyAll();
      }
    }
    addLink(std::move(link));
    return true;
  });
}

void ClaimListener::watcher() {
  // Context and Signal callbacks run with their own leaf locks released, so they may take mu.
  auto sub = ctx->onDone([this] {
    Lock l(mu);
    stopping = true;
    cv.notifyAll();
  });
  std::shared_ptr<QuicConn> conn;
  {
    Lock l(mu);
    while (!first && !stopping && clock.waitUntil(cv, l, end)) {
    }
    conn = first;
  }
  if (conn) {
    uint64_t id = conn->done().subscribe([this] {
      Lock l(mu);
      connEnded = true;
      cv.notifyAll();
    });
    {
      Lock l(mu);
      while (!connEnded && !stopping) clock.waitUntil(cv, l, kNoDeadline);
    }
    conn->done().unsubscribe(id);
  }
  sub.stop();
  close();
}

Result<> startBirthdaySide(const std::shared_ptr<punchSess>& s, const SockAddr& target,
                           BirthdayGate& gate, const BirthdayEnv& env) {
  auto socks = openBirthdaySockets(gate);
  if (!socks) return socks.error();
  auto runner = BirthdayRunner::make(std::move(*socks), env.clock);
  // The session holds the sockets before the first ping leaves, so an early answer finds
  // them to claim; a session that has ended meanwhile stops the runner at once.
  s->setExtra(runner);

  BirthdayRunner::Hooks hooks;
  hooks.valid = [s](const ParsedProbe& p) {
    return p.sid == s->sidText() && p.from == s->peerID() && s->checkMAC(p);
  };
  hooks.onProbe = [s, env](const ParsedProbe& p, const SockAddr& from,
                           const std::shared_ptr<Fd>& sock) {
    auto mine = s->onBirthdayProbe(p, from, sock);
    if (!mine) return;
    // The QUIC adapter owns its descriptor; the runner's tasks may still hold this one for a
    // moment, so the listener gets a duplicate of its own: the socket lives on in it.
    Fd dup(fcntl(mine->get(), F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) {
      debugf("punch: claimed socket: {}", sysError("dup").text());
      return;
    }
    if (auto l = ClaimListener::start(std::move(dup), env); !l) {
      debugf("punch: claimed socket: {}", l.error().text());
    }
  };
  hooks.linked = [s] { return s->linked(); };
  runner->start(target, s->pingProbe(), std::move(hooks));
  return {};
}

}  // namespace qmr
