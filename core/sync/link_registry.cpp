// The route of a link, the ranking of two links and the ping that probes one (link_registry.h).
#include "core/sync/link_registry.h"

#include "core/base/context.h"
#include "core/link/session.h"

namespace qmr {

std::string String(const Path& p) {
  if (p.Kind == "relay") return "relay via " + p.Via;
  return p.Kind + " " + p.Net + " " + p.Addr;
}

int rank(const Path& p) {
  if (p.Kind == "lan" || p.Kind == "direct") return 3;
  if (p.Kind == "relay") return 2;
  return 0;
}

bool better(const Link& a, const Link& b) {
  int ra = rank(a.path()), rb = rank(b.path());
  if (ra != rb) return ra > rb;
  // Equal ranks, such as lan against direct, go to the smaller ID, so the winner does not depend
  // on which link came first.
  return a.id() < b.id();
}

Result<> pingLink(Link& link, Duration limit, Clock& clock) {
  // The context bounds the open; the deadline below starts afresh once the stream is there, so
  // with a limit of 5 s a ping may take nearly 10 s.
  auto ctx = Context::withTimeout(Context::root(clock), limit);
  auto stream = link.open(*ctx);
  if (!stream) return stream.error();
  (*stream)->setDeadline((*stream)->clock().now() + limit);
  session s(*stream, link.peer());
  Msg open;
  open.T = "open";
  open.Kind = "ping";
  // Stays a success unless a step below fails; failures are kept here rather than returned, so the
  // stream is closed on each of them.
  Result<> out;
  if (auto w = s.send(open); !w) {
    out = w.error();
  } else if (auto r = s.recv(); !r) {
    out = r.error();
  } else if (r->T != "pong") {
    out = fail(Code::Protocol, "bad pong");
  }
  (*stream)->close();
  return out;
}

}  // namespace qmr
