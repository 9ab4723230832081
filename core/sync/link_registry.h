// link_registry.h: the engine's entry for a registered link (linkInfo), the text and rank of
// a link's route, the ranking of two links (better) and the ping that probes a link
// (pingLink). The registry itself (Engine::addLink, linkGone, link) lives on the engine,
// implemented in engine_links.cpp.
//
// A linkInfo is shared: the engine's map and the link's three tasks (stream acceptor,
// control-stream sender, watcher) each hold it. It answers every Link operation by forwarding
// to the link it wraps, so it stands wherever a link is expected. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/notify.h"
#include "core/link/link.h"
#include "core/link/path.h"

namespace qmr {

// How long a registered link has to answer the ping when a link that is not better arrives.
inline constexpr auto kPingLimit = std::chrono::seconds(3);

// "relay via <Via>" for a relay path; otherwise Kind, Net and Addr separated by single blanks.
std::string String(const Path& p);
// "lan" and "direct" rank 3, "relay" 2, anything else 0. Rank 3 counts as a good link.
int rank(const Path& p);
// Whether `a` is better than `b`: the higher rank, and between equal ranks the smaller link
// ID in byte order (both ends compute the same IDs, so both keep the same link). A link is
// never better than itself.
bool better(const Link& a, const Link& b);

// Probes `link` with a "ping" stream: open (giving up after `limit` on `clock`), send the open
// message and read the answer within `limit` on the stream's clock; the stream is closed in
// every case. Fails with the open or read error, or "bad pong" (Code::Protocol) for any answer but
// "pong". Blocks up to about `limit`; call it with no lock held.
Result<> pingLink(Link& link, Duration limit, Clock& clock);

class linkInfo final : public Link {
 public:
  // `clock` times the kick waits; it must outlive the entry.
  linkInfo(std::shared_ptr<Link> link, Clock& clock, Time up)
      : kick(clock), up(up), wrapped(std::move(link)) {}

  Result<std::shared_ptr<Conn>> accept(Context& ctx) override { return wrapped->accept(ctx); }
  Result<> close() override { return wrapped->close(); }
  Signal& done() override { return wrapped->done(); }
  const std::string& id() const override { return wrapped->id(); }
  const std::string& initiator() const override { return wrapped->initiator(); }
  Result<std::shared_ptr<Conn>> open(Context& ctx) override { return wrapped->open(ctx); }
  const Path& path() const override { return wrapped->path(); }
  const std::string& peer() const override { return wrapped->peer(); }

  const std::shared_ptr<Link>& inner() const { return wrapped; }

  // One-slot wake-up of the link's control-stream sender; a kick that finds it full is
  // dropped (one pending kick is enough).
  Notify kick;
  // When the link was registered.
  const Time up;
  // Stream-handler tasks running for this link (bounded by kMaxStreamHandlers).
  std::atomic<int> handlers{0};
  // Closed by addLink to be replaced (it did not answer the ping): its end is not logged,
  // whether its watcher runs before or after the new link is registered.
  std::atomic<bool> replacing{false};

 private:
  const std::shared_ptr<Link> wrapped;
};

}  // namespace qmr
