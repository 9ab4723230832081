/*
 * Runs one background task that dials, signs in, reads until the session fails and then waits
 * before trying again, while other threads send through the same socket. Each attempt gets a fresh
 * socket, published first as `cur` and, after the service answers ready, as `ws`, which senders
 * copy under the mutex and use after releasing it. A request parks a waiter under its ID, and the
 * read loop hands it the matching reply. The device name is owed while one counter is behind
 * another, so a lost session leaves the debt to the next.
 */
#include "core/net/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "core/account/encoding.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/net/service_address.h"

namespace qmr {

const Error errRemoved = sentinel(Code::Cancelled, "this device was removed from the account");
const Error errNotConnected = sentinel(Code::Unavailable, "not connected to the service");

Duration backoffBefore(Duration current, Duration lasted) {
  // The comparison is strict: with a 64 s wait, a session of 61 s brings it back to 1 s, while one
  // of exactly 60 s leaves it at 64 s.
  return lasted > kBackoffResetAfter ? Duration(kFirstBackoff) : current;
}

Duration backoffAfter(Duration current) {
  return current < kBackoffDoublesBelow ? current * 2 : current;
}

std::string signInProof(const Identity& id, std::string_view nonce, std::string_view account) {
  // The nonce, account and device ID are all under the signature, so a proof made for one
  // challenge does not verify against another.
  std::string text = fmt::format("qmr-auth-v1\n{}\n{}\n{}", nonce, account, id.id);
  auto sig = id.sign(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return base64UrlNoPad(sig);
}

// Shared between the map and the requesting thread, so either side may let go first. The wait ends
// when `reply` or `ctxDone` is set, both under `mu`.
struct Service::Waiter {
  Mutex mu{"leaf"};
  CondVar cv;
  std::optional<svcMsg> reply QMR_GUARDED_BY(mu);
  bool ctxDone QMR_GUARDED_BY(mu) = false;
};

Service::Service(Private, const std::shared_ptr<Engine>& engine, std::string baseAddress,
                 std::string accountID, ServiceOptions o)
    : e(engine),
      id(engine->options().Identity),
      base(std::move(baseAddress)),
      account(std::move(accountID)),
      opt(std::move(o)),
      clock(engine->clock()),
      ctx(Context::root(engine->clock())),
      doneSig(std::make_shared<Signal>(engine->clock())) {}

Service::~Service() { ctx->cancel(); }

std::shared_ptr<Service> Service::start(const std::shared_ptr<Engine>& engine,
                                        const std::string& address, ServiceOptions opt) {
  // Read once: this Service signs in to the same account for its whole life, whatever the
  // configuration says later.
  std::string account =
      engine->withConfig([](Config& c) { return c.account ? c.account->id : std::string(); });
  auto s = std::make_shared<Service>(Private{}, engine, serviceBase(address), std::move(account),
                                     std::move(opt));
  if (!engine->tasks()->spawn("service", [s] { s->run(); })) {
    {
      Lock l(s->mu);
      s->lastErr = "the service connection could not start";
    }
    // No run() will fire the signal in this case, so anyone waiting on done() would otherwise wait
    // forever.
    s->doneSig->fire();
  }
  return s;
}

bool Service::stopping() const {
  {
    // close() sets the flag before its closing handshake and cancels `ctx` only afterwards; the
    // flag covers the time between.
    Lock l(mu);
    if (closing) return true;
  }
  return ctx->done();
}

void Service::run() {
  Duration backoff = kFirstBackoff;
  for (;;) {
    if (stopping()) break;
    Time began = clock.now();
    Error err = session();
    {
      Lock l(mu);
      connected = false;
      cur.reset();
      lastErr = err.text();
    }
    auto eng = e.lock();
    if (eng) eng->hubLost(this);
    // Released before the next check, which could never find the engine gone while this reference
    // was held, and before the back-off wait.
    eng.reset();
    if (!e.lock() || err.is(errRemoved) || stopping()) break;
    logf("service: {}", err.text());
    backoff = backoffBefore(backoff, clock.now() - began);
    if (ctx->waitUntil(clock.now() + backoff)) break;
    backoff = backoffAfter(backoff);
  }
  doneSig->fire();
}

namespace {

// Used during sign-in, where an undecodable message ends the session; readLoop skips such a
// message instead.
Result<svcMsg> readMsg(ServiceSocket& sock) {
  auto text = sock.read();
  if (!text) return text.error();
  return decodeSvcMsg(*text, SvcDevices::List);
}

}  // namespace

Error Service::session() {
  auto addr = connectAddress(base, account, id->id);
  if (!addr) return addr.error();
  auto sock = std::make_shared<ServiceSocket>(opt.limits, opt.caFileForTest);
  {
    Lock l(mu);
    // Tested under the lock that publishes `cur`, so a close that came first stops the attempt
    // before it dials.
    if (closing) return errClosed;
    cur = sock;
  }
  // close() (or the end of the Service) drops the session at whatever stage it is.
  Subscription stop = ctx->onDone([sock] { sock->abort(); });

  auto removed = [this] {
    if (auto eng = e.lock()) eng->markRemoved();
    return errRemoved;
  };
  // A lambda, so that each early return still reaches the clean-up after the call.
  auto signIn = [&]() -> Error {
    int status = 0;
    if (auto r = sock->dial(*addr, status); !r) {
      // HTTP 403 counts as removal and ends the task for good; other failures to connect lead to a
      // retry after the back-off.
      if (status == 403) return removed();
      return wrap(fmt::format("connect to {}", addr->url), r.error());
    }
    sock->startHandshake();
    auto first = readMsg(*sock);
    if (!first) return first.error();
    if (first->t == "removed") return removed();
    if (first->t != "challenge" || first->nonce.empty()) {
      return fail(Code::Protocol, fmt::format("unexpected {:?}", first->t));
    }
    svcMsg auth;
    auth.t = "auth";
    auth.sig = signInProof(*id, first->nonce, account);
    // writeNow runs the socket's loop itself. write() would only wait for this very task to run
    // it, and so would block here.
    if (auto w = sock->writeNow(encodeSvcMsg(auth)); !w) return w.error();
    auto ready = readMsg(*sock);
    if (!ready) return ready.error();
    if (ready->t == "removed") return removed();
    if (ready->t != "ready") {
      return fail(Code::Protocol, "sign-in to the service failed: " + ready->err);
    }
    // Stops the handshake timer, which would otherwise drop the ready connection, and starts the
    // regular pings.
    sock->handshakeDone();
    {
      Lock l(mu);
      ws = sock;
      connected = true;
      lastErr.clear();
      gen++;
    }
    auto eng = e.lock();
    if (!eng) return errClosed;
    const std::vector<Device> listed = decodeDeviceList(ready->devices);
    eng->SetDevices(listed);
    eng->setHub(shared_from_this());
    nameOnReady(*eng, listed);
    return readLoop(*sock);
  };
  Error err = signIn();
  stop.stop();
  // Fails the writes still queued and wakes the threads blocked on them. Waiters for replies stay
  // in the map, so a later session can still answer them.
  sock->finish();
  return err;
}

Error Service::readLoop(ServiceSocket& sock) {
  for (;;) {
    auto text = sock.read();
    if (!text) return text.error();
    if (*text == "pong") continue;
    auto m = decodeSvcMsg(*text, SvcDevices::List);
    if (!m) {
      debugf("service: unreadable message ({} bytes): {}", text->size(), m.error().text());
      continue;
    }
    debugf("service <- {} from {} ({} bytes)", m->t, m->from, text->size());
    // Locked afresh for each message, so a read that blocks for long does not keep the engine
    // alive.
    auto eng = e.lock();
    if (!eng) return errClosed;
    if (m->t == "reply") {
      std::shared_ptr<Waiter> w;
      {
        Lock l(mu);
        // Removing the waiter makes a second reply with the same ID find nothing. It is filled
        // after `mu` is released, so the two locks are never nested.
        if (auto it = waiters.find(m->rid); it != waiters.end()) {
          w = it->second;
          waiters.erase(it);
        }
      }
      if (w) {
        Lock l(w->mu);
        w->reply = std::move(*m);
        w->cv.notifyAll();
      }
    } else if (m->t == "signal") {
      if (!m->from.empty() && !m->data.empty()) eng->onSignal(m->from, m->data);
    } else if (m->t == "devices") {
      eng->SetDevices(decodeDeviceList(m->devices));
    } else if (m->t == "removed") {
      eng->markRemoved();
      return errRemoved;
    }
  }
}

void Service::close() {
  std::shared_ptr<ServiceSocket> sock;
  {
    Lock l(mu);
    if (closing) return;
    closing = true;
    // `ws` is not cleared when its session ends, so it counts only while connected and still the
    // current socket.
    if (connected && ws && ws == cur) sock = ws;
  }
  // The closing handshake first: cancelling first would drop the connection without it.
  if (sock) sock->closeNormal();
  ctx->cancel();
}

Result<> Service::send(const std::string& deviceID, const std::string& payload) {
  if (!parseJson(payload)) return fail(Code::Invalid, "signal payload is not JSON");
  std::shared_ptr<ServiceSocket> sock;
  {
    Lock l(mu);
    if (!connected || !ws) return errNotConnected;
    // The copy keeps the socket alive after unlocking; if the session ends meanwhile, the write
    // returns an error.
    sock = ws;
  }
  svcMsg m;
  m.t = "signal";
  m.to = deviceID;
  m.data = payload;
  auto limit = Context::withTimeout(ctx, kSignalWrite);
  return sock->write(encodeSvcMsg(m), *limit);
}

Result<svcMsg> Service::Request(Context& c, svcMsg m) {
  auto w = std::make_shared<Waiter>();
  std::shared_ptr<ServiceSocket> sock;
  {
    Lock l(mu);
    if (!connected || !ws) return errNotConnected;
    sock = ws;
    m.rid = std::to_string(++rid);
    // Registered before the write, because the read loop may receive the reply before write()
    // returns.
    waiters[m.rid] = w;
  }
  const std::string key = m.rid;
  auto forget = [&] {
    Lock l(mu);
    waiters.erase(key);
  };
  if (auto r = sock->write(encodeSvcMsg(m), c); !r) {
    forget();
    return r.error();
  }
  Subscription sub = c.onDone([&w] {
    Lock l(w->mu);
    w->ctxDone = true;
    w->cv.notifyAll();
  });
  std::optional<svcMsg> reply;
  {
    Lock l(w->mu);
    while (!w->reply && !w->ctxDone) w->cv.wait(l);
    // A reply that arrived is used even if the context ended at the same moment.
    reply = std::move(w->reply);
  }
  sub.stop();
  // Needed when the context ended first, or the entry would stay in the map; after a reply the
  // read loop has already erased it.
  forget();
  if (!reply) return c.err().value_or(errCanceled);
  if (reply->ok) return std::move(*reply);
  // sendOwedName relies on Invalid to tell a refusal, which settles the name, from a failure that
  // leaves it owed.
  return fail(Code::Invalid, reply->err.empty() ? "the service refused the request" : reply->err);
}

void Service::tellName() {
  {
    Lock l(mu);
    // Counted even without a session, which is what makes the name owed. If the sender is on ask 3
    // and this is ask 4, the answer to 3 does not release this caller.
    const uint64_t mine = ++nameAsked;
    if (nameSending) {
      // That sender's next round covers this ask; each round is bounded by kNameLimit.
      while (nameSending && nameAnswered < mine) nameCv.wait(l);
      return;
    }
    if (!connected || closing) return;
    // Claimed under the lock that tested it, so two callers cannot both become the sender.
    nameSending = true;
  }
  sendOwedName();
}

void Service::nameOnReady(Engine& eng, const std::vector<Device>& listed) {
  // Read after `connected` was set: a rename that found no ready session saved its name first.
  const std::string mine = eng.withConfig([](Config& c) { return c.name; });
  bool differs = true;  // a list without this device: tell it all the same
  for (const auto& d : listed) {
    if (d.ID == id->id) differs = d.Name != mine;
  }
  {
    Lock l(mu);
    if (differs) ++nameAsked;
    // An older unanswered ask starts a sender too, even when the list already shows the right
    // name.
    if (nameAnswered >= nameAsked || nameSending || !connected || closing) return;
    nameSending = true;
  }
  // Not on this task: the reply arrives through the read loop it is about to run.
  auto self = shared_from_this();
  if (!eng.tasks()->spawn("service name", [self] { self->sendOwedName(); })) {
    Lock l(mu);
    // No sender will run to clear the flag, and callers in tellName would wait on it. The ask
    // itself stays owed.
    nameSending = false;
    nameCv.notifyAll();
  }
}

void Service::sendOwedName() {
  auto end = [this] {
    Lock l(mu);
    nameSending = false;
    nameCv.notifyAll();
  };
  for (;;) {
    uint64_t ask;
    {
      Lock l(mu);
      if (nameAnswered >= nameAsked || !connected || closing) break;
      ask = nameAsked;
    }
    // The name is read after the ask is taken: it is at least as new as that ask's rename.
    auto eng = e.lock();
    if (!eng) break;
    svcMsg m;
    m.t = "rename";
    m.name = eng->withConfig([](Config& c) { return c.name; });
    // Released before the request, which may wait up to kNameLimit for its reply.
    eng.reset();
    auto limit = Context::withTimeout(ctx, kNameLimit);
    auto r = Request(*limit, std::move(m));
    // Not known to have arrived (no session, a lost connection, no reply in time): it stays
    // owed, to the next session that becomes ready or the next rename.
    if (!r && r.error().code != Code::Invalid) break;
    Lock l(mu);
    // One answer settles every ask up to `ask`. If asks went from 2 to 4 while 2 was being sent,
    // this stores 2 and the next round sends once for both 3 and 4.
    nameAnswered = std::max(nameAnswered, ask);
    nameCv.notifyAll();
  }
  end();
}

Service::State Service::Connected() const {
  // One lock for both values: a caller cannot see a ready session beside the error of an earlier
  // one.
  Lock l(mu);
  return {connected, lastErr};
}

int64_t Service::generation() const {
  Lock l(mu);
  return gen;
}

}  // namespace qmr
