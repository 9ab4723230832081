/*
 * Exercises a running Server from outside: tests open real HTTP and WebSocket connections with
 * httpRequest and WsClient, and compare statuses and message text with what the protocol promises.
 * The fixture starts a server and an account before each test; a test then adds devices, signs
 * them in and reads what the service sends. Calls ending in ForTest reach into the running server
 * to prepare state, set faults or wait for a device to come online. Because replies and pushes
 * share one connection, many tests depend on reading messages in the exact order they arrive.
 */
#include "services/server.h"

#include <gtest/gtest.h>

#include "services/server_testing.h"
#include "services/service_fixture.h"
#include "services/test_cert.h"
#include "services/test_client.h"
#include "tests/support/fails_with.h"
#include "tests/support/local_service.h"
#include "tests/support/temp_dir.h"

namespace qmr::svc {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

// Holds one account and two identities, neither of which belongs to the account until a test adds
// or joins it. A test that needs other limits calls start() again; the account and its devices
// carry over, since they live in the state directory.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Replaces the running server, if there is one. A failed ASSERT here returns from this helper,
  // not from the test that called it.
  void start(ServerOptions o = {}) {
    auto s = server.start(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    // Created on the first start alone. Later starts must find the account in the stored state,
    // which is what StateSurvivesARestart relies on.
    if (account.empty()) {
      // This local hides the identity of the same name inside the block.
      auto a = createAccountForTest(*server);
      ASSERT_TRUE(a) << a.error().text();
      account = *a;
    }
  }

  // Takes the port at the time of the call, so options made before a restart may point at the old
  // server. Call it after start().
  ClientOptions client(std::chrono::milliseconds idle = 0ms) {
    ClientOptions o;
    o.port = server->port();
    o.idle = idle;
    return o;
  }

  // Puts the device on the account directly, without a token or a join request.
  void add(const Identity& who, const std::string& name = "dev") {
    auto r = addDeviceForTest(*server, account, PubText(who.pub), name);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Reads until a message of type `t` arrives; "" when the session ends first.
  static std::string readUntil(WsClient& ws, const std::string& t) {
    // The bound keeps a stream of other messages from holding the test forever; after 100 that
    // don't match, the result is "" as well.
    for (int i = 0; i < 100; ++i) {
      auto m = ws.read();
      if (!m) return "";
      auto j = parseJson(*m);
      // The plain comparison finds bare texts such as "pong", which are not JSON objects.
      // is_object() has to come before value(), which throws on an array or a number.
      if ((*m == t) || (j && j->is_object() && j->value("t", "") == t)) return *m;
    }
    return "";
  }

  LocalService server;
  std::string account;
  std::shared_ptr<const Identity> a = testIdentity(1), b = testIdentity(2);
};

TEST_F(ServerTest, ListensOnTheGivenAddress) {
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()));
  // The core falls back to this same constant, so a change to it affects more than the service.
  EXPECT_EQ(std::string(kDefaultListen), "127.0.0.1:47790");
}

// Runs beside the fixture's server, whose port the last case asks for again to provoke the bind
// error. The certificate case names no key, so it is refused as an incomplete pair.
TEST_F(ServerTest, StartRefusals) {
  struct Case {
    std::string listen, cert, key;
    Code code;
    std::string message;
  } cases[] = {
      {"127.0.0.1", "", "", Code::Invalid, "bad listen address \"127.0.0.1\": no port"},
      {"127.0.0.1:99999", "", "", Code::Invalid,
       "bad listen address \"127.0.0.1:99999\": bad port"},
      {"localhost:1", "", "", Code::Invalid,
       "bad listen address \"localhost:1\": \"localhost\" is not an IP address"},
      {"127.0.0.1:0", "cert.pem", "", Code::Invalid,
       "give both --tls-cert and --tls-key, or neither"},
      {"127.0.0.1:" + std::to_string(server->port()), "", "", Code::Io,
       "listen on 127.0.0.1:" + std::to_string(server->port()) + ": bind: Address already in use"},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.stateDir = server.stateDir();
    o.listen = c.listen;
    o.tlsCert = c.cert;
    o.tlsKey = c.key;
    auto s = Server::start(o);
    ASSERT_FALSE(s) << c.listen;
    EXPECT_EQ(s.error().code, c.code) << c.listen;
    EXPECT_EQ(s.error().message, c.message);
  }
}

// The other device is added first, so the successful join must list two. The refusals that follow
// tell a bad token (401), a known path with the wrong method (405) and an unknown path (404)
// apart, each with a JSON "error".
TEST_F(ServerTest, JoinOverHttp) {
  add(*b, "Desk");
  auto token = issueTokenForTest(*server, account, PubText(a->pub));
  ASSERT_TRUE(token);
  auto reply = httpRequest(client(), "POST", "/v1/join", joinBody(*a, *token, "Laptop"));
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->status, 200) << reply->body;
  auto body = parseJson(reply->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["account"], account);
  EXPECT_EQ((*body)["device"], a->id);
  EXPECT_EQ((*body)["devices"].size(), 2u);

  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"POST", "/v1/join", joinBody(*a, "wrong", "Laptop"), 401},
      {"GET", "/v1/join", "", 405},
      {"POST", "/", "{}", 404},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(client(), c.method, c.target, c.body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.target;
    auto err = parseJson(r->body);
    EXPECT_TRUE(err && err->contains("error")) << r->body;
  }
}

TEST_F(ServerTest, RequestSizeBounds) {
  // One byte over the limit; substr(1) below drops a byte to land exactly on it. The 400 answers
  // show that the size was accepted and the content then refused. For headers, 8200 bytes alone
  // exceed 8192, while 7000 leave 1192 for the rest of the head.
  std::string fill(kMaxMessage + 1, ' ');
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  } cases[] = {
      {"header over 8 KiB", {{"X-Fill", std::string(8200, 'h')}}, "{}", 431},
      {"header just under", {{"X-Fill", std::string(7000, 'h')}}, "{}", 400},
      {"body over 1 MiB", {}, fill, 413},
      {"body of 1 MiB", {}, fill.substr(1), 400},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(client(), "POST", "/v1/join", c.body, c.headers);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }
}

// A device not on the account and an unknown account get the same 403, before any WebSocket
// exists.
TEST_F(ServerTest, UpgradeAnswers) {
  add(*a);
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {connectTarget(account, b->id), 403},
      {connectTarget("nobody", a->id), 403},
      {"/v1/other", 404},
      {connectTarget(account, a->id), 101},
  };
  for (const auto& c : cases) {
    WsClient ws(client());
    auto status = ws.connect(c.target);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, c.status) << c.target;
  }
}

TEST_F(ServerTest, SessionsSignInRelayAndSeeEachOther) {
  add(*a, "A");
  add(*b, "B");
  WsClient wa(client()), wb(client());
  json ready = signIn(wa, *a, account);
  // The list includes the second device although it has not connected yet.
  ASSERT_EQ(ready["devices"].size(), 2u);
  ASSERT_TRUE(waitOnlineForTest(*server, account, a->id, true, 10s));

  ASSERT_TRUE(wa.write("ping"));
  EXPECT_EQ(*wa.read(), "pong");

  signIn(wb, *b, account);
  auto pushed = parseJson(*wa.read()).value();
  EXPECT_EQ(pushed["t"], "devices");
  // A missing "online" counts as offline, here and in the check after B leaves.
  for (auto& d : pushed["devices"]) EXPECT_EQ(d.value("online", false), true) << d.dump();

  // A signal arrives with its payload as written.
  ASSERT_TRUE(wa.write(R"({"t":"signal","to":")" + b->id + R"(","data":{"x": [1, 2.50]}})"));
  EXPECT_EQ(*wb.read(), R"({"t":"signal","from":")" + a->id + R"(","data":{"x": [1, 2.50]}})");

  // A request with its reply.
  ASSERT_TRUE(wb.write(R"({"t":"rename","rid":"1","name":"Bee"})"));
  EXPECT_EQ(*wb.read(), R"({"t":"reply","rid":"1","ok":true})");
  pushed = parseJson(*wa.read()).value();
  EXPECT_EQ(pushed["t"], "devices");

  // B leaves: A learns it is offline.
  ASSERT_TRUE(wb.close());
  pushed = parseJson(*wa.read()).value();
  ASSERT_EQ(pushed["t"], "devices");
  for (auto& d : pushed["devices"]) {
    EXPECT_EQ(d.value("online", false), d["id"] == a->id) << d.dump();
  }
}

TEST_F(ServerTest, BinaryMessagesAreIgnoredAndTheReceiverStaysConnected) {
  add(*a, "A");
  add(*b, "B");
  WsClient wa(client()), wb(client());
  signIn(wa, *a, account);
  signIn(wb, *b, account);
  ASSERT_FALSE(readUntil(wa, "devices").empty());  // B came online
  const std::string to = R"({"t":"signal","to":")" + b->id + R"(","data":)";
  // Bytes that no text message may carry, then a binary message that would be valid text.
  ASSERT_TRUE(wa.writeBinary(to + "\"\xff\xfe\"}"));
  ASSERT_TRUE(wa.writeBinary(to + "\"binary\"}"));
  ASSERT_TRUE(wa.write("ping"));
  EXPECT_EQ(*wa.read(), "pong");  // ignored, not a reason to end A's session either
  ASSERT_TRUE(wa.write(to + "\"later\"}"));
  // The first message after sign-in must be "later"; a relayed binary message would have arrived
  // ahead of it.
  auto got = wb.read();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, R"({"t":"signal","from":")" + a->id + R"(","data":"later"})");
  ASSERT_TRUE(wb.write("ping"));
  EXPECT_EQ(*wb.read(), "pong");
  EXPECT_TRUE(waitOnlineForTest(*server, account, b->id, true, 10s));
}

TEST_F(ServerTest, ABadProofGetsAnErrorAndTheSessionEnds) {
  add(*a);
  WsClient ws(client());
  ASSERT_EQ(*ws.connect(connectTarget(account, a->id)), 101);
  auto challenge = parseJson(*ws.read()).value();
  // The target names one device and the proof is made with the other's identity. The upgrade still
  // succeeds, because the signature is not checked until this message.
  ASSERT_TRUE(ws.write(authFor(*b, challenge["nonce"], account)));
  EXPECT_EQ(*ws.read(), R"({"t":"error","err":"the sign-in proof is not valid"})");
  auto end = ws.read();
  ASSERT_FALSE(end);
  EXPECT_THAT(end, FailsWith(Code::Io, "closed"));
}

// The client takes the challenge and never answers it, so the 200 ms handshake limit ends the
// session.
TEST_F(ServerTest, ASessionNotSignedInInTimeIsClosed) {
  ServerOptions o;
  o.handshakeTime = 200ms;
  start(o);
  add(*a);
  WsClient ws(client());
  ASSERT_EQ(*ws.connect(connectTarget(account, a->id)), 101);
  EXPECT_TRUE(parseJson(*ws.read())->value("t", "") == "challenge");
  auto end = ws.read();
  ASSERT_FALSE(end);
  EXPECT_THAT(end, FailsWith(Code::Io, "closed"));
}

TEST_F(ServerTest, MessageSizeBound) {
  add(*a);
  add(*b);
  WsClient wa(client()), wb(client());
  signIn(wa, *a, account);
  signIn(wb, *b, account);
  // Consumes the push caused by B signing in. Otherwise the last check of this test would find
  // that one instead of the push for B leaving.
  readUntil(wa, "devices");
  // 1 MiB is still read (and, not being JSON, skipped).
  ASSERT_TRUE(wb.write(std::string(kMaxMessage, 'x')));
  ASSERT_TRUE(wb.write("ping"));
  EXPECT_EQ(*wb.read(), "pong");
  // One byte more ends the session.
  ASSERT_TRUE(wb.write(std::string(kMaxMessage + 1, 'x')));
  auto end = wb.read();
  ASSERT_FALSE(end);
  ASSERT_TRUE(waitOnlineForTest(*server, account, b->id, false, 10s));
  EXPECT_FALSE(readUntil(wa, "devices").empty());
}

TEST_F(ServerTest, ADeviceThatStopsReadingIsDropped) {
  ServerOptions o;
  // Four signals of 64 KiB payload already exceed this cap, once the socket buffers in between are
  // full. The loop below can send 2000 of them, about 125 MiB, to fill those buffers first.
  o.outgoingCap = 256 * 1024;
  start(o);
  add(*a);
  add(*b);
  WsClient wa(client()), wb(client());
  // B signs in first, so A's own sign-in already shows it online and A gets no separate push for
  // its arrival.
  signIn(wb, *b, account);
  signIn(wa, *a, account);
  // B reads nothing from here on; A sends it signals until the service gives up on B.
  std::string signal =
      R"({"t":"signal","to":")" + b->id + R"(","data":")" + std::string(64 * 1024, 's') + "\"}";
  bool dropped = false;
  for (int i = 0; i < 2000 && !dropped; ++i) {
    ASSERT_TRUE(wa.write(signal));
    // Reading up to the "pong" after each signal keeps A's own queue drained, so A is not dropped
    // by the same cap, and picks up the push that reports B offline.
    ASSERT_TRUE(wa.write("ping"));
    for (;;) {
      auto m = wa.read();
      ASSERT_TRUE(m) << m.error().text();
      if (*m == "pong") break;
      auto j = parseJson(*m).value();
      // On a message without "devices" the lookup gives null, and the loop runs zero times.
      for (auto& d : j["devices"]) {
        if (d["id"] == b->id && !d.value("online", false)) dropped = true;
      }
    }
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(waitOnlineForTest(*server, account, b->id, false, 10s));
}

TEST_F(ServerTest, RemovalReachesTheDeviceAndLocksItOut) {
  add(*a);
  add(*b);
  WsClient wa(client()), wb(client());
  signIn(wa, *a, account);
  signIn(wb, *b, account);
  ASSERT_TRUE(wa.write(R"({"t":"remove","rid":"5","id":")" + b->id + R"("})"));
  // readUntil skips device list pushes, which may come before the reply.
  EXPECT_EQ(readUntil(wa, "reply"), R"({"t":"reply","rid":"5","ok":true})");
  EXPECT_EQ(readUntil(wb, "removed"), R"({"t":"removed"})");
  auto end = wb.read();
  ASSERT_FALSE(end);
  EXPECT_THAT(end, FailsWith(Code::Io, "closed"));
  // The upgrade itself is now refused, as for a device that was never added.
  WsClient again(client());
  EXPECT_EQ(*again.connect(connectTarget(account, b->id)), 403);
}

TEST_F(ServerTest, FaultKnobsOverTheWire) {
  add(*a);
  Faults f;
  // The device is on the account and would otherwise get 101, so the 403 comes from the knob. Each
  // later step starts from a fresh Faults, so that no earlier knob stays set.
  f.forbidUpgrade = true;
  setFaultsForTest(*server, f);
  {
    WsClient ws(client());
    EXPECT_EQ(*ws.connect(connectTarget(account, a->id)), 403);
  }
  // A stall after "ready": no pong, not even to the WebSocket's own pings, so a device with an
  // idle limit ends the session.
  f = Faults();
  f.stall = Stall::Ready;
  setFaultsForTest(*server, f);
  {
    WsClient ws(client(200ms));
    signIn(ws, *a, account);
    ASSERT_TRUE(ws.write("ping"));
    auto r = ws.read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Timeout);
    EXPECT_EQ(r.error().message, "idle timeout");
  }
  // Stalls before "ready": an unanswered upgrade runs into the caller's limit; a session that
  // never gets its challenge ends at the device's idle limit.
  f = Faults();
  f.stall = Stall::Upgrade;
  setFaultsForTest(*server, f);
  {
    WsClient ws(client());
    // The limit belongs to this call, as no session exists yet for an idle limit to act on.
    auto status = ws.connect(connectTarget(account, a->id), 200ms);
    ASSERT_FALSE(status) << *status;
    EXPECT_TRUE(status.error().is(errTimeout));
  }
  f.stall = Stall::Challenge;
  setFaultsForTest(*server, f);
  {
    WsClient ws(client(200ms));
    // This stall begins after the upgrade, hence 101 and then silence.
    EXPECT_EQ(*ws.connect(connectTarget(account, a->id)), 101);
    auto r = ws.read();
    ASSERT_FALSE(r);
    EXPECT_THAT(r, FailsWith(Code::Timeout, "idle timeout"));
  }
  // A stalled join is never answered.
  f = Faults();
  f.stall = Stall::Join;
  setFaultsForTest(*server, f);
  // With a valid token there is no refusal to send, so the timeout can come from the stall alone.
  auto token = issueTokenForTest(*server, account, PubText(a->pub));
  ASSERT_TRUE(token);
  auto r = httpRequest(client(), "POST", "/v1/join", joinBody(*a, *token, "x"), {}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout));

  // A flood of bogus messages arrives whole and in order.
  setFaultsForTest(*server, Faults());
  WsClient ws(client());
  signIn(ws, *a, account);
  ASSERT_TRUE(sendForTest(*server, a->id, "[[[[", 500));
  // Sent last as an end mark: reading it right after 500 copies shows that none was lost, added or
  // reordered.
  ASSERT_TRUE(sendForTest(*server, a->id, R"({"t":"removed"})"));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(*ws.read(), "[[[[") << i;
  EXPECT_EQ(*ws.read(), R"({"t":"removed"})");
}

TEST_F(ServerTest, StateSurvivesARestart) {
  auto token = issueTokenForTest(*server, account, PubText(a->pub));
  ASSERT_TRUE(token);
  auto joined = httpRequest(client(), "POST", "/v1/join", joinBody(*a, *token, "Laptop"));
  ASSERT_TRUE(joined && joined->status == 200);
  add(*b);
  WsClient before(client());
  signIn(before, *b, account);

  start();  // stops the running server first
  // The old connection is gone with the old server.
  auto end = before.read();
  EXPECT_FALSE(end);

  WsClient wa(client());
  json ready = signIn(wa, *a, account);
  ASSERT_EQ(ready["devices"].size(), 2u);
  // The laptop joined before the other device was added, and the first place in the list is still
  // its own after the restart.
  EXPECT_EQ(ready["devices"][0]["name"], "Laptop");
  // The token still works for the device it was issued for.
  auto again = httpRequest(client(), "POST", "/v1/join", joinBody(*a, *token, "Laptop 2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(ServerTest, CallsAfterStopFail) {
  server->stop();
  // The second call checks that stopping twice is harmless; the fixture's teardown comes on top of
  // both.
  server->stop();
  auto r = createAccountForTest(*server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Unavailable);
  EXPECT_EQ(r.error().message, "the service is stopped");
}

TEST_F(ServerTest, HttpsAndWss) {
  TempDir dir;
  auto pki = makeTestPki(dir.path(), {"localhost", "127.0.0.1"});
  ASSERT_TRUE(pki) << pki.error().text();
  ServerOptions o;
  o.tlsCert = pki->certFile;
  o.tlsKey = pki->keyFile;
  start(o);
  EXPECT_EQ(server->url(), "https://127.0.0.1:" + std::to_string(server->port()));
  add(*a);
  ClientOptions tls = client();
  tls.tls = true;
  tls.caFile = pki->caFile;
  // The name the certificate is checked against. It is set apart from the address, which stays
  // 127.0.0.1.
  tls.serverName = "localhost";

  auto token = issueTokenForTest(*server, account, PubText(a->pub));
  ASSERT_TRUE(token);
  auto joined = httpRequest(tls, "POST", "/v1/join", joinBody(*a, *token, "Laptop"));
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->status, 200);

  WsClient ws(tls);
  json ready = signIn(ws, *a, account);
  EXPECT_EQ(ready["devices"].size(), 1u);
  ASSERT_TRUE(ws.write("ping"));
  EXPECT_EQ(*ws.read(), "pong");

  // A certificate for another name is refused by the client; plain HTTP gets nowhere.
  ClientOptions wrongName = tls;
  // The CA file is still the right one, so the name is the one thing that differs from the request
  // that succeeded.
  wrongName.serverName = "other.example";
  auto refused = httpRequest(wrongName, "POST", "/v1/join", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::Io);
  auto plain = httpRequest(client(), "POST", "/v1/join", "{}", {}, 5s);
  // Either a transport error or a status other than 200 passes, as the test does not fix how a TLS
  // port turns plain HTTP away.
  EXPECT_FALSE(plain && plain->status == 200);
}

}  // namespace
}  // namespace qmr::svc
