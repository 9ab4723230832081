// The engine's control streams and peer state (declared in engine.h, "control streams and
// peer state"): the stream acceptor and dispatch of each link, the control-stream sender, and
// the states the peers announce.
#include <exception>

#include "core/base/context.h"
#include "core/base/log.h"
#include "core/link/session.h"
#include "core/sync/control.h"
#include "core/sync/engine.h"
#include "core/sync/folder_state.h"
#include "core/sync/serve.h"

namespace qmr {

namespace {

// Closes a stream when the task that owns it ends, however it ends.
struct StreamCloser {
  std::shared_ptr<Conn> stream;
  ~StreamCloser() {
    if (stream) stream->close();
  }
};

// Gives back a link's handler slot when a stream-handler task ends.
struct HandlerSlot {
  std::shared_ptr<linkInfo> li;
  ~HandlerSlot() { li->handlers.fetch_sub(1); }
};

}  // namespace

// The engine is held weakly and locked again for each accepted stream, so waiting in accept does
// not keep it alive. Every way out closes the link.
void Engine::acceptStreams(std::weak_ptr<Engine> w, std::shared_ptr<linkInfo> li) {
  std::shared_ptr<Context> ctx;
  {
    auto e = w.lock();
    if (!e) {
      (void)li->close();
      return;
    }
    ctx = Context::root(e->clk);
  }
  try {
    for (;;) {
      auto s = li->accept(*ctx);
      if (!s) break;
      std::shared_ptr<Conn> stream = std::move(*s);
      auto e = w.lock();
      if (!e) {
        stream->close();
        break;
      }
      // fetch_add returns the count before the increment. If the limit were 4, the fourth stream
      // would see 3 and pass, while the fifth would see 4, give its slot back and be closed. The
      // link itself goes on accepting.
      if (li->handlers.fetch_add(1) >= kMaxStreamHandlers) {
        li->handlers.fetch_sub(1);
        stream->close();
        continue;
      }
      // The slot is taken before the spawn, so streams still waiting to run count too. A refused
      // task builds no HandlerSlot, hence the manual release below.
      if (!e->taskSet->spawn("stream handler", [w, li, stream] {
            HandlerSlot slot{li};
            handleStream(w, li, stream);
          })) {
        li->handlers.fetch_sub(1);
        stream->close();
      }
    }
  } catch (const std::exception& ex) {
    logf("stream acceptor: unexpected failure: {}", ex.what());
  }
  (void)li->close();
}

void Engine::handleStream(std::weak_ptr<Engine> w, std::shared_ptr<linkInfo> li,
                          std::shared_ptr<Conn> stream) {
  StreamCloser closer{stream};
  try {
    Clock& clock = stream->clock();
    session s(stream, li->peer());
    // A peer that opens a stream and stays silent would otherwise occupy a handler slot without
    // end.
    stream->setReadDeadline(clock.now() + kOpenReadLimit);
    auto first = s.recv();
    if (!first || first->T != "open") return;
    const std::string& kind = first->Kind;

    if (kind == "ctl") {
      for (;;) {
        // Renewed before each message. runControl repeats its state every kCtlTick even when
        // nothing changed, so this limit must stay longer than that tick or quiet peers would lose
        // their stream.
        stream->setReadDeadline(clock.now() + kCtlReadLimit);
        auto m = s.recv();
        if (!m) return;
        if (m->T != "state" || !m->State) continue;
        // Locked per message and released before the next recv, so an idle control stream does not
        // prolong the engine's life.
        auto e = w.lock();
        if (!e) return;
        e->onPeerState(li->peer(), *m->State);
      }
    }
    if (kind == "sync") {
      auto e = w.lock();
      if (!e) return;
      if (e->opt.seams.serveSync) {
        e->opt.seams.serveSync(*e, s);
        return;
      }
      e.reset();  // serving may last long: the engine is held only to look folders up
      servePulls(w, s);
      return;
    }
    if (kind == "ping") {
      stream->setWriteDeadline(clock.now() + kPongWriteLimit);
      Msg pong;
      pong.T = "pong";
      (void)s.send(pong);
      return;
    }
    if (kind == "relay" || kind == "relayed") {
      auto e = w.lock();
      if (!e) return;
      // A reference into the engine's options, valid through the call because e is held. With no
      // handler set, the return leaves the stream to `closer`.
      const auto& handler = kind == "relay" ? e->opt.seams.serveRelay : e->opt.seams.acceptRelayed;
      if (!handler) return;
      closer.stream.reset();  // the handler owns the stream from here on
      handler(e, li, std::move(s), kind == "relay" ? first->To : first->From);
      return;
    }
    // Any other kind: closed by `closer`, the link stays.
  } catch (const std::exception& ex) {
    logf("stream handler: unexpected failure: {}", ex.what());
  }
}

// The strong reference ends with the call, so runControl can sleep between sends without holding
// the engine. An empty result means the engine is gone.
std::optional<PeerState> Engine::stateOf(const std::weak_ptr<Engine>& w) {
  auto e = w.lock();
  if (!e) return std::nullopt;
  return e->myState();
}

// Sends the state once at the start, then after a kick if its encoded text changed, and at each
// tick regardless. A failed open or send closes the whole link, not just this stream.
void Engine::runControl(std::weak_ptr<Engine> w, std::shared_ptr<linkInfo> li) {
  Clock* clockp = nullptr;
  {
    auto e = w.lock();
    if (!e) {
      (void)li->close();
      return;
    }
    clockp = &e->clk;  // outlives every task of the engine (Options.clock)
  }
  Clock& clock = *clockp;
  // The link's end also notifies the kick, so the single wait at the bottom of the loop wakes for
  // both. The callback holds a raw pointer into li, so it must be unsubscribed before this task
  // lets li go.
  uint64_t sub = li->done().subscribe([k = &li->kick] { k->notify(); });
  struct Unsubscribe {
    linkInfo& li;
    uint64_t id;
    ~Unsubscribe() {
      if (id != 0) li.done().unsubscribe(id);
    }
  } unsub{*li, sub};

  try {
    auto opened = [&] {
      auto ctx = Context::withTimeout(Context::root(clock), kCtlOpenLimit);
      return li->open(*ctx);
    }();
    if (!opened) {
      (void)li->close();
      return;
    }
    std::shared_ptr<Conn> stream = std::move(*opened);
    StreamCloser closer{stream};
    Clock& sc = stream->clock();
    session s(stream, li->peer());
    stream->setWriteDeadline(sc.now() + kCtlWriteLimit);
    Msg open;
    open.T = "open";
    open.Kind = "ctl";
    if (!s.send(open)) {
      (void)li->close();
      return;
    }

    Time nextTick = clock.now() + kCtlTick;
    std::optional<std::string> last;  // none differs from every text
    for (;;) {
      if (li->done().fired()) return;
      auto state = stateOf(w);
      if (!state) {
        (void)li->close();
        return;
      }
      std::string text = encodePeerState(*state);
      // Comparing encoded text drops kicks that changed nothing visible to peers.
      if (!last || *last != text) {
        stream->setWriteDeadline(sc.now() + kCtlWriteLimit);
        Msg m;
        m.T = "state";
        m.State = std::move(*state);
        if (!s.send(m)) {
          (void)li->close();
          return;
        }
        last = std::move(text);
      }
      // True means a kick, false means the tick was reached. A kick leaves nextTick alone, so
      // frequent changes do not push the periodic resend back.
      if (li->kick.waitUntil(nextTick)) {
        if (li->done().fired()) return;
        // Changes made close together go out in one message; a kick that arrives meanwhile
        // stays queued and makes one more pass.
        if (li->done().waitUntil(clock.now() + kKickPause)) return;
      } else {
        while (nextTick <= clock.now()) nextTick += kCtlTick;
        // Forgetting the last text forces a resend of an unchanged state, which keeps the peer's
        // read deadline from running out.
        last.reset();
      }
    }
  } catch (const std::exception& ex) {
    logf("control sender: unexpected failure: {}", ex.what());
    (void)li->close();
  }
}

void Engine::kickAll() {
  Lock l(mu);
  for (auto& [peer, li] : links) li->kick.notify();
}

// Reach lists only links that do not themselves run over a relay. Without a configuration the name
// stays empty.
PeerState Engine::myState() {
  PeerState st;
  Lock l(mu);
  if (cfg) st.Name = cfg->name;
  st.Folders.reserve(folders.size());
  for (auto& [fid, f] : folders) {
    const Folder& rec = f->folder();
    st.Folders.push_back(FolderInfo{rec.id, rec.label, rec.rel, f->Gen()});
  }
  for (auto& [peer, li] : links) {
    if (li->path().Kind != "relay") st.Reach.push_back(peer);  // map order: byte order
  }
  st.Relay = true;
  return st;
}

// An invalid state is dropped whole and the earlier one stays. evalPeer runs even for an unchanged
// state, so each periodic resend prompts another evaluation. The follow-up calls come after mu is
// released.
void Engine::onPeerState(const std::string& deviceID, const PeerState& st) {
  auto valid = validState(st);
  if (!valid) return;
  auto stored = std::make_shared<const PeerState>(std::move(*valid));
  bool changed = false;
  {
    Lock l(mu);
    peerState& p = peerLocked(deviceID);
    // Must come before the assignment, which replaces the state being compared against.
    changed = stateChanged(p.state.get(), *stored);
    p.state = std::move(stored);
  }
  if (changed) {
    scheduleSave();
    update();
    pokeConnector();
  }
  evalPeer(deviceID);
}

std::optional<peerState> Engine::peerInfo(const std::string& deviceID) {
  Lock l(mu);
  auto it = peers.find(deviceID);
  if (it == peers.end()) return std::nullopt;
  return it->second;
}

// The caller holds mu. An unknown ID gets an empty entry, and SetDevices may erase entries, so the
// reference must not be used after unlocking.
peerState& Engine::peerLocked(const std::string& deviceID) { return peers[deviceID]; }

}  // namespace qmr
