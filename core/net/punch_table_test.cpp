/*
 * Drives PunchTable through encoded signals and probes, with a fake clock, a recording host and
 * fake sessions in place of the transport. A Rig starts with one initiating session to "peerA", so
 * table sizes begin at 1 and offers mostly come from other devices. The fake sessions keep a
 * PunchInbox and check probe tags against a fixed key, so delivery and tag results come from the
 * production helpers. Tests read the returned outcome, then the table and the host's records to
 * see what else changed.
 */
#include "core/net/punch_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/account/encoding.h"
#include "core/base/log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// Sixteen lower-case hexadecimal digits: it passes the length test and equals the text that the
// table files for an offer with this ID.
const std::string kSID = "0123456789abcdef";

// Counts `finish` calls instead of just flagging them, so a session finished twice would show.
// Finishing also closes the inbox, which makes later deliveries fail.
class FakeEntry final : public PunchEntry {
 public:
  FakeEntry(Clock& clock, std::string peer, std::string sid, bool initiator)
      : inbox(clock), peer(std::move(peer)), sid(std::move(sid)), isInitiator(initiator) {}
  const std::string& peerID() const override { return peer; }
  const std::string& sidText() const override { return sid; }
  bool initiator() const override { return isInitiator; }
  bool checkMAC(const ParsedProbe& p) const override { return probeTagOK(p, key); }
  bool deliver(const sigMsg& m) override { return inbox.deliver(m); }
  void onProbe(const ParsedProbe&, const SockAddr&) override {}
  void finish() override {
    finished++;
    inbox.close();
  }

  PunchInbox inbox;
  // Probes meant to pass must be tagged with these 24 bytes of 5; the wrong-key case uses 6
  // instead.
  std::vector<uint8_t> key = std::vector<uint8_t>(24, 5);
  std::string peer, sid;
  bool isInitiator;
  int finished = 0;
};

// Records what the table hands over and runs nothing, so a started session stays live until a test
// drops it or a newer offer replaces it.
class FakeHost final : public PunchHost {
 public:
  explicit FakeHost(Clock& clock) : clock(clock) {}
  std::shared_ptr<PunchEntry> newResponder(const std::string& peer, const SessionID& sid,
                                           const std::string& sidStr,
                                           std::vector<uint8_t> k) override {
    // The table passes the ID both parsed and as text; the two must agree, or the session would be
    // filed under a name other than its own.
    EXPECT_EQ(sidText(sid), sidStr);
    keys.push_back(std::move(k));
    return std::make_shared<FakeEntry>(clock, peer, sidStr, false);
  }
  void startResponder(std::shared_ptr<PunchEntry> s, sigMsg offer) override {
    started.push_back(std::static_pointer_cast<FakeEntry>(s));
    offersSeen.push_back(std::move(offer));
  }
  std::string deviceName(const std::string& id) override { return "name of " + id; }

  Clock& clock;
  std::vector<std::vector<uint8_t>> keys;
  std::vector<std::shared_ptr<FakeEntry>> started;
  std::vector<sigMsg> offersSeen;
};

// `n` counts raw bytes, not characters: key(16) is 22 characters of text and decodes to exactly
// the minimum length.
std::string key(size_t n) { return base64UrlNoPad(std::vector<uint8_t>(n, 7)); }

// The defaults make an acceptable offer, so a test spells out just the part it wants refused.
std::string offer(std::string sid, std::string k = key(24)) {
  return encodeSigMsg({"offer", std::move(sid), std::move(k), {{"10.0.0.2:47782", "host"}}, {}});
}

std::string signal(std::string t, std::string sid = kSID) {
  return encodeSigMsg({std::move(t), std::move(sid), "", {}, {}});
}

// The modulo keeps the last octet within 0 to 249, so the addresses stay well formed at any count
// and the number of candidates is what decides the result.
std::string cands(size_t n) {
  sigMsg m{"answer", kSID, "", {}, {}};
  for (size_t i = 0; i < n; i++)
    m.C.push_back({"10.0.0." + std::to_string(i % 250) + ":1", "host"});
  return encodeSigMsg(m);
}

// Member order matters: the host and the table keep references to the clock and the mutex, which
// must be built before them and destroyed after them.
struct Rig {
  FakeClock clock;
  Mutex mu{"udpNet.mu"};
  FakeHost host{clock};
  PunchTable table{mu, clock, host};
  // An initiating session with peer "peerA", filed under kSID.
  std::shared_ptr<FakeEntry> mine = std::make_shared<FakeEntry>(clock, "peerA", kSID, true);
  Rig() { EXPECT_TRUE(table.file(mine)); }
};

TEST(PunchTable, EachSignalAndItsResult) {
  struct Case {
    const char* name;
    std::string from;
    std::string data;
    SigOutcome want;
    size_t liveAfter;  // sessions in the table afterwards (the initiating one included)
  };
  // Limits are tested from both sides: IDs of 15 and 17 characters, 64 and 65 candidates, keys of
  // 15 and 16 bytes. Offers that should start come from "peerB", which has no session yet, so a
  // success raises the size from 1 to 2.
  std::vector<Case> cases = {
      {"not JSON", "peerA", "{", SigOutcome::Malformed, 1},
      {"wrong type", "peerA", R"({"t":"answer","sid":"0123456789abcdef","nat":{"ports":["x"]}})",
       SigOutcome::Malformed, 1},
      {"sid of 15", "peerB", offer("0123456789abcde"), SigOutcome::Malformed, 1},
      {"sid of 17", "peerB", offer("0123456789abcdef0"), SigOutcome::Malformed, 1},
      {"sid not hex", "peerB", offer("0123456789abcdeg"), SigOutcome::BadSID, 1},
      {"65 candidates", "peerA", cands(65), SigOutcome::Malformed, 1},
      {"64 candidates", "peerA", cands(64), SigOutcome::Delivered, 1},
      {"15-byte key", "peerB", offer("1111111111111111", key(15)), SigOutcome::BadKey, 1},
      {"padded key", "peerB", offer("1111111111111111", key(16) + "=="), SigOutcome::BadKey, 1},
      {"16-byte key", "peerB", offer("1111111111111111", key(16)), SigOutcome::Started, 2},
      {"upper-case offer", "peerB", offer("ABCDEF0123456789"), SigOutcome::Started, 2},
      {"unknown type", "peerA", signal("hello"), SigOutcome::Ignored, 1},
      {"answer", "peerA", signal("answer"), SigOutcome::Delivered, 1},
      {"answer from another device", "peerB", signal("answer"), SigOutcome::NotPeer, 1},
      {"go from another device", "peerB", signal("go"), SigOutcome::NotPeer, 1},
      {"go for no session", "peerA", signal("go", "fedcba9876543210"), SigOutcome::NoSession, 1},
      {"go in upper case finds nothing", "peerA", signal("go", "0123456789ABCDEF"),
       SigOutcome::NoSession, 1},
      {"bday", "peerA", signal("bday"), SigOutcome::Delivered, 1},
      {"offer for a live session", "peerA", offer(kSID), SigOutcome::Duplicate, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case: a delivered answer fills its slot, and a shared one would turn the
    // next answer into Full.
    Rig r;
    EXPECT_EQ(r.table.onSignal(c.from, c.data), c.want);
    EXPECT_EQ(r.table.size(), c.liveAfter);
    // A refused offer must not reach the host's start call, whatever the reason for refusing it.
    EXPECT_EQ(r.host.started.size(), c.want == SigOutcome::Started ? 1u : 0u);
  }
}

TEST(PunchTable, OfferFiledUnderLowerCaseAndStarted) {
  Rig r;
  // Sent in upper case and with the shortest key allowed, to show that the filed ID is rewritten
  // while the key arrives decoded as 16 bytes of 7.
  ASSERT_EQ(r.table.onSignal("peerB", offer("ABCDEF0123456789", key(16))), SigOutcome::Started);
  ASSERT_EQ(r.host.started.size(), 1u);
  auto s = r.table.find("abcdef0123456789");
  ASSERT_TRUE(s);
  EXPECT_EQ(s, r.host.started[0]);
  EXPECT_EQ(s->peerID(), "peerB");
  EXPECT_FALSE(s->initiator());
  EXPECT_EQ(r.host.keys[0], std::vector<uint8_t>(16, 7));
  EXPECT_EQ(r.host.offersSeen[0].C, (std::vector<Cand>{{"10.0.0.2:47782", "host"}}));
  EXPECT_FALSE(r.table.find("ABCDEF0123456789"));
}

TEST(PunchTable, SecondGoIsDroppedUntilTaken) {
  Rig r;
  EXPECT_EQ(r.table.onSignal("peerA", signal("go")), SigOutcome::Delivered);
  EXPECT_EQ(r.table.onSignal("peerA", signal("go")), SigOutcome::Full);
  // An answer still gets in while a go is waiting, so the two types have separate slots.
  EXPECT_EQ(r.table.onSignal("peerA", signal("answer")), SigOutcome::Delivered);
  EXPECT_EQ(r.table.onSignal("peerA", signal("answer")), SigOutcome::Full);
  auto ctx = Context::root(r.clock);
  // The deadline is already now, so Got shows that the go was waiting in the inbox. Taking it
  // empties the slot and the next go fits.
  EXPECT_EQ(r.mine->inbox.waitGo(ctx, r.clock.now()), PunchInbox::Wait::Got);
  EXPECT_EQ(r.table.onSignal("peerA", signal("go")), SigOutcome::Delivered);
}

TEST(PunchTable, EndedSessionsSignalsAreDropped) {
  Rig r;
  r.mine->finish();
  // The session is finished but still in the table, so the signal finds it and meets a closed
  // inbox. Once dropped, the same peer gets NoSession.
  EXPECT_EQ(r.table.onSignal("peerA", signal("go")), SigOutcome::Full);
  r.table.drop(*r.mine);
  EXPECT_EQ(r.table.size(), 0u);
  EXPECT_EQ(r.table.onSignal("peerA", signal("answer")), SigOutcome::NoSession);
}

TEST(PunchTable, DropRemovesOnlyThatSession) {
  Rig r;
  // Same ID and same peer as the filed session, so nothing but the object's identity tells them
  // apart.
  FakeEntry other(r.clock, "peerA", kSID, true);
  r.table.drop(other);
  EXPECT_EQ(r.table.find(kSID), r.mine);
  EXPECT_FALSE(r.table.file(std::make_shared<FakeEntry>(r.clock, "peerC", kSID, true)));
  EXPECT_EQ(r.table.find(kSID), r.mine);
}

TEST(PunchTable, OffersAreNotedBeforeTheDuplicateTestButNotWithABadKey) {
  Rig r;
  EXPECT_FALSE(r.table.offeredWithin("peerB", 10min));
  // The key is tested before the offer is noted, so this one leaves no trace for offeredWithin.
  EXPECT_EQ(r.table.onSignal("peerB", offer("1111111111111111", key(15))), SigOutcome::BadKey);
  EXPECT_FALSE(r.table.offeredWithin("peerB", 10min));
  EXPECT_EQ(r.table.onSignal("peerB", offer("1111111111111111")), SigOutcome::Started);
  r.clock.advance(9min);
  EXPECT_TRUE(r.table.offeredWithin("peerB", 10min));
  // The duplicate stamps the peer again at minute 9. At minute 18 the first offer is 18 minutes
  // old but the stamp only 9, so the window of 10 still holds; at minute 19 the age is exactly 10,
  // and the strict comparison says no.
  EXPECT_EQ(r.table.onSignal("peerB", offer("1111111111111111")), SigOutcome::Duplicate);
  r.clock.advance(9min);
  EXPECT_TRUE(r.table.offeredWithin("peerB", 10min));
  r.clock.advance(1min);
  EXPECT_FALSE(r.table.offeredWithin("peerB", 10min));
  EXPECT_FALSE(r.table.offeredWithin("peerA", 10min));
}

TEST(PunchTable, ANewerOfferFinishesThePeersOlderResponder) {
  Rig r;
  // "peerA" now has two sessions, the initiating one from the rig and this responder; the second
  // offer may replace only the latter.
  ASSERT_EQ(r.table.onSignal("peerA", offer("1111111111111111")), SigOutcome::Started);
  ASSERT_EQ(r.table.onSignal("peerA", offer("2222222222222222")), SigOutcome::Started);
  ASSERT_EQ(r.host.started.size(), 2u);
  EXPECT_EQ(r.host.started[0]->finished, 1);
  EXPECT_EQ(r.host.started[1]->finished, 0);
  EXPECT_FALSE(r.table.find("1111111111111111"));
  EXPECT_TRUE(r.table.find("2222222222222222"));
  // The initiating session to the same peer is not a responder and stays.
  EXPECT_EQ(r.table.find(kSID), r.mine);
  EXPECT_EQ(r.mine->finished, 0);
  EXPECT_EQ(r.table.size(), 2u);
}

TEST(PunchTable, AtMost32LiveSessions) {
  Rig r;  // one initiating session
  // With the rig's own session, 31 offers fill the table to 32. Each comes from its own device, as
  // a repeated sender would replace its responder instead of adding one.
  for (int i = 0; i < 31; i++) {
    auto sid = fmt::format("{:016x}", 0x1000 + i);
    ASSERT_EQ(r.table.onSignal("dev" + std::to_string(i), offer(sid)), SigOutcome::Started);
  }
  EXPECT_EQ(r.table.size(), 32u);
  EXPECT_EQ(r.table.onSignal("late", offer("ffffffffffffffff")), SigOutcome::TooMany);
  // The offer was refused for lack of room, yet it was noted first and still counts as recent.
  EXPECT_TRUE(r.table.offeredWithin("late", 1min));
  EXPECT_EQ(r.table.size(), 32u);
  // A peer that already has a responder replaces it, so its newer offer still fits.
  EXPECT_EQ(r.table.onSignal("dev3", offer("eeeeeeeeeeeeeeee")), SigOutcome::Started);
  EXPECT_EQ(r.table.size(), 32u);
  // One ending makes room again.
  r.table.drop(*r.host.started[0]);
  EXPECT_EQ(r.table.onSignal("late", offer("ffffffffffffffff")), SigOutcome::Started);
}

TEST(PunchTable, ProbesFindTheirSession) {
  Rig r;
  SessionID sid = *parseSID(kSID);
  auto valid = makeProbe(kProbePing, sid, "peerA", r.mine->key);
  auto flipped = valid;
  // The altered datagram still parses, as the assertion in the loop requires, so it is forProbe
  // that has to turn it down.
  flipped.back() ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool found;
  };
  std::vector<Case> cases = {
      {"valid ping", valid, true},
      {"valid pong", makeProbe(kProbePong, sid, "peerA", r.mine->key), true},
      {"another sender", makeProbe(kProbePing, sid, "peerB", r.mine->key), false},
      {"unknown session",
       makeProbe(kProbePing, *parseSID("fedcba9876543210"), "peerA", r.mine->key), false},
      {"wrong key", makeProbe(kProbePing, sid, "peerA", std::vector<uint8_t>(24, 6)), false},
      {"one flipped byte", flipped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseProbe(c.datagram);
    ASSERT_TRUE(p);
    EXPECT_EQ(r.table.forProbe(*p) != nullptr, c.found);
  }
  r.table.drop(*r.mine);
  // The tag is still right; the probe fails because its session is no longer in the table.
  EXPECT_FALSE(r.table.forProbe(*parseProbe(valid)));  // an ended session's
}

TEST(PunchTable, DebugLines) {
  LogCapture log;
  // The debug switch is global, so its value is kept and put back for the tests that follow.
  bool was = debugEnabled();
  setDebugEnabled(true);
  Rig r;
  (void)r.table.onSignal("peerA", "{");
  (void)r.table.onSignal("peerA", cands(65));
  (void)r.table.onSignal("peerA", signal("go"));
  (void)r.table.onSignal("peerB", signal("go", "fedcba9876543210"));
  setDebugEnabled(false);
  (void)r.table.onSignal("peerA", "{");
  setDebugEnabled(was);
  auto lines = log.messages();
  // Five signals but four lines: the last came with debugging off. The 65 candidates decode
  // without error, so their line carries "<nil>" where a decoding error would stand, and the first
  // line is matched by its ends to leave the parser's wording free.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("debug: signal from name of peerA dropped: invalid JSON: "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" (1 bytes)")) << lines[0];
  EXPECT_EQ(lines[1], fmt::format("debug: signal from name of peerA dropped: <nil> ({} bytes)",
                                  cands(65).size()));
  EXPECT_EQ(lines[2],
            "debug: signal go <- name of peerA sid 0123456789abcdef (session here: true)");
  EXPECT_EQ(lines[3],
            "debug: signal go <- name of peerB sid fedcba9876543210 (session here: false)");
}

}  // namespace
}  // namespace qmr
