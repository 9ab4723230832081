/*
 * Drives a hub through its public calls, with in-memory peers in place of sockets, and checks each
 * message, answer and close that comes back. The fixture gives each test a fresh store, a fake
 * clock and one account. A session runs in a fixed order: the device is put on the account,
 * admitted, opened to get a challenge, and signed in with a proof over that nonce, after which it
 * is ready. Peers queue what they are sent, so a test must take or clear earlier messages before
 * it checks the next one. The later tests set fault knobs that make the hub misbehave on purpose.
 */
#include "services/hub.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/account/encoding.h"
#include "core/account/identity.h"
#include "core/base/json.h"
#include "core/base/svc_msg.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace qmr::svc {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStart = 1767225600000;  // ms: the fake clock's wall time at construction

// Stands in for a connection and records what the hub does to it. Closing and stalling just set
// flags, so a test can tell a session that was ended from one that went silent.
struct FakePeer : Peer {
  void send(std::string text) override {
    // Text sent after a close or a stall is dropped, so an empty queue on a stalled peer means
    // nothing got through, even if the hub did try to send.
    if (!closed && !stalled) sent.push_back(std::move(text));
  }
  void close() override { closed = true; }
  void stall() override { stalled = true; }

  // The oldest message not yet taken, or "" when none.
  std::string next() {
    // The empty string doubles as "no message", which lets a test compare next() with "" to check
    // that the hub stayed silent.
    if (sent.empty()) return "";
    std::string s = sent.front();
    sent.pop_front();
    return s;
  }
  json nextJson() {
    // A missing or unreadable message becomes a null value here instead of a failure; the check on
    // its "t" in the caller is what notices it.
    auto j = parseJson(next());
    return j ? *j : json();
  }

  std::deque<std::string> sent;
  bool closed = false;
  bool stalled = false;
};

// The same number gives the same key on each run, and different numbers give different devices.
// The seed is 32 bytes all equal to n.
std::shared_ptr<const Identity> identity(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  auto id = IdentityFromSeed(seed);
  EXPECT_TRUE(id);
  return *id;
}

// Builds the signature a device must send to sign in. It covers the nonce, the account and the
// device, so changing one of them makes the proof invalid for that session.
std::string proof(const Identity& who, const std::string& nonce, const std::string& account,
                  const std::string& device) {
  // The signed bytes are four parts joined by single newlines with none at the end. Both sides
  // must build exactly this text, or honest proofs fail.
  std::string text = "qmr-auth-v1\n" + nonce + "\n" + account + "\n" + device;
  auto sig = who.sign(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return base64UrlNoPad(sig);
}

std::string authMsg(const std::string& sig) { return R"({"t":"auth","sig":")" + sig + R"("})"; }

// A device with its key and its (at most one) session.
struct Dev {
  explicit Dev(std::shared_ptr<const Identity> k) : key(std::move(k)) {}
  std::shared_ptr<const Identity> key;
  std::string pub() const { return PubText(key->pub); }
  const std::string& id() const { return key->id; }
  // The hub is handed this peer by reference and writes to it later, so a Dev must stay in place
  // while its session lives.
  FakePeer peer;
  Hub::SessionId sid = 0;
};

// Holds the state shared by the tests. The test framework builds a new fixture for each test, so
// accounts, sessions and clock changes don't carry over.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(dir.path());
    // A fatal failure in SetUp makes the framework skip the test body, so tests can use the store,
    // the hub and the account without checking them again.
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    // At most 3 devices per account, and tokens that live 3600 * 1000 ms, which is one hour. The
    // join limit and token expiry tests depend on these two numbers.
    hub = std::make_unique<Hub>(*store, clock, HubLimits{3, 3600 * 1000});
    hub->onChange = [this] { ++changes; };
    auto a = hub->createAccount("");
    ASSERT_TRUE(a);
    account = *a;
  }

  void add(Dev& d, const std::string& name = "dev") {
    // Puts the device on the account directly, without a token or a join. If this fails, the
    // assertion leaves just this helper and the test itself goes on.
    auto r = hub->addDevice(account, d.pub(), name, "linux-laptop");
    ASSERT_TRUE(r) << r.error().text();
  }

  Admission admission(const Dev& d, const std::string& acct = "") {
    // The values go into the target unescaped, so an account passed here must not need URL
    // encoding. An empty one means the fixture's account.
    return hub->admit("/v1/connect?account=" + (acct.empty() ? account : acct) +
                      "&device=" + d.id());
  }

  // Opens a session and returns the challenge's nonce.
  std::string open(Dev& d, const std::string& remote = "198.51.100.1") {
    Admission a = admission(d);
    // EXPECT is used because the ASSERT macros return without a value and so don't compile in a
    // function that returns one.
    EXPECT_EQ(a.status, 101);
    // Assigning a new peer empties the queue and clears both flags but keeps the object's address.
    // What an earlier session of this device left behind is lost, so a test that needs it must use
    // a separate peer.
    d.peer = FakePeer();
    d.sid = hub->open(d.peer, a, remote);
    json challenge = d.peer.nextJson();
    EXPECT_EQ(challenge.value("t", ""), "challenge");
    return challenge.value("nonce", "");
  }

  // Opens and signs in; returns the "ready" message.
  json signIn(Dev& d, const std::string& remote = "198.51.100.1") {
    // open() takes the challenge and this helper takes "ready", so the device's own queue is
    // normally empty afterwards. Other ready devices may have been pushed a new list, which their
    // tests must take or clear.
    std::string nonce = open(d, remote);
    hub->onMessage(d.sid, authMsg(proof(*d.key, nonce, account, d.id())));
    json ready = d.peer.nextJson();
    EXPECT_EQ(ready.value("t", ""), "ready") << ready.dump();
    return ready;
  }

  HttpAnswer join(const Dev& d, const std::string& token, const std::string& name = "Laptop") {
    ordered_json body;
    body["name"] = name;
    body["platform"] = "linux-laptop";
    body["pub"] = d.pub();
    body["token"] = token;
    // Joining is a plain HTTP request and needs no session; the account is not named in the body
    // because the token stands for it.
    return hub->http(HttpRequest{"POST", "/v1/join", dumpJson(body), "198.51.100.1"});
  }

  std::string token(const Dev& d) {
    // The token is bound to this device's public key as well as to the account, so another device
    // can't join with it.
    auto t = hub->issueToken(account, d.pub());
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : "";
  }

  // id -> record of a device list.
  static std::map<std::string, json> byId(const json& list) {
    std::map<std::string, json> out;
    // A repeated id keeps just its last record, so the size of the result counts distinct ids. The
    // entries must be objects, which is why the test with bogus records indexes its list directly.
    for (const auto& d : list) out[d.value("id", "")] = d;
    return out;
  }

  TempDir dir;
  FakeClock clock;
  // The hub is built on the store and the clock, so it is declared after them and destroyed before
  // them.
  std::unique_ptr<Store> store;
  std::unique_ptr<Hub> hub;
  std::string account;
  int changes = 0;
  Dev a{identity(1)}, b{identity(2)}, c{identity(3)};
};

TEST_F(HubTest, JoinRegistersTheDeviceOfTheToken) {
  add(b, "Desk");
  std::string t = token(a);
  HttpAnswer answer = join(a, t);
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = parseJson(answer.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["account"], account);
  EXPECT_EQ((*body)["device"], a.id());
  auto list = byId((*body)["devices"]);
  ASSERT_EQ(list.size(), 2u);
  // Comparing the whole dump also catches extra members: a joined device that has not connected
  // has no "online" or "last_seen". Keys are sorted by this JSON type, so the order in the
  // initializer does not matter.
  EXPECT_EQ(list[a.id()].dump(), json({{"created", kStart},
                                       {"id", a.id()},
                                       {"name", "Laptop"},
                                       {"platform", "linux-laptop"},
                                       {"pub", a.pub()}})
                                     .dump());
  EXPECT_EQ(list[b.id()]["name"], "Desk");
  // The token stays good for a later join of the same key (a rename on the way).
  answer = join(a, t, std::string(70, 'n') + "\xFF");
  // The 70 letters are cut to 64, and the invalid last byte leaves no trace in the stored name. A
  // join repairs a bad name where a rename request refuses it.
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(byId(json::parse(answer.body)["devices"])[a.id()]["name"], std::string(64, 'n'));
  // Characters a name may not hold are dropped, as the devices drop them themselves.
  answer = join(a, t, "Desk\u202Etxt.exe\u2028two\x01");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The direction override, the line separator and the control character vanish without a space in
  // their place, so "Desk" and "txt.exe" run together.
  EXPECT_EQ(byId(json::parse(answer.body)["devices"])[a.id()]["name"], "Desktxt.exetwo");
}

TEST_F(HubTest, JoinRefusals) {
  // Issued before the clock moves 3601 s, one second past the token lifetime, while the tokens
  // below are issued after it and are still young. Swapping these lines would make this token
  // valid.
  auto expired = token(c);
  clock.advance(3601s);
  std::string fresh = token(a);
  std::string forB = token(b);
  auto other = hub->createAccount("");
  ASSERT_TRUE(other);
  // The token is taken while the second account exists and the account is deleted afterwards, so
  // it is refused for its account being gone and not for its age.
  auto tokenOfGone = hub->issueToken(*other, c.pub());
  ASSERT_TRUE(tokenOfGone);
  ASSERT_TRUE(hub->deleteAccount(*other));

  auto body = [&](const std::string& pub, const std::string& tok) {
    ordered_json j;
    j["name"] = "n";
    j["pub"] = pub;
    j["token"] = tok;
    return dumpJson(j);
  };
  // The refusals differ by cause: 400 for a body that can't be used, 401 for a token that is not
  // good, 403 for a good token held by the wrong device. The body "[1]" is valid JSON but is
  // refused like broken text, because an object is needed.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/v1/join", "", 405, "Use POST for this address."},
      {"POST", "/v1/nothing", "{}", 404, "There is nothing at this address."},
      {"POST", "/v1/join", "not json", 400, "The request is not valid JSON."},
      {"POST", "/v1/join", "[1]", 400, "The request is not valid JSON."},
      {"POST", "/v1/join", std::string(100, '[') + std::string(100, ']'), 400,
       "The request is not valid JSON."},
      {"POST", "/v1/join", R"({"pub":5})", 400, "\"pub\" must be a text."},
      {"POST", "/v1/join", body("short", fresh), 400, "The device key is not valid."},
      {"POST", "/v1/join", body(a.pub(), ""), 401,
       "The account token is not valid. Sign in again."},
      {"POST", "/v1/join", body(a.pub(), "made-up"), 401,
       "The account token is not valid. Sign in again."},
      {"POST", "/v1/join", body(c.pub(), expired), 401,
       "The account token is not valid. Sign in again."},
      {"POST", "/v1/join", body(c.pub(), *tokenOfGone), 401,
       "The account token is not valid. Sign in again."},
      {"POST", "/v1/join", body(a.pub(), forB), 403,
       "The account token was issued for another device."},
  };
  for (const auto& k : cases) {
    HttpAnswer answer = hub->http(HttpRequest{k.method, k.target, k.body, "192.0.2.1"});
    EXPECT_EQ(answer.status, k.status) << k.body;
    EXPECT_EQ(answer.body, dumpJson(ordered_json{{"error", k.error}})) << k.body;
  }
  // No refused request left a device behind, including those that carried a good token.
  EXPECT_TRUE(hub->devices(account)->empty());
}

TEST_F(HubTest, JoinStopsAtTheDeviceLimit) {
  Dev d{identity(4)};
  for (Dev* x : {&a, &b, &c}) add(*x);
  // The token is still issued for a full account; the limit of 3 is applied when the fourth device
  // tries to join.
  HttpAnswer answer = join(d, token(d));
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, R"({"error":"The account has too many devices. Remove one first."})");
}

TEST_F(HubTest, AdmissionNeedsTheDeviceOnTheAccount) {
  add(a);
  auto other = hub->createAccount("x y");
  ASSERT_TRUE(other);
  // With a repeated "account" the first value counts, so the trailing "ignored" does no harm.
  // Missing parameters give 403 like an unknown account does, and the same body, so the answer
  // does not tell which part was wrong.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/v1/connect?account=" + account + "&device=" + a.id(), 101},
      {"/v1/connect?device=" + a.id() + "&account=" + account + "&account=ignored", 101},
      {"/v1/connect?account=" + account + "&device=" + b.id(), 403},
      {"/v1/connect?account=x+y&device=" + a.id(), 403},
      {"/v1/connect?account=nobody&device=" + a.id(), 403},
      {"/v1/connect", 403},
      {"/v1/other?account=" + account + "&device=" + a.id(), 404},
  };
  for (const auto& k : cases) {
    Admission adm = hub->admit(k.target);
    EXPECT_EQ(adm.status, k.status) << k.target;
    if (k.status == 403) {
      EXPECT_EQ(adm.body, R"({"error":"this device is not on the account"})");
    }
  }
  // The same "x+y" target was refused in the table because the device was not yet on that account.
  // Now that it is, both "%20" and "+" are read as a space.
  ASSERT_TRUE(hub->addDevice(*other, a.pub(), "n", ""));
  EXPECT_EQ(hub->admit("/v1/connect?account=x%20y&device=" + a.id()).status, 101);
  EXPECT_EQ(hub->admit("/v1/connect?account=x+y&device=" + a.id()).account, "x y");
}

TEST_F(HubTest, ReadyListsTheAccountWithOnlineAndSameNetwork) {
  add(a, "A");
  add(b, "B");
  add(c, "C");
  // The other two sign in first so that they are already online when the list for the last device
  // is made.
  signIn(b, "203.0.113.5");
  signIn(c, "203.0.113.9");
  json ready = signIn(a, "203.0.113.5");
  auto list = byId(ready["devices"]);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[a.id()].value("online", false), true);
  EXPECT_EQ(list[a.id()].value("same_network", false), false);  // not said of itself
  EXPECT_EQ(list[b.id()].value("online", false), true);
  EXPECT_EQ(list[b.id()].value("same_network", false), true);
  EXPECT_EQ(list[c.id()].value("online", false), true);
  // The third device connects from a different address, so the member is left out and not sent as
  // false.
  EXPECT_FALSE(list[c.id()].contains("same_network"));
  EXPECT_EQ(list[a.id()]["last_seen"], kStart);
  EXPECT_EQ(list[a.id()]["pub"], a.pub());
  EXPECT_EQ(list[a.id()]["name"], "A");
  EXPECT_TRUE(hub->online(account, a.id()));
}

TEST_F(HubTest, BadProofsAreRefusedAndClosed) {
  add(a);
  add(b);
  // Has the length of a real proof: 64 bytes take 86 characters in unpadded base64url. It
  // therefore decodes to a full signature of zero bytes and must fail on verification, not on its
  // length.
  std::string bad = std::string(86, 'A');
  // The signature cases each spoil one part of an otherwise good proof. They all get the same
  // text, so the device does not learn which part failed; a wrong or unreadable first message gets
  // a text of its own.
  struct Case {
    std::string name;
    std::function<std::string(const std::string& nonce)> message;
    std::string err;
  } cases[] = {
      {"signed by another key", [&](auto& n) { return authMsg(proof(*b.key, n, account, a.id())); },
       "the sign-in proof is not valid"},
      {"another nonce", [&](auto&) { return authMsg(proof(*a.key, "x", account, a.id())); },
       "the sign-in proof is not valid"},
      {"another account", [&](auto& n) { return authMsg(proof(*a.key, n, "acct", a.id())); },
       "the sign-in proof is not valid"},
      {"not base64url", [&](auto&) { return authMsg(std::string(86, '*')); },
       "the sign-in proof is not valid"},
      {"zeros", [&](auto&) { return authMsg(bad); }, "the sign-in proof is not valid"},
      {"no sig", [&](auto&) { return std::string(R"({"t":"auth"})"); },
       "the sign-in proof is not valid"},
      {"another type", [&](auto&) { return std::string(R"({"t":"hello"})"); },
       "the first message must be \"auth\""},
      {"unreadable", [&](auto&) { return std::string("{{"); },
       "the first message must be \"auth\""},
  };
  for (const auto& k : cases) {
    // A bad proof ends the session, so each case needs a new one with a new nonce.
    std::string nonce = open(a);
    EXPECT_EQ(nonce.size(), 43u);
    hub->onMessage(a.sid, k.message(nonce));
    EXPECT_EQ(a.peer.next(), dumpJson(ordered_json{{"t", "error"}, {"err", k.err}})) << k.name;
    EXPECT_TRUE(a.peer.closed) << k.name;
    EXPECT_FALSE(hub->online(account, a.id())) << k.name;
  }
}

TEST_F(HubTest, EachChallengeHasItsOwnNonce) {
  add(a);
  std::string first = open(a);
  hub->onClosed(a.sid);
  std::string second = open(a);
  EXPECT_NE(first, second);
  // The proof for the first challenge does not sign in the second session.
  hub->onMessage(a.sid, authMsg(proof(*a.key, first, account, a.id())));
  EXPECT_EQ(a.peer.nextJson()["t"], "error");
}

TEST_F(HubTest, ADeviceRemovedBeforeItsProofIsToldSo) {
  add(a);
  std::string nonce = open(a);
  // Removing through the store bypasses the hub, so the open session is not told at this moment.
  // The hub has to look the device up again when the proof arrives, and a correct proof then gets
  // "removed" and not "ready".
  ASSERT_TRUE(store->removeDevice(account, a.id()));
  hub->onMessage(a.sid, authMsg(proof(*a.key, nonce, account, a.id())));
  EXPECT_EQ(a.peer.next(), R"({"t":"removed"})");
  EXPECT_TRUE(a.peer.closed);
}

TEST_F(HubTest, HandshakeTimeoutClosesOnlySessionsNotReady) {
  add(a);
  add(b);
  open(a);
  signIn(b);
  // The timer callback may arrive after a session became ready, so the hub must check the stage
  // before it closes anything.
  hub->onHandshakeTimeout(a.sid);
  hub->onHandshakeTimeout(b.sid);
  EXPECT_TRUE(a.peer.closed);
  EXPECT_FALSE(b.peer.closed);
  EXPECT_TRUE(hub->online(account, b.id()));
}

TEST_F(HubTest, PingIsAnsweredInEveryStage) {
  add(a);
  open(a);
  hub->onMessage(a.sid, "ping");
  EXPECT_EQ(a.peer.next(), "pong");
  // A proof over the wrong nonce ends this session. Its error message is taken off the queue, and
  // the next sign-in starts a new session with a fresh peer.
  hub->onMessage(a.sid, authMsg(proof(*a.key, "x", account, a.id())));
  a.peer.next();
  signIn(a);
  hub->onMessage(a.sid, "ping");
  EXPECT_EQ(a.peer.next(), "pong");
  EXPECT_TRUE(a.peer.sent.empty());
}

TEST_F(HubTest, DeviceListsArePushedOnEveryChange) {
  add(a, "A");
  add(b, "B");
  signIn(a);
  signIn(b);
  // Checks the message type as well, so a different message in the queue fails here and not later
  // with a confusing online flag.
  auto onlineOf = [&](const json& msg, const Dev& d) {
    EXPECT_EQ(msg.value("t", ""), "devices") << msg.dump();
    return byId(msg["devices"])[d.id()].value("online", false);
  };
  // B came online.
  EXPECT_TRUE(onlineOf(a.peer.nextJson(), b));
  EXPECT_TRUE(b.peer.sent.empty());  // its "ready" already said so

  // A rename.
  hub->onMessage(b.sid, R"({"t":"rename","rid":"1","name":"Bee"})");
  // The device that renames itself gets its reply first and the new list after it. Since each step
  // takes exactly the expected messages, an extra push would shift all checks that follow.
  EXPECT_EQ(b.peer.next(), R"({"t":"reply","rid":"1","ok":true})");
  json pushed = a.peer.nextJson();
  EXPECT_EQ(byId(pushed["devices"])[b.id()]["name"], "Bee");
  EXPECT_EQ(byId(b.peer.nextJson()["devices"])[b.id()]["name"], "Bee");

  // A join of a new device.
  ASSERT_EQ(join(c, token(c)).status, 200);
  EXPECT_EQ(a.peer.nextJson()["devices"].size(), 3u);
  EXPECT_EQ(b.peer.nextJson()["devices"].size(), 3u);

  // B goes offline; its last-seen time is when it left.
  clock.advance(5s);
  hub->onClosed(b.sid);
  pushed = a.peer.nextJson();
  EXPECT_FALSE(onlineOf(pushed, b));
  // The device signed in at kStart and left 5 s later, so the value is kStart + 5000; keeping the
  // sign-in time would fail this.
  EXPECT_EQ(byId(pushed["devices"])[b.id()]["last_seen"], kStart + 5000);

  // Removal by the test API.
  ASSERT_TRUE(hub->removeDevice(account, c.id()));
  EXPECT_EQ(a.peer.nextJson()["devices"].size(), 2u);
  // Nothing else was sent, and an unchanged list is not sent again.
  ASSERT_TRUE(hub->addDevice(account, a.pub(), "A", "linux-laptop"));
  EXPECT_TRUE(a.peer.sent.empty());
  EXPECT_GT(changes, 0);
}

TEST_F(HubTest, ANewSessionOfTheSameDeviceReplacesTheOld) {
  add(a);
  add(b);
  signIn(b);
  signIn(a);
  b.peer.sent.clear();
  Hub::SessionId oldSid = a.sid;
  // A separate peer is needed because the open() helper would overwrite the old one and lose the
  // closed flag checked below.
  FakePeer second;
  Hub::SessionId sid = hub->open(second, admission(a), "198.51.100.1");
  json challenge = parseJson(second.next()).value();
  hub->onMessage(sid, authMsg(proof(*a.key, challenge["nonce"], account, a.id())));
  EXPECT_EQ(parseJson(second.next())->value("t", ""), "ready");
  EXPECT_TRUE(a.peer.closed);
  EXPECT_TRUE(hub->online(account, a.id()));
  // The old session's end does not mark the device offline.
  hub->onClosed(oldSid);
  EXPECT_TRUE(hub->online(account, a.id()));
  // The device was online before and after the switch, so the list did not change and the other
  // device hears nothing.
  EXPECT_TRUE(b.peer.sent.empty());
}

TEST_F(HubTest, SignalsAreRelayedWithinTheAccountOnly) {
  add(a);
  add(b);
  add(c);
  signIn(a);
  signIn(b);
  auto other = hub->createAccount("");
  ASSERT_TRUE(other);
  a.peer.sent.clear();
  // Signals that can't be delivered are dropped without telling the sender. The UTF-8 check covers
  // the whole message, including members that are not passed on, and a null "data" counts as
  // missing.
  struct Case {
    std::string name;
    std::string message;
    bool relayed;
  } cases[] = {
      // Relayed as written, invalid UTF-8 would make B's WebSocket end its session.
      {"invalid UTF-8 data", "{\"t\":\"signal\",\"to\":\"" + b.id() + "\",\"data\":\"\xff\xfe\"}",
       false},
      {"invalid UTF-8 inside the data",
       "{\"t\":\"signal\",\"to\":\"" + b.id() + "\",\"data\":{\"k\":[\"a\xc3\"]}}", false},
      {"invalid UTF-8 in another member",
       "{\"t\":\"signal\",\"to\":\"" + b.id() + "\",\"x\":\"\xed\xa0\x80\",\"data\":1}", false},
      {"to B", R"({"t":"signal","to":")" + b.id() + R"(","data":{"k": [1, 2.50]}})", true},
      {"string data", R"({"t":"signal","to":")" + b.id() + R"(","data":"x"})", true},
      {"offline device", R"({"t":"signal","to":")" + c.id() + R"(","data":1})", false},
      {"unknown device", R"({"t":"signal","to":"nobody","data":1})", false},
      {"no data", R"({"t":"signal","to":")" + b.id() + R"("})", false},
      {"null data", R"({"t":"signal","to":")" + b.id() + R"(","data":null})", false},
      {"no receiver", R"({"t":"signal","data":1})", false},
      {"too large to deliver",
       R"({"t":"signal","to":")" + b.id() + R"(","data":")" + std::string(kMaxMessage, 'x') + "\"}",
       false},
  };
  for (const auto& k : cases) {
    hub->onMessage(a.sid, k.message);
    if (k.relayed) {
      auto sent = decodeSvcMsg(k.message, SvcDevices::Skip).value();
      // The hub fills in "from" with the sending session's device and drops "to"; the data text is
      // put in as the decoder returns it, without a second serialization.
      EXPECT_EQ(b.peer.next(),
                R"({"t":"signal","from":")" + a.id() + R"(","data":)" + sent.data + "}")
          << k.name;
    }
    EXPECT_TRUE(b.peer.sent.empty()) << k.name;
    EXPECT_TRUE(a.peer.sent.empty()) << k.name;
  }
  // A device of another account with a session is not reachable either.
  ASSERT_TRUE(hub->addDevice(*other, c.pub(), "c", ""));
  Admission adm = admission(c, *other);
  c.sid = hub->open(c.peer, adm, "1.2.3.4");
  auto nonce = c.peer.nextJson()["nonce"].get<std::string>();
  hub->onMessage(c.sid, authMsg(proof(*c.key, nonce, *other, c.id())));
  c.peer.sent.clear();
  hub->onMessage(a.sid, R"({"t":"signal","to":")" + c.id() + R"(","data":1})");
  EXPECT_TRUE(c.peer.sent.empty());
}

TEST_F(HubTest, RequestsAndTheirReplies) {
  add(a);
  add(b);
  add(c);
  signIn(a);
  signIn(b);
  a.peer.sent.clear();
  std::string goodToken = token(a);
  std::string tokenOfB = token(b);
  // A known request is answered even without "rid", and the reply then has none either. An unknown
  // type is answered just when it carries a "rid", since otherwise it may not be a request at all.
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {R"({"t":"rename","rid":"1","name":"New name"})", R"({"t":"reply","rid":"1","ok":true})"},
      {R"({"t":"rename","rid":"2","name":""})",
       R"({"t":"reply","rid":"2","err":"Use a name of 1 to 64 characters."})"},
      {R"({"t":"rename","rid":"3","name":")" + std::string(65, 'x') + R"("})",
       R"({"t":"reply","rid":"3","err":"Use a name of 1 to 64 characters."})"},
      {R"({"t":"rename","rid":"4","name":")" + std::string(64, 'x') + R"("})",
       R"({"t":"reply","rid":"4","ok":true})"},
      {R"({"t":"token","rid":"5","token":")" + goodToken + R"("})",
       R"({"t":"reply","rid":"5","ok":true})"},
      {R"({"t":"token","rid":"6","token":")" + tokenOfB + R"("})",
       R"({"t":"reply","rid":"6","err":"the account token is not valid"})"},
      {R"({"t":"token","rid":"7"})",
       R"({"t":"reply","rid":"7","err":"the account token is not valid"})"},
      {R"({"t":"remove","rid":"8"})", R"({"t":"reply","rid":"8","err":"no device was named"})"},
      {R"({"t":"remove","rid":"9","id":"nobody"})",
       R"({"t":"reply","rid":"9","err":"the device is not on the account"})"},
      {R"({"t":"frobnicate","rid":"10"})",
       R"({"t":"reply","rid":"10","err":"unknown request \"frobnicate\""})"},
      {R"({"t":"remove","id":"nobody"})",
       R"({"t":"reply","err":"the device is not on the account"})"},
      // Refused as a device refuses them: control, format and separator characters.
      {R"({"t":"rename","rid":"11","name":"a\u202eb"})",
       R"({"t":"reply","rid":"11","err":"Use a name of 1 to 64 characters."})"},
      {R"({"t":"rename","rid":"12","name":"a\u2028b"})",
       R"({"t":"reply","rid":"12","err":"Use a name of 1 to 64 characters."})"},
      {R"({"t":"rename","rid":"13","name":"a\u0085b"})",
       R"({"t":"reply","rid":"13","err":"Use a name of 1 to 64 characters."})"},
  };
  for (const auto& k : cases) {
    hub->onMessage(a.sid, k.request);
    EXPECT_EQ(a.peer.next(), k.reply) << k.request;
    // A successful rename also pushes a list to the device that asked, so lists are taken off the
    // queue before the next request.
    while (!a.peer.sent.empty() && a.peer.nextJson()["t"] == "devices") {
    }
    EXPECT_TRUE(a.peer.sent.empty()) << k.request;
  }
  // Messages that are not requests get nothing.
  for (const char* noise : {R"({"t":"frobnicate"})", R"({"t":"pong"})", "{", R"({"t":5})"}) {
    hub->onMessage(a.sid, noise);
    EXPECT_TRUE(a.peer.sent.empty()) << noise;
  }
  EXPECT_FALSE(a.peer.closed);
  // The name is still the one from request 4, so the refused renames after it changed nothing.
  EXPECT_EQ((*store->device(account, a.id()))->name, std::string(64, 'x'));
}

TEST_F(HubTest, TokensExpireForTheTokenRequest) {
  add(a);
  signIn(a);
  std::string t = token(a);
  // Exactly the token lifetime, not a moment more: a token whose age equals the limit is already
  // expired.
  clock.advance(3600s);
  hub->onMessage(a.sid, R"({"t":"token","rid":"1","token":")" + t + R"("})");
  EXPECT_EQ(a.peer.next(), R"({"t":"reply","rid":"1","err":"the account token is not valid"})");
}

TEST_F(HubTest, RemovingAnotherDeviceEndsItsSession) {
  add(a);
  add(b);
  signIn(a);
  signIn(b);
  a.peer.sent.clear();
  b.peer.sent.clear();
  hub->onMessage(a.sid, R"({"t":"remove","rid":"4","id":")" + b.id() + R"("})");
  // The reply comes before the new list, so the device that asked knows its request worked before
  // it sees the effect.
  EXPECT_EQ(a.peer.next(), R"({"t":"reply","rid":"4","ok":true})");
  EXPECT_EQ(b.peer.next(), R"({"t":"removed"})");
  EXPECT_TRUE(b.peer.closed);
  auto list = a.peer.nextJson();
  EXPECT_EQ(list["t"], "devices");
  EXPECT_EQ(list["devices"].size(), 1u);
  EXPECT_FALSE(hub->online(account, b.id()));
  EXPECT_EQ(hub->admit("/v1/connect?account=" + account + "&device=" + b.id()).status, 403);
}

TEST_F(HubTest, RemovingItselfKeepsTheSessionButDetachesIt) {
  add(a);
  add(b);
  signIn(a);
  signIn(b);
  a.peer.sent.clear();
  b.peer.sent.clear();
  hub->onMessage(a.sid, R"({"t":"remove","rid":"1","id":")" + a.id() + R"("})");
  EXPECT_EQ(a.peer.next(), R"({"t":"reply","rid":"1","ok":true})");
  EXPECT_TRUE(a.peer.sent.empty());  // no "removed", no list
  EXPECT_FALSE(a.peer.closed);
  EXPECT_EQ(b.peer.nextJson()["devices"].size(), 1u);
  // Detached: no signals reach it, its requests are refused, pings still answered.
  hub->onMessage(b.sid, R"({"t":"signal","to":")" + a.id() + R"(","data":1})");
  EXPECT_TRUE(a.peer.sent.empty());
  hub->onMessage(a.sid, R"({"t":"rename","rid":"2","name":"x"})");
  EXPECT_EQ(a.peer.next(), R"({"t":"reply","rid":"2","err":"this device is not on the account"})");
  hub->onMessage(a.sid, "ping");
  EXPECT_EQ(a.peer.next(), "pong");
  hub->onClosed(a.sid);
  // The list without this device went out when it was removed, so the end of its detached session
  // changes nothing for the others.
  EXPECT_TRUE(b.peer.sent.empty());
}

TEST_F(HubTest, DeletingTheAccountRemovesEveryOtherSession) {
  add(a);
  add(b);
  add(c);
  signIn(a);
  signIn(b);
  open(c);  // still signing in
  a.peer.sent.clear();
  b.peer.sent.clear();
  hub->onMessage(a.sid, R"({"t":"delete_account","rid":"9"})");
  EXPECT_EQ(a.peer.next(), R"({"t":"reply","rid":"9","ok":true})");
  EXPECT_TRUE(a.peer.sent.empty());
  EXPECT_FALSE(a.peer.closed);
  // The third device had not sent its proof yet, so sessions that are still signing in must be
  // found by account too, not just the ready ones.
  for (Dev* d : {&b, &c}) {
    EXPECT_EQ(d->peer.next(), R"({"t":"removed"})");
    EXPECT_TRUE(d->peer.closed);
  }
  EXPECT_FALSE(*store->accountExists(account));
  EXPECT_FALSE(hub->online(account, a.id()));
}

TEST_F(HubTest, SendRawReachesReadySessions) {
  add(a);
  signIn(a);
  a.peer.sent.clear();
  // The text is sent as given, three times, without a check that it is JSON. A device without a
  // ready session gives NotFound.
  ASSERT_TRUE(hub->sendRaw(a.id(), "[[[", 3));
  EXPECT_EQ(a.peer.sent, (std::deque<std::string>{"[[[", "[[[", "[[["}));
  auto none = hub->sendRaw(b.id(), "x", 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Code::NotFound);
}

// Knobs: each fault, set for every device, and what a signing-in device sees.
TEST_F(HubTest, FaultKnobsDuringSignIn) {
  add(a);
  struct Case {
    std::string name;
    Faults faults;
    std::vector<std::string> sent;  // everything the device gets
    bool closed;
    bool stalled;
    bool online;
  };
  // Starts from default faults and sets what the case names, so the knobs of different cases don't
  // mix.
  auto with = [](auto set) {
    Faults f;
    set(f);
    return f;
  };
  // An empty refusal text still refuses, with an error that has no "err", so it is not the same as
  // leaving the knob unset. A stall after "ready" leaves the device online, because the hub still
  // counts the session.
  std::vector<Case> cases = {
      {"challenge without nonce",
       with([](Faults& f) { f.challengeWithoutNonce = true; }),
       {R"({"t":"challenge"})"},
       false,
       false,
       false},
      {"removed at challenge",
       with([](Faults& f) { f.removedAtChallenge = true; }),
       {R"({"t":"removed"})"},
       true,
       false,
       false},
      {"stall at challenge",
       with([](Faults& f) { f.stall = Stall::Challenge; }),
       {},
       false,
       true,
       false},
      {"stall at auth",
       with([](Faults& f) { f.stall = Stall::Auth; }),
       {"challenge"},
       false,
       true,
       false},
      {"refused auth",
       with([](Faults& f) { f.refuseAuth = "account suspended"; }),
       {"challenge", R"({"t":"error","err":"account suspended"})"},
       true,
       false,
       false},
      {"refused auth without err",
       with([](Faults& f) { f.refuseAuth = ""; }),
       {"challenge", R"({"t":"error"})"},
       true,
       false,
       false},
      {"removed at ready",
       with([](Faults& f) { f.removedAtReady = true; }),
       {"challenge", R"({"t":"removed"})"},
       true,
       false,
       false},
      {"stall after ready",
       with([](Faults& f) { f.stall = Stall::Ready; }),
       {"challenge", "ready"},
       false,
       true,
       true},
      {"another device's faults",
       with([&](Faults& f) {
         f.device = b.id();
         f.refuseAuth = "x";
       }),
       {"challenge", "ready"},
       false,
       false,
       true},
  };
  for (const auto& k : cases) {
    hub->setFaults(k.faults);
    Admission adm = admission(a);
    ASSERT_EQ(adm.status, 101);
    a.peer = FakePeer();
    a.sid = hub->open(a.peer, adm, "1.2.3.4");
    std::vector<std::string> got;
    std::string nonce;
    // A stall at the challenge leaves the queue empty, and a challenge without a nonce can't be
    // answered. In both cases no proof is sent and the session stays where it is.
    if (!a.peer.sent.empty()) {
      got.push_back(a.peer.next());
      auto j = parseJson(got.back()).value();
      if (j["t"] == "challenge" && j.contains("nonce")) {
        // The nonce differs between sessions, so the text is replaced by a short word to compare
        // with; "ready" is treated the same way below.
        got.back() = "challenge";
        nonce = j["nonce"];
        hub->onMessage(a.sid, authMsg(proof(*a.key, nonce, account, a.id())));
      }
    }
    while (!a.peer.sent.empty()) {
      got.push_back(a.peer.next());
      if (parseJson(got.back())->value("t", "") == "ready") got.back() = "ready";
    }
    EXPECT_EQ(got, k.sent) << k.name;
    EXPECT_EQ(a.peer.closed, k.closed) << k.name;
    EXPECT_EQ(a.peer.stalled, k.stalled) << k.name;
    EXPECT_EQ(hub->online(account, a.id()), k.online) << k.name;
    // A stalled session ignores what it is sent, and nothing ends it from the hub's side.
    hub->onMessage(a.sid, "ping");
    hub->onHandshakeTimeout(a.sid);
    if (k.stalled) {
      EXPECT_TRUE(a.peer.sent.empty() && !a.peer.closed) << k.name;
    }
    // Ends the session so the next case starts with the device offline; the stall after "ready"
    // would otherwise leave it online.
    hub->onClosed(a.sid);
  }
}

TEST_F(HubTest, FaultKnobsBeforeTheSession) {
  add(a);
  Faults f;
  f.forbidUpgrade = true;
  hub->setFaults(f);
  Admission adm = admission(a);
  EXPECT_EQ(adm.status, 403);
  // The forced refusal has the same status and body as a real one, so a device can't tell them
  // apart.
  EXPECT_EQ(adm.body, R"({"error":"this device is not on the account"})");

  f = Faults();
  f.stall = Stall::Upgrade;
  hub->setFaults(f);
  EXPECT_TRUE(admission(a).stall);

  f = Faults();
  f.stall = Stall::Join;
  hub->setFaults(f);
  EXPECT_TRUE(join(a, token(a)).stall);
  // The stall knob stays set but now names another device, so this join must go through normally.
  f.device = b.id();
  hub->setFaults(f);
  EXPECT_EQ(join(a, token(a)).status, 200);
}

TEST_F(HubTest, FaultKnobsForRequests) {
  add(a);
  add(b);
  signIn(a);
  a.peer.sent.clear();
  // The faults are set after sign-in and apply to the session already open. A refusal without text
  // gives a reply with neither "ok" nor "err".
  struct Case {
    RequestFault fault;
    std::string text;
    std::string reply;  // "" for none
  } cases[] = {
      {RequestFault::NoReply, "", ""},
      {RequestFault::Refuse, "", R"({"t":"reply","rid":"1"})"},
      {RequestFault::Refuse, "not today", R"({"t":"reply","rid":"1","err":"not today"})"},
  };
  for (const auto& k : cases) {
    Faults f;
    f.requests = k.fault;
    f.refuseText = k.text;
    hub->setFaults(f);
    for (const std::string& req : {R"({"t":"remove","rid":"1","id":")" + b.id() + R"("})",
                                   std::string(R"({"t":"rename","rid":"1","name":"x"})"),
                                   std::string(R"({"t":"delete_account","rid":"1"})")}) {
      hub->onMessage(a.sid, req);
      EXPECT_EQ(a.peer.next(), k.reply) << req;
      EXPECT_TRUE(a.peer.sent.empty()) << req;
    }
  }
  // Nothing was carried out.
  EXPECT_EQ(hub->devices(account)->size(), 2u);
  EXPECT_EQ((*store->device(account, a.id()))->name, "dev");
}

TEST_F(HubTest, BogusRecordsAreAppendedToEveryList) {
  add(a);
  Faults f;
  f.extraDevices = {R"({"id":"forged","name":"x","pub":"y"})", "7"};
  hub->setFaults(f);
  json ready = signIn(a);
  // One real device plus two bogus entries. The extras are JSON texts put after the real records,
  // and one of them is not even an object.
  ASSERT_EQ(ready["devices"].size(), 3u);
  EXPECT_EQ(ready["devices"][1]["id"], "forged");
  EXPECT_EQ(ready["devices"][2], 7);
  HttpAnswer answer = join(b, token(b));
  // Two real devices and two bogus entries make 4, more than the limit of 3, yet the join
  // succeeds: the limit counts stored devices, not what the list shows.
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(parseJson(answer.body)->at("devices").size(), 4u);
  json pushed = a.peer.nextJson();
  EXPECT_EQ(pushed["t"], "devices");
  EXPECT_EQ(pushed["devices"].size(), 4u);
}

}  // namespace
}  // namespace qmr::svc
