/*
 * Answers joins and runs sign-in, requests, signals and device lists for the WebSocket sessions.
 * An upgrade passes admit(), open() sends a challenge, and auth() checks the signed proof before
 * the session enters `ready`, the index that decides who is online, receives signals and gets
 * pushed lists. Each ID in `ready` must also be in `sessions`, because lookups through it use
 * at(). Ending a session goes through drop(), which erases it from both maps, so a Session
 * reference must not be used after its own session is refused or dropped.
 */
#include "services/hub.h"

#include <fmt/format.h>
#include <nettle/eddsa.h>

#include <array>

#include "core/account/encoding.h"
#include "core/account/identity.h"
#include "core/account/secure_random.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/name_chars.h"
#include "core/base/utf8.h"
#include "services/form.h"

namespace qmr::svc {

namespace {

constexpr size_t kMaxName = 64;      // bytes, as the devices themselves allow
constexpr size_t kMaxPlatform = 64;  // bytes

const char* const kBadToken = "The account token is not valid. Sign in again.";
const char* const kSaveFailed = "The service could not save the change. Try again later.";
const char* const kNotOnAccount = "this device is not on the account";
const char* const kBadProof = "the sign-in proof is not valid";

std::string errorBody(std::string_view sentence) {
  ordered_json j;
  j["error"] = sentence;
  return dumpJson(j);
}

HttpAnswer errorAnswer(int status, std::string_view sentence) {
  return HttpAnswer{status, errorBody(sentence), false};
}

// The signed text is the prefix, nonce, account and device joined by newlines, so a signature made
// for one challenge, account or device does not fit another. The size check matters because the
// verifier gets only a pointer and reads 64 signature bytes.
bool verifyProof(const std::string& pubText, const std::string& sigText, const std::string& nonce,
                 const std::string& account, const std::string& device) {
  auto pub = ParsePub(pubText);
  if (!pub) return false;
  auto sig = decodeBase64UrlNoPad(sigText);
  if (!sig || sig->size() != 64) return false;
  std::string proof = "qmr-auth-v1\n" + nonce + "\n" + account + "\n" + device;
  return ed25519_sha512_verify(pub->data(), proof.size(),
                               reinterpret_cast<const uint8_t*>(proof.data()), sig->data()) == 1;
}

// The text of a message of type `t` whose other fields `fill` sets.
template <class Fill>
std::string encoded(std::string t, Fill fill) {
  svcMsg m;
  m.t = std::move(t);
  fill(m);
  return encodeSvcMsg(m);
}

// Used twice: request() ignores other types that carry no rid, and handle() answers the remaining
// ones with an error.
bool isRequestType(std::string_view t) {
  return t == "remove" || t == "rename" || t == "delete_account" || t == "token";
}

}  // namespace

Hub::Hub(Store& store, Clock& clock, HubLimits limits)
    : store(store), clock(clock), limits(limits) {}

bool Hub::affects(const std::string& device) const {
  return faults.device.empty() || faults.device == device;
}

void Hub::changed() {
  if (onChange) onChange();
}

HttpAnswer Hub::http(const HttpRequest& req) {
  auto path = pathOf(req.target);
  if (path == "/v1/join") {
    if (req.method != "POST") return errorAnswer(405, "Use POST for this address.");
    return join(req);
  }
  return errorAnswer(404, "There is nothing at this address.");
}

// Checks run from the request's form to the key, the token and the token's key before anything is
// stored. On success the caller gets its list in the answer, while sessions already signed in to
// the account get theirs by push.
HttpAnswer Hub::join(const HttpRequest& req) {
  auto parsed = parseJson(req.body);
  if (!parsed || !parsed->is_object()) {
    return errorAnswer(400, "The request is not valid JSON.");
  }
  std::string fields[4];  // name, platform, pub, token
  const char* keys[4] = {"name", "platform", "pub", "token"};
  for (int i = 0; i < 4; ++i) {
    auto it = parsed->find(keys[i]);
    // A missing or null field stays empty: without "pub" the key check below fails, and without
    // "token" the answer is 401.
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return errorAnswer(400, fmt::format("\"{}\" must be a text.", keys[i]));
    fields[i] = it->get<std::string>();
  }
  auto& [name, platform, pubText, token] = fields;
  auto pub = ParsePub(pubText);
  if (!pub) return errorAnswer(400, "The device key is not valid.");
  std::string device = DeviceIDFromPub(*pub);
  if (faults.stall == Stall::Join && affects(device)) return HttpAnswer{0, {}, true};
  if (token.empty()) return errorAnswer(401, kBadToken);
  int64_t now = clock.wallMillis();
  auto grant = store.findToken(token, now);
  if (!grant) {
    if (grant.error().code == Code::NotFound) return errorAnswer(401, kBadToken);
    logf("qmr-service: join: {}", grant.error().text());
    return errorAnswer(500, kSaveFailed);
  }
  // A token is bound to one key. The parsed key is written out again with PubText, the form
  // issueToken() stores, rather than compared as the request spelled it.
  if (grant->pub != PubText(*pub)) {
    return errorAnswer(403, "The account token was issued for another device.");
  }
  DeviceRow row{device, cleanName(name, kMaxName), PubText(*pub),
                cleanName(platform, kMaxPlatform)};
  auto joined = store.joinDevice(grant->account, row, now, limits.maxDevices);
  if (!joined) {
    // An account that no longer exists gets the same answer as a bad token; Invalid is read as the
    // device limit.
    if (joined.error().code == Code::NotFound) return errorAnswer(401, kBadToken);
    if (joined.error().code == Code::Invalid) {
      return errorAnswer(403, "The account has too many devices. Remove one first.");
    }
    logf("qmr-service: join: {}", joined.error().text());
    return errorAnswer(500, kSaveFailed);
  }
  auto list = listFor(grant->account, device, req.remote);
  if (!list) {
    logf("qmr-service: join: {}", list.error().text());
    return errorAnswer(500, kSaveFailed);
  }
  pushDevices(grant->account);
  changed();
  // The list is JSON text already, so the object is put together by hand; passing the list through
  // dumpJson as a string would quote it.
  std::string body = "{\"account\":" + dumpJson(ordered_json(grant->account)) +
                     ",\"device\":" + dumpJson(ordered_json(device)) + ",\"devices\":" + *list +
                     "}";
  return HttpAnswer{200, std::move(body), false};
}

// The status starts at 101 and each refusal overwrites it, so reaching the end untouched accepts
// the upgrade. Nothing is proven yet: account and device are only what the target claims, and
// auth() checks them again.
Admission Hub::admit(const std::string& target) {
  Admission a;
  if (pathOf(target) != "/v1/connect") {
    a.status = 404;
    a.body = errorBody("There is nothing at this address.");
    return a;
  }
  a.account = queryValue(target, "account");
  a.device = queryValue(target, "device");
  if (faults.forbidUpgrade && affects(a.device)) {
    a.status = 403;
    a.body = errorBody(kNotOnAccount);
    return a;
  }
  if (faults.stall == Stall::Upgrade && affects(a.device)) {
    a.stall = true;
    return a;
  }
  // Two levels of result: a failed lookup gives 503, a lookup that finds no such device gives 403.
  auto row = store.device(a.account, a.device);
  if (!row) {
    logf("qmr-service: connect: {}", row.error().text());
    a.status = 503;
    a.body = errorBody(kSaveFailed);
    return a;
  }
  if (!*row) {
    a.status = 403;
    a.body = errorBody(kNotOnAccount);
  }
  return a;
}

// The returned ID may already be unknown, since refuse() drops the session within this call. Calls
// with such an ID do nothing, as every entry point looks it up first.
Hub::SessionId Hub::open(Peer& peer, const Admission& who, const std::string& remote) {
  SessionId id = nextId++;
  Session& s = sessions[id];
  s.peer = &peer;
  s.account = who.account;
  s.device = who.device;
  s.remote = remote;
  if (affects(s.device)) {
    if (faults.stall == Stall::Challenge) {
      stall(s);
      return id;
    }
    if (faults.removedAtChallenge) {
      refuse(id, "removed", "");
      return id;
    }
    if (faults.challengeWithoutNonce) {
      // The session's nonce stays empty here, which makes auth() reject whatever proof follows.
      s.peer->send(encoded("challenge", [](svcMsg&) {}));
      return id;
    }
  }
  std::array<uint8_t, 32> raw;
  if (auto r = secureRandom(raw); !r) {
    logf("qmr-service: {}", r.error().text());
    refuse(id, "error", "the service is unavailable");
    return id;
  }
  // 32 random bytes become 43 characters of unpadded base64url. The session keeps this text
  // because the proof is signed over the text, not over the raw bytes.
  s.nonce = base64UrlNoPad(raw);
  s.peer->send(encoded("challenge", [&](svcMsg& m) { m.nonce = s.nonce; }));
  return id;
}

void Hub::onMessage(SessionId id, std::string_view text) {
  auto it = sessions.find(id);
  if (it == sessions.end() || it->second.stalled) return;
  Session& s = it->second;
  // Answered at every stage, before any decoding, so a ping during sign-in does not count as a
  // wrong first message.
  if (text == "ping") {
    s.peer->send("pong");
    return;
  }
  switch (s.stage) {
    case Stage::Challenged:
      auth(id, s, text);
      return;
    case Stage::Ready:
    // A session that has left still comes here, so that its later requests get an error reply
    // instead of silence.
    case Stage::Left:
      readyMessage(id, s, text);
      return;
  }
}

// Each failure ends the session, which makes `s` invalid, hence the return straight after every
// refuse(). The device row is read again to get the key for the proof and to notice a removal
// since the upgrade.
void Hub::auth(SessionId id, Session& s, std::string_view text) {
  auto m = decodeSvcMsg(text, SvcDevices::Skip);
  if (!m || m->t != "auth") {
    refuse(id, "error", "the first message must be \"auth\"");
    return;
  }
  if (affects(s.device) && faults.stall == Stall::Auth) {
    stall(s);
    return;
  }
  auto row = store.device(s.account, s.device);
  if (!row) {
    logf("qmr-service: auth: {}", row.error().text());
    refuse(id, "error", "the service is unavailable");
    return;
  }
  if (!*row) {  // removed between the upgrade and the proof
    refuse(id, "removed", "");
    return;
  }
  // The empty-nonce test comes first so that a signature over an empty nonce can never pass.
  if (s.nonce.empty() || !verifyProof((*row)->pub, m->sig, s.nonce, s.account, s.device)) {
    refuse(id, "error", kBadProof);
    return;
  }
  // Placed after the proof check, so a bad proof still gets its ordinary error and this knob only
  // touches valid ones.
  if (affects(s.device) && faults.refuseAuth) {
    refuse(id, "error", *faults.refuseAuth);
    return;
  }
  if (affects(s.device) && faults.removedAtReady) {
    refuse(id, "removed", "");
    return;
  }
  if (onKeyProven) onKeyProven(s.account, (*row)->pub);
  Key key{s.account, s.device};
  if (auto old = ready.find(key); old != ready.end()) {
    // The device came back before its old connection was found dead: the new one wins.
    SessionId oldId = old->second;
    // Erased before the drop so that drop() does not take the old session for the ready one.
    // Otherwise it would push lists showing the device offline and report a change, just before
    // the device is entered again.
    ready.erase(old);
    drop(oldId);
  }
  // Must come before listFor(), which reads `ready`: the device then sees itself online in its
  // first list.
  ready[key] = id;
  s.stage = Stage::Ready;
  if (auto r = store.touchDevice(s.account, s.device, clock.wallMillis()); !r) {
    logf("qmr-service: {}", r.error().text());
  }
  auto list = listFor(s.account, s.device, s.remote);
  if (!list) {
    logf("qmr-service: ready: {}", list.error().text());
    // Taken out first so that refuse() ends the session without touching the store or pushing
    // lists for a device that never got "ready".
    ready.erase(key);
    refuse(id, "error", "the service is unavailable");
    return;
  }
  // Remembered so that the push below skips this session unless its list has changed since.
  s.lastList = *list;
  s.peer->send(encoded("ready", [&](svcMsg& m) { m.devices = *list; }));
  s.peer->signedIn();
  bool stallNow = affects(s.device) && faults.stall == Stall::Ready;
  // After the send, so "ready" still goes out, and before the push, which passes over stalled
  // sessions.
  if (stallNow) stall(s);
  pushDevices(s.account);
  changed();
}

void Hub::readyMessage(SessionId id, Session& s, std::string_view text) {
  auto m = decodeSvcMsg(text, SvcDevices::Skip);
  if (!m) {
    debugf("qmr-service: unreadable message from {} ({} bytes): {}", s.device, text.size(),
           m.error().text());
    return;
  }
  if (m->t == "signal") {
    // Signals from a session that has left are dropped without an answer; its requests go on and
    // get an error.
    if (s.stage == Stage::Ready) relay(s, *m);
    return;
  }
  request(id, s, *m);
}

// The lookup uses the sender's own account, so a signal cannot reach another account, and `from`
// is set from the session, not from the message. An offline receiver means a silent drop.
void Hub::relay(Session& s, const svcMsg& m) {
  if (m.to.empty() || m.data.empty()) return;
  auto it = ready.find(Key{s.account, m.to});
  if (it == ready.end()) return;
  std::string out = encoded("signal", [&](svcMsg& out) {
    out.from = s.device;
    out.data = m.data;
  });
  // The receiver reads at most kMaxMessage; a longer message would end its session.
  if (out.size() > kMaxMessage) return;
  sessions.at(it->second).peer->send(std::move(out));
}

// A known type is answered even without an rid, and an unknown type with an rid gets an "unknown
// request" reply. The reply is queued before other sessions are closed and before new lists are
// pushed.
void Hub::request(SessionId id, Session& s, const svcMsg& m) {
  if (!isRequestType(m.t) && m.rid.empty())
    return;  // not a request: "pong", "auth" again, or noise
  if (affects(s.device) && faults.requests == RequestFault::NoReply) return;
  if (affects(s.device) && faults.requests == RequestFault::Refuse) {
    s.peer->send(encoded("reply", [&](svcMsg& out) {
      out.rid = m.rid;
      out.err = faults.refuseText;
    }));
    return;
  }
  // handle() only collects the sessions to end; ending them there would erase from the map it is
  // looping over.
  std::vector<SessionId> removedAfter;
  svcMsg reply = handle(s, m, removedAfter);
  reply.t = "reply";
  reply.rid = m.rid;
  std::string account = s.account;  // `s` may go with the drops below
  s.peer->send(encodeSvcMsg(reply));
  for (SessionId other : removedAfter) {
    if (other != id) refuse(other, "removed", "");
  }
  if (reply.ok) {
    pushDevices(account);
    changed();
  }
}

// Sets only `ok` or `err`, and request() adds the type and rid. `ok` starts out false, so each
// early return is a refusal.
svcMsg Hub::handle(Session& s, const svcMsg& m, std::vector<SessionId>& removedAfter) {
  svcMsg reply;
  if (!isRequestType(m.t)) {
    reply.err = "unknown request \"" + m.t + "\"";
    return reply;
  }
  if (s.stage != Stage::Ready) {
    reply.err = kNotOnAccount;
    return reply;
  }
  if (m.t == "remove") {
    if (m.id.empty()) {
      reply.err = "no device was named";
      return reply;
    }
    auto removed = store.removeDevice(s.account, m.id);
    if (!removed) {
      logf("qmr-service: remove: {}", removed.error().text());
      reply.err = kSaveFailed;
      return reply;
    }
    if (!*removed) {
      reply.err = "the device is not on the account";
      return reply;
    }
    reply.ok = true;
    if (m.id == s.device) {
      // It asked itself (signing out): it gets its reply, no "removed", and closes itself.
      ready.erase(Key{s.account, s.device});
      // The session stays open so the reply can go out. As it is no longer in `ready`, its later
      // close neither updates the removed device's last-seen time nor pushes lists again.
      s.stage = Stage::Left;
    }
    // Searches all sessions rather than `ready`, so one still waiting to prove itself ends too.
    for (auto& [sid, other] : sessions) {
      if (&other != &s && other.account == s.account && other.device == m.id) {
        removedAfter.push_back(sid);
      }
    }
    return reply;
  }
  if (m.t == "rename") {
    // Length is counted in bytes. A name with hidden characters is refused here, whereas join()
    // passes names through cleanName.
    if (m.name.empty() || m.name.size() > kMaxName || !validUtf8(m.name) ||
        withoutHiddenChars(m.name) != m.name) {
      reply.err = "Use a name of 1 to 64 characters.";
      return reply;
    }
    // Renames the session's own device; an id in the message has no effect.
    auto renamed = store.renameDevice(s.account, s.device, m.name);
    if (!renamed) {
      logf("qmr-service: rename: {}", renamed.error().text());
      reply.err = kSaveFailed;
      return reply;
    }
    if (!*renamed) {
      reply.err = kNotOnAccount;
      return reply;
    }
    reply.ok = true;
    return reply;
  }
  if (m.t == "delete_account") {
    auto deleted = store.deleteAccount(s.account);
    if (!deleted) {
      if (deleted.error().code != Code::NotFound) {
        logf("qmr-service: delete_account: {}", deleted.error().text());
        reply.err = kSaveFailed;
      } else {
        reply.err = "the account does not exist";
      }
      return reply;
    }
    reply.ok = true;
    // The other sessions end after the reply, whatever their stage; the asking one moves to Left
    // and is not told "removed".
    for (auto& [sid, other] : sessions) {
      if (&other != &s && other.account == s.account) removedAfter.push_back(sid);
    }
    ready.erase(Key{s.account, s.device});
    s.stage = Stage::Left;
    return reply;
  }
  // "token": the device shows that it still holds a valid token for this account and key.
  auto row = store.device(s.account, s.device);
  auto grant = store.findToken(m.token, clock.wallMillis());
  // The order matters: both results are tested before they are dereferenced. The token must belong
  // to this account and to the key now stored for the device, not merely be known.
  if (!row || !grant || !*row || grant->account != s.account || grant->pub != (*row)->pub) {
    // Separates a store failure, which is logged, from a token that is simply not valid.
    if (!row || (!grant && grant.error().code != Code::NotFound)) {
      logf("qmr-service: token: {}", !row ? row.error().text() : grant.error().text());
      reply.err = kSaveFailed;
    } else {
      reply.err = "the account token is not valid";
    }
    return reply;
  }
  accepted[s.device]++;
  changed();
  reply.ok = true;
  return reply;
}

size_t Hub::tokensAccepted(const std::string& device) const {
  auto it = accepted.find(device);
  return it == accepted.end() ? 0 : it->second;
}

// The message is queued before close(), which sends what is queued first. References to this
// session are dead on return.
void Hub::refuse(SessionId id, const std::string& t, const std::string& err) {
  auto it = sessions.find(id);
  if (it == sessions.end()) return;
  it->second.peer->send(encoded(t, [&](svcMsg& m) { m.err = err; }));
  drop(id);
}

// The session is moved out and erased before the peer is closed or lists are pushed, so those
// steps no longer find it. A second call with the same ID returns at once, which covers a late
// onClosed().
void Hub::drop(SessionId id, bool closePeer) {
  auto it = sessions.find(id);
  if (it == sessions.end()) return;
  Session s = std::move(it->second);
  sessions.erase(it);
  bool wasReady = false;
  // Comparing the ID protects a newer or older session of the same device: if 5 is ready and 8
  // times out while still challenged, the entry for 5 stays and the device remains online.
  if (auto r = ready.find(Key{s.account, s.device}); r != ready.end() && r->second == id) {
    ready.erase(r);
    wasReady = true;
  }
  if (closePeer) s.peer->close();
  if (wasReady) {
    // Records the moment of disconnection as last seen; sessions that never became ready leave it
    // alone.
    if (auto t = store.touchDevice(s.account, s.device, clock.wallMillis()); !t) {
      logf("qmr-service: {}", t.error().text());
    }
    pushDevices(s.account);
    changed();
  }
}

void Hub::stall(Session& s) {
  s.stalled = true;
  s.peer->stall();
}

void Hub::onHandshakeTimeout(SessionId id) {
  auto it = sessions.find(id);
  // Stalled sessions are kept open past the limit, since staying connected in silence is what that
  // knob is for.
  if (it == sessions.end() || it->second.stage != Stage::Challenged || it->second.stalled) return;
  drop(id);
}

void Hub::onClosed(SessionId id) { drop(id, false); }

// The list depends on its receiver: `device` and `remote` describe who will read it, so two
// devices of one account can get different texts.
Result<std::string> Hub::listFor(const std::string& account, const std::string& device,
                                 const std::string& remote) {
  auto rows = store.devices(account);
  if (!rows) return rows.error();
  std::vector<DeviceRecord> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    DeviceRecord d{r.id, r.name, r.pub, r.platform, r.created, r.lastSeen};
    auto it = ready.find(Key{account, r.id});
    d.online = it != ready.end();
    // Needs an online device other than the receiver whose session has the same remote address.
    // The online test comes first because `it` is only valid then.
    d.sameNetwork = d.online && r.id != device && sessions.at(it->second).remote == remote;
    out.push_back(std::move(d));
  }
  static const std::vector<std::string> kNone;
  return encodeDevices(out, affects(device) ? faults.extraDevices : kNone);
}

void Hub::pushDevices(const std::string& account) {
  // Keys sort by account and then device, and an empty device sorts before any other, so the walk
  // starts at the account's first entry and stops at the next account.
  for (auto it = ready.lower_bound(Key{account, ""});
       it != ready.end() && it->first.first == account; ++it) {
    Session& s = sessions.at(it->second);
    if (s.stalled) continue;
    auto list = listFor(account, s.device, s.remote);
    if (!list) {
      logf("qmr-service: device list: {}", list.error().text());
      // Every receiver's list is read from the same account's rows, so the rest are not tried
      // after a failure.
      return;
    }
    if (*list == s.lastList) continue;
    s.lastList = *list;
    s.peer->send(encoded("devices", [&](svcMsg& m) { m.devices = *list; }));
  }
}

Result<std::string> Hub::createAccount(const std::string& id) {
  return store.createAccount(id, clock.wallMillis());
}

// The expiry is now plus the lifetime: with the default of 3600000 ms, a token issued at 5000
// expires at 3605000.
Result<std::string> Hub::issueToken(const std::string& account, const std::string& pub) {
  auto key = ParsePub(pub);
  if (!key) return key.error();
  int64_t now = clock.wallMillis();
  return store.issueToken(account, PubText(*key), now + limits.tokenLifetimeMs, now);
}

Result<DeviceRecord> Hub::addDevice(const std::string& account, const std::string& pub,
                                    const std::string& name, const std::string& platform) {
  auto key = ParsePub(pub);
  if (!key) return key.error();
  DeviceRow row{DeviceIDFromPub(*key), cleanName(name, kMaxName), PubText(*key),
                cleanName(platform, kMaxPlatform)};
  auto joined = store.joinDevice(account, row, clock.wallMillis(), limits.maxDevices);
  if (!joined) return joined.error();
  pushDevices(account);
  changed();
  // The record is built from the stored row, and its online flag stays false whatever the device's
  // sessions.
  return DeviceRecord{joined->id,       joined->name,    joined->pub,
                      joined->platform, joined->created, joined->lastSeen};
}

Result<> Hub::removeDevice(const std::string& account, const std::string& device) {
  auto removed = store.removeDevice(account, device);
  if (!removed) return removed.error();
  if (!*removed) return fail(Code::NotFound, "the device is not on the account");
  // IDs are collected first because refuse() erases from `sessions`, which would invalidate the
  // loop's iterator.
  std::vector<SessionId> gone;
  for (auto& [sid, s] : sessions) {
    if (s.account == account && s.device == device) gone.push_back(sid);
  }
  for (SessionId sid : gone) refuse(sid, "removed", "");
  pushDevices(account);
  changed();
  return {};
}

Result<> Hub::deleteAccount(const std::string& account) {
  auto deleted = store.deleteAccount(account);
  if (!deleted) return deleted;
  std::vector<SessionId> gone;
  for (auto& [sid, s] : sessions) {
    if (s.account == account) gone.push_back(sid);
  }
  for (SessionId sid : gone) refuse(sid, "removed", "");
  changed();
  return {};
}

// Fills in the online flag from `ready` and leaves sameNetwork false, as there is no receiver to
// compare with.
Result<std::vector<DeviceRecord>> Hub::devices(const std::string& account) {
  auto rows = store.devices(account);
  if (!rows) return rows.error();
  std::vector<DeviceRecord> out;
  for (auto& r : *rows) {
    out.push_back(DeviceRecord{r.id, r.name, r.pub, r.platform, r.created, r.lastSeen,
                               online(account, r.id)});
  }
  return out;
}

bool Hub::online(const std::string& account, const std::string& device) const {
  return ready.contains(Key{account, device});
}

// Walks all of `ready` because the account is not given, so a device ID ready on two accounts gets
// the text on both. A count of 0 sends nothing but still succeeds if a ready session exists.
Result<> Hub::sendRaw(const std::string& device, const std::string& text, size_t count) {
  bool any = false;
  for (auto& [key, sid] : ready) {
    if (key.second != device) continue;
    any = true;
    Peer* peer = sessions.at(sid).peer;
    for (size_t i = 0; i < count; ++i) peer->send(text);
  }
  if (!any) return fail(Code::NotFound, "the device has no ready session");
  return {};
}

}  // namespace qmr::svc
