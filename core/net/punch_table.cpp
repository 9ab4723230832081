/*
 * Sorts incoming punch signals, turning an acceptable offer into a new session and handing
 * follow-ups to the session they name. Decoding and text checks come before any change to the
 * table, and a follow-up must also come from its session's peer. The two maps are touched under
 * the owner's mutex, while the shared pointers taken out of them are used after it is released, so
 * sessions are delivered to, started and finished with that mutex free.
 */
#include "core/net/punch_table.h"

#include <fmt/format.h>

#include "core/account/encoding.h"
#include "core/base/log.h"

namespace qmr {

PunchTable::PunchTable(Mutex& mu, Clock& clock, PunchHost& host)
    : mu(mu), clock(clock), host(host) {}

SigOutcome PunchTable::onSignal(const std::string& from, std::string_view data) {
  auto m = decodeSigMsg(data);
  if (!m || m->SID.size() != 16 || m->C.size() > kMaxSignalCands) {
    if (debugEnabled()) {
      debugf("signal from {} dropped: {} ({} bytes)", host.deviceName(from),
             m ? std::string("<nil>") : m.error().text(), data.size());
    }
    return SigOutcome::Malformed;
  }
  bool here;
  {
    Lock l(mu);
    // Serves the debug line alone. The routing below looks the session up again, since it may end
    // in between.
    here = sess.contains(m->SID);
  }
  if (debugEnabled()) {
    debugf("signal {} <- {} sid {} (session here: {})", m->T, host.deviceName(from), m->SID,
           here ? "true" : "false");
  }
  auto sid = parseSID(m->SID);
  if (!sid) return SigOutcome::BadSID;

  if (m->T == "offer") return onOffer(from, *sid, std::move(*m));
  if (m->T != "answer" && m->T != "go" && m->T != "bday") return SigOutcome::Ignored;
  // Looked up by the text as received, not by the parsed ID: an upper-case spelling parses but
  // misses a session filed in lower case.
  std::shared_ptr<PunchEntry> s = find(m->SID);
  if (!s) return SigOutcome::NoSession;
  if (s->peerID() != from) return SigOutcome::NotPeer;
  return s->deliver(*m) ? SigOutcome::Delivered : SigOutcome::Full;
}

SigOutcome PunchTable::onOffer(const std::string& from, const SessionID& sid, sigMsg m) {
  auto key = decodeBase64UrlNoPad(m.Key);
  if (!key || key->size() < kMinSessionKey) return SigOutcome::BadKey;
  // Writing the parsed ID out again gives one spelling, so "ABCDEF0123456789" and
  // "abcdef0123456789" count as the same session in the duplicate test.
  std::string sidStr = sidText(sid);
  std::shared_ptr<PunchEntry> replaced, started;
  SigOutcome out;
  {
    Lock l(mu);
    // Noted before the tests below: a repeated or refused offer still tells the connector
    // that this peer is trying.
    offers[from] = clock.now();
    if (sess.contains(sidStr)) return SigOutcome::Duplicate;
    // Goes before the size test so that a replacement frees its own place: with 32 live, a peer
    // that already has a responder still gets in. The erase invalidates `it`, hence the break.
    for (auto it = sess.begin(); it != sess.end(); ++it) {
      if (!it->second->initiator() && it->second->peerID() == from) {
        replaced = it->second;
        sess.erase(it);
        break;
      }
    }
    if (sess.size() >= kMaxLiveSessions) {
      out = SigOutcome::TooMany;
    } else {
      started = host.newResponder(from, sid, sidStr, std::move(*key));
      sess.emplace(sidStr, started);
      out = SigOutcome::Started;
    }
  }
  if (replaced) replaced->finish();
  if (started) host.startResponder(std::move(started), std::move(m));
  return out;
}

bool PunchTable::offeredWithin(const std::string& deviceID, Duration window) {
  Lock l(mu);
  auto it = offers.find(deviceID);
  return it != offers.end() && clock.now() - it->second < window;
}

bool PunchTable::file(std::shared_ptr<PunchEntry> s) {
  Lock l(mu);
  // Copied out first because `s` is moved from in the same call that needs the key.
  std::string key = s->sidText();
  return sess.emplace(std::move(key), std::move(s)).second;
}

void PunchTable::drop(const PunchEntry& s) {
  std::shared_ptr<PunchEntry> gone;  // released after the lock: its destructor may do anything
  Lock l(mu);
  auto it = sess.find(s.sidText());
  if (it != sess.end() && it->second.get() == &s) {
    gone = std::move(it->second);
    sess.erase(it);
  }
}

std::shared_ptr<PunchEntry> PunchTable::find(std::string_view sidStr) {
  Lock l(mu);
  auto it = sess.find(sidStr);
  return it == sess.end() ? nullptr : it->second;
}

std::shared_ptr<PunchEntry> PunchTable::forProbe(const ParsedProbe& p) {
  auto s = find(p.sid);
  if (!s || s->peerID() != p.from || !s->checkMAC(p)) return nullptr;
  return s;
}

size_t PunchTable::size() {
  Lock l(mu);
  return sess.size();
}

void PunchTable::finishAll() {
  std::map<std::string, std::shared_ptr<PunchEntry>, std::less<>> all;
  {
    Lock l(mu);
    // Swapping lets a finishing session call `drop` without disturbing the loop below, which walks
    // a private map.
    all.swap(sess);
  }
  for (auto& [sidStr, s] : all) s->finish();
}

}  // namespace qmr
