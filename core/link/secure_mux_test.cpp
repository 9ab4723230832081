// secureMux end to end with real GnuTLS: link IDs, the peer check's refusals as each side sees
// them, the dialler's confirmation ping, time limits on a FakeClock, links nested in a stream
// of another link, the end of a link, cancellation, and how frames map onto TLS records.
#include "core/link/secure_mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/link/mux_error.h"
#include "core/link/mux_stream.h"
#include "tests/support/await.h"
#include "tests/support/conn_checks.h"
#include "tests/support/conn_pair.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hang_guard.h"
#include "tests/support/link_pair.h"
#include "tests/support/raw_tls_peer.h"
#include "tests/support/tcp_pair.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

// Exactly 16 lowercase hex digits; an uppercase letter fails too.
bool isHex16(const std::string& s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Blocks until n bytes have come or the stream fails. A failure is recorded in the test but not
// returned: the caller still gets a string of n bytes.
std::string readExactly(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = readFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

// Reads until the stream fails; returns that failure.
Error drain(Conn& c) {
  // The bytes read are thrown away. This returns only on a failed read, so it waits as long as a
  // peer stays open and silent, unless a deadline is set.
  uint8_t buf[512];
  for (;;) {
    auto n = c.read(buf);
    if (!n) return n.error();
  }
}

// A trust rule that refuses any device, used to make one chosen side the refuser.
const TrustFunc kNobody = [](const std::string&, const PubKey&) { return false; };

// One stream each way: `from` opens and asks, `to` accepts and answers. The question is
// written while the other side accepts: more than the first window waits for the acceptance.
void exchange(Link& from, Link& to, const std::string& question) {
  // The ASSERT macros leave only this function, so after a failure here the calling test goes on.
  auto ctx = Context::root();
  auto st = from.open(*ctx);
  ASSERT_TRUE(st) << st.error().text();
  // The future from std::async waits for its task when destroyed, so the references captured here
  // stay valid even if an ASSERT below returns early.
  auto asking = std::async(std::launch::async, [&] { return (*st)->write(question); });
  auto in = to.accept(*ctx);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(readExactly(**in, question.size()), question);
  ASSERT_TRUE(asking.get());
  // A stream buffers no more than its window: a big answer is read while it is written.
  auto answering = std::async(std::launch::async, [&] { return (*in)->write("re: " + question); });
  // The 4 is the length of "re: ".
  EXPECT_EQ(readExactly(**st, question.size() + 4), "re: " + question);
  ASSERT_TRUE(answering.get());
  (*st)->close();
  (*in)->close();
}

// A stream of a link on the real clock is a Conn like any other: a reader asleep in the kernel
// wakes for a deadline and for a close, and the stream works on after a deadline. (On a
// FakeClock readers wait differently; the multiplexer's own tests drive those.)
TEST(SecureMuxTest, StreamsKeepTheConnContractOnTheRealClock) {
  std::vector<LinkPair> links;  // alive until the checks are done with their streams
  // Builds a new link pair on the clock that the check supplies and returns the two ends of one
  // stream. On a failure it returns empty ends, with the reason already recorded.
  conncheck::MakeEnds streams = [&](Clock& clock) -> conncheck::Ends {
    LinkPairOptions o;
    o.clock = &clock;
    auto l = linkPair(o);
    EXPECT_TRUE(l) << l.error().text();
    if (!l) return {};
    links.push_back(*l);
    auto ctx = Context::root();
    auto out = l->dialler->open(*ctx);
    EXPECT_TRUE(out) << out.error().text();
    // The byte written here is read again below. That proves the stream works in this direction,
    // and it leaves nothing buffered: a leftover byte would let a read return at once where the
    // check needs it to block.
    if (!out || !(*out)->write("s")) return {};
    auto in = l->acceptor->accept(*ctx);
    EXPECT_TRUE(in) << in.error().text();
    if (!in) return {};
    EXPECT_EQ(readExactly(**in, 1), "s");
    return {*out, *in};
  };
  conncheck::pastDeadlineWakesBlockedCall(streams, conncheck::Dir::Read);
  conncheck::closeWakesBlockedCall(streams, conncheck::Dir::Read);
  // The streams belong to these links, so the links are closed only after both checks have
  // finished.
  for (auto& l : links) {
    (void)l.dialler->close();
    (void)l.acceptor->close();
  }
}

TEST(SecureMuxTest, BothEndsShareOneLinkIDPerConnection) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "loopback TCP" : "pipe");
    // Called twice per round, so that two links made in the same way can be compared.
    auto make = [&] { return tcp ? tcpLinkPair() : linkPair(); };
    auto first = make();
    ASSERT_TRUE(first) << first.error().text();
    auto second = make();
    ASSERT_TRUE(second) << second.error().text();

    EXPECT_TRUE(isHex16(first->dialler->id())) << first->dialler->id();
    EXPECT_EQ(first->dialler->id(), first->acceptor->id());
    EXPECT_EQ(second->dialler->id(), second->acceptor->id());
    // Two connections set up alike must still get different IDs, so an ID cannot come from the
    // devices' identities alone.
    EXPECT_NE(first->dialler->id(), second->dialler->id());
    // The ID can be computed again from the TLS session under the link, which is how both ends
    // reach the same value without sending it.
    EXPECT_EQ(first->dialler->id(), linkID(first->dialler->tls().native()));

    const std::string one = testIdentity(1)->id, two = testIdentity(2)->id;
    EXPECT_EQ(first->dialler->peer(), two);
    EXPECT_EQ(first->acceptor->peer(), one);
    EXPECT_EQ(first->dialler->initiator(), one);
    // Both ends name the dialler as initiator: the dialler takes its own ID, the acceptor the ID
    // of its peer.
    EXPECT_EQ(first->acceptor->initiator(), one);

    // Each end's path is compared with one derived from its own remote address; the kind is "lan"
    // over TCP and "direct" over the pipe.
    for (auto* l : {first->dialler.get(), first->acceptor.get()}) {
      EXPECT_EQ(l->path(), pathFor("tcp", l->tls().remoteAddr()));
      EXPECT_EQ(l->path().Kind, tcp ? "lan" : "direct");
    }
    // Streams can be opened from either end, whichever side dialled, so both directions are tried.
    exchange(*first->dialler, *first->acceptor, "from the dialler");
    exchange(*first->acceptor, *first->dialler, "from the acceptor");
  }
}

TEST(SecureMuxTest, RefusalsKeepTheirTextAndTheOtherSideGetsAnAlert) {
  auto me = testIdentity(1), other = testIdentity(2), third = testIdentity(3);
  // One handshake that must fail. acceptorRefuses says which side makes the decision; want is that
  // side's error, while the other side sees only the alert.
  struct Row {
    const char* name;
    bool acceptorRefuses;
    std::shared_ptr<const Identity> dialler, acceptor;
    TrustFunc dialTrust, acceptTrust;
    std::string expected;  // the dialler's expected device
    std::string want;      // the refuser's error text
    const Error* sentinelWant;
  };
  // A null trust rule must refuse just as kNobody does. In the last two rows both sides trust
  // everyone, so the refusal must come from the identity checks: the peer is the dialler's own
  // device, or it is not the expected one.
  const Row rows[] = {
      {"acceptor does not trust the dialler", true, me, other, trustEveryone(), kNobody, "",
       "device is not on this account", &errUntrusted},
      {"acceptor without a trust rule", true, me, other, trustEveryone(), nullptr, "",
       "device is not on this account", &errUntrusted},
      {"dialler does not trust the acceptor", false, me, other, kNobody, trustEveryone(), "",
       "device is not on this account", &errUntrusted},
      {"own certificate", false, me, me, trustEveryone(), trustEveryone(), "",
       "connected to itself", nullptr},
      {"unexpected device", false, me, other, trustEveryone(), trustEveryone(), third->id,
       "expected device " + third->id + ", got " + other->id, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto conns = tcpConnPair();
    ASSERT_TRUE(conns) << conns.error().text();
    auto [a, b] = *conns;
    // The two sides wait for each other's messages, so the acceptor needs its own thread while the
    // dialler runs on this one. The copy of b gives the task its own hold on the stream.
    auto accepting = std::async(std::launch::async, [&, b = b] {
      return secureMux(row.acceptor, row.acceptTrust, b, false, "", pathFor("tcp", ""));
    });
    auto dialled = secureMux(row.dialler, row.dialTrust, a, true, row.expected, pathFor("tcp", ""));
    auto accepted = accepting.get();
    // Both fail: a refused dialler too, thanks to its confirmation ping.
    ASSERT_FALSE(dialled);
    ASSERT_FALSE(accepted);
    // In the first row the acceptor refuses, so refusal is the acceptor's "device is not on this
    // account" and alerted is what the dialler got. In the "own certificate" row the roles are
    // swapped.
    const Error& refusal = row.acceptorRefuses ? accepted.error() : dialled.error();
    const Error& alerted = row.acceptorRefuses ? dialled.error() : accepted.error();
    EXPECT_EQ(refusal.text(), row.want);
    EXPECT_EQ(refusal.code, Code::Protocol);
    // Rows without a sentinel are identified by text and code alone.
    if (row.sentinelWant) {
      EXPECT_TRUE(refusal.is(*row.sentinelWant));
    }
    // The alert is the same for each row: the refused side learns that its certificate was turned
    // down, but not whether trust, its own identity or an unexpected device was the reason.
    EXPECT_EQ(alerted.text(), "remote error: Certificate is bad");
    EXPECT_EQ(alerted.code, Code::Protocol);
    // Each side closed its byte stream.
    uint8_t buf[1];
    // errClosed, unlike errEOF, shows that this end itself was closed and not merely that the
    // other side went away.
    EXPECT_TRUE(a->read(buf).error().is(errClosed));
    EXPECT_TRUE(b->read(buf).error().is(errClosed));
  }
}

TEST(SecureMuxTest, RefusesCertificatesOurOwnSettingsNeverMake) {
  // Four certificates: one with an RSA key, and an Ed25519 chain in which root signs intermediate
  // and intermediate signs leaf. The chain rows present a valid key type, so only the number of
  // certificates can cause the refusal.
  OddCert rsa("rsa", GNUTLS_PK_RSA, 2048);
  OddCert root("root", GNUTLS_PK_EDDSA_ED25519);
  OddCert intermediate("intermediate", GNUTLS_PK_EDDSA_ED25519, 0, &root);
  OddCert leaf("leaf", GNUTLS_PK_EDDSA_ED25519, 0, &intermediate);
  // One certificate list that the hand-built peer presents. An empty chain with a null key means
  // that it presents none.
  struct Row {
    const char* name;
    bool weDial;  // the hand-built peer is the other side
    std::vector<gnutls_x509_crt_t> chain;
    gnutls_x509_privkey_t key;
    const char* want;
  };
  const Row rows[] = {
      {"dialler without a certificate", false, {}, nullptr, "expected exactly one certificate"},
      {"dialler with an RSA certificate", false, {rsa.crt}, rsa.key, "not an Ed25519 key"},
      {"dialler with a chain",
       false,
       {leaf.crt, intermediate.crt},
       leaf.key,
       "expected exactly one certificate"},
      {"acceptor with an RSA certificate", true, {rsa.crt}, rsa.key, "not an Ed25519 key"},
      {"acceptor with a chain",
       true,
       {leaf.crt, intermediate.crt},
       leaf.key,
       "expected exactly one certificate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto conns = tcpConnPair();
    ASSERT_TRUE(conns) << conns.error().text();
    auto [ours, theirs] = *conns;
    // The raw peer drives GnuTLS directly, because a peer built with TlsSession would present the
    // single Ed25519 certificate of its Identity.
    RawTlsPeer raw(theirs, row.weDial, kRawTls13, row.chain, row.key);
    auto other = std::async(std::launch::async, [&] {
      int rc = raw.handshake();
      // A dialler's handshake is over before we check it: it learns of the refusal next.
      return rc < 0 ? long(rc) : raw.readRecord();
    });
    // Everyone is trusted here, so a refusal can come only from the certificates themselves.
    auto r = secureMux(testIdentity(1), trustEveryone(), ours, row.weDial, "", pathFor("tcp", ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), row.want);
    EXPECT_EQ(r.error().code, Code::Protocol);
    // Whichever call met the alert, the result must be the same fatal error, and the alert must
    // say bad certificate.
    EXPECT_EQ(other.get(), GNUTLS_E_FATAL_ALERT_RECEIVED);
    EXPECT_EQ(raw.lastAlert(), GNUTLS_A_BAD_CERTIFICATE);
  }
}

TEST(SecureMuxTest, SomethingElseThanTlsFailsAtOnce) {
  struct Case {
    const char* name;
    bool weDial;
    std::string bytes;
  };
  std::string garbage;
  // A fixed pattern, the same on each run. Values wrap at 256: i = 7 gives 259, which is stored as
  // 3.
  for (int i = 0; i < 64; i++) garbage += char(i * 37);
  const Case cases[] = {
      {"garbage to an acceptor", false, garbage},
      {"HTTP request to an acceptor", false, "GET / HTTP/1.1\r\nHost: qmr\r\n\r\n"},
      {"HTTP reply to a dialler", true, "HTTP/1.1 400 Bad Request\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;  // never advanced: nothing may wait for the time limit
    auto [ours, theirs] = connPair(clock);
    // The bytes are in the pipe before secureMux starts, so its first read already finds something
    // that is not TLS.
    ASSERT_TRUE(theirs->write(c.bytes));
    auto r = secureMux(testIdentity(1), trustEveryone(), ours, c.weDial, "", pathFor("tcp", ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Protocol);
    // Only the prefix is compared, because the rest of the message is GnuTLS's own text.
    EXPECT_TRUE(r.error().message.starts_with("tls handshake: ")) << r.error().text();
    // Our side may have sent bytes before it failed, such as the dialler's opening message; drain
    // skips those and reports how the stream ended.
    EXPECT_TRUE(drain(*theirs).is(errEOF));  // we closed the stream
  }
}

TEST(SecureMuxTest, SilentPeerFailsAfterFifteenSeconds) {
  for (bool weDial : {false, true}) {
    SCOPED_TRACE(weDial ? "dialler" : "acceptor");
    FakeClock clock;
    auto [ours, theirs] = connPair(clock);
    auto mine = std::async(std::launch::async, [&, ours = ours] {
      return secureMux(testIdentity(1), trustEveryone(), ours, weDial, "", pathFor("tcp", ""));
    });
    // secureMux computes its limit from the clock inside the task. Advancing before the task waits
    // on the clock could move the start time as well, and the two steps below would then fall
    // short of the limit.
    EXPECT_TRUE(eventually([&] { return clock.waiters() > 0; }, 30s));
    clock.advance(kSecureHandshakeLimit - 1ms);
    // At 14.999 seconds the call must still be running. A wait of zero only asks for the state and
    // does not block the test.
    ASSERT_EQ(mine.wait_for(0s), std::future_status::timeout);
    // Completes exactly 15 seconds, so the limit itself already counts as expired.
    clock.advance(1ms);
    auto r = mine.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errTimeout));
    EXPECT_THAT(r, FailsWith(Code::Timeout, "tls handshake: i/o timeout"));
    EXPECT_TRUE(drain(*theirs).is(errEOF));
  }
}

TEST(SecureMuxTest, DiallerWaitsForThePingUnderTheSameLimit) {
  // The acceptor finishes TLS but never runs the multiplexer: no answer to the ping.
  FakeClock clock;
  auto [ours, theirs] = connPair(clock);
  // The acceptor is built from the TLS layer alone, with no MuxSession on top. It trusts the
  // dialler, so TLS completes and only the ping stays unanswered.
  auto tls = TlsSession::create(TLSConfig{testIdentity(2), "", trustEveryone()}, TlsRole::Acceptor);
  ASSERT_TRUE(tls);
  auto serving = std::async(std::launch::async, [&, theirs = theirs] {
    return TlsConn::handshake(theirs, std::move(*tls));
  });
  auto mine = std::async(std::launch::async, [&, ours = ours] {
    return secureMux(testIdentity(1), trustEveryone(), ours, true, "", pathFor("tcp", ""));
  });
  // TLS must be complete before the ping can be read, because the ping travels inside the TLS
  // session.
  auto server = serving.get();
  ASSERT_TRUE(server) << server.error().text();
  // A frame header is 12 bytes, so this takes the ping's header and nothing after it.
  uint8_t ping[12];
  auto got = readFull(**server, ping);
  EXPECT_TRUE(got) << got.error().text();
  EXPECT_EQ(ping[1], 2);                                              // type Ping
  EXPECT_EQ(ping[3], 1);                                              // flags SYN
  EXPECT_TRUE(eventually([&] { return clock.waiters() > 0; }, 30s));  // the wait for the answer
  // The clock has stood still since the start, so all 15 seconds are left. A separate limit for
  // the ping would look the same here; what is checked is that the ping is bounded at all and ends
  // at exactly that time.
  clock.advance(kSecureHandshakeLimit - 1ms);
  EXPECT_EQ(mine.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  auto r = mine.get();
  ASSERT_FALSE(r);
  // The same text as for a handshake that stalls: secureMux wraps the ping's timeout in "tls
  // handshake", so callers need not tell the two apart.
  EXPECT_THAT(r, FailsWith(Code::Timeout, "tls handshake: i/o timeout"));
  EXPECT_TRUE(r.error().is(errTimeout));
  Error end = drain(**server);  // close_notify, unless a keep-alive ping was going out
  EXPECT_TRUE(end.is(errEOF) || end.is(errUnexpectedEOF)) << end.text();
}

TEST(SecureMuxTest, LinkNestsInAStreamOfAnotherLink) {
  auto outer = tcpLinkPair();
  ASSERT_TRUE(outer) << outer.error().text();
  auto ctx = Context::root();
  // The two ends of this one stream, down and up, serve as the byte stream for the inner link.
  auto down = outer->dialler->open(*ctx);
  ASSERT_TRUE(down) << down.error().text();
  auto up = outer->acceptor->accept(*ctx);
  ASSERT_TRUE(up) << up.error().text();

  LinkPairOptions o;
  // Devices 3 and 4 differ from those of the outer link, so the peer checks below would notice an
  // inner link that reported the identities of the link carrying it.
  o.dialler = testIdentity(3);
  o.acceptor = testIdentity(4);
  o.path = Path{"relay", testIdentity(2)->id, "", "relay"};
  auto inner = linkPairOver(*down, *up, o);
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(inner->dialler->id(), inner->acceptor->id());
  EXPECT_NE(inner->dialler->id(), outer->dialler->id());
  EXPECT_EQ(inner->dialler->peer(), testIdentity(4)->id);
  EXPECT_EQ(inner->acceptor->peer(), testIdentity(3)->id);
  // A link reports the path it was given; it does not work one out from the stream below it.
  EXPECT_EQ(inner->acceptor->path(), *o.path);

  // 1 MiB, or 1,048,576 bytes, more than the first window. The inner link's data therefore has to
  // pass through flow control on both levels.
  std::string big(1 << 20, 'n');
  exchange(*inner->dialler, *inner->acceptor, big);
  exchange(*inner->acceptor, *inner->dialler, "small");

  // The inner link ends; the outer one goes on.
  ASSERT_TRUE(inner->dialler->close());
  // The 60 seconds only bound the wait on the real clock, so an end that never arrives fails the
  // test instead of hanging it.
  EXPECT_TRUE(inner->acceptor->done().waitUntil(realClock().now() + 60s));
  EXPECT_FALSE(outer->dialler->done().fired());
  // A finished inner link must leave the outer one usable, not just open, so new streams are tried
  // on it.
  exchange(*outer->dialler, *outer->acceptor, "still here");
}

TEST(SecureMuxTest, EndOfALinkReachesEveryWaiterOnBothSides) {
  // The three ways a link can end here. Each is run on a new pair, and the checks afterwards are
  // the same for all of them.
  enum class Ender { Dialler, Acceptor, ByteStream };
  const std::pair<Ender, const char*> enders[] = {
      {Ender::Dialler, "the dialler closes"},
      {Ender::Acceptor, "the acceptor closes"},
      {Ender::ByteStream, "the byte stream dies"},
  };
  for (auto [ender, name] : enders) {
    SCOPED_TRACE(name);
    auto conns = tcpConnPair();
    ASSERT_TRUE(conns);
    auto pair = linkPairOver(conns->first, conns->second);
    ASSERT_TRUE(pair) << pair.error().text();
    // If the waiters get stuck, closing the byte stream is meant to free them. The check of
    // guard.fired() near the end keeps such a rescue from passing as a success.
    HangGuard guard([c = conns->first] { c->close(); });
    std::shared_ptr<muxLink> sides[] = {pair->dialler, pair->acceptor};
    std::atomic<int> fired[2] = {0, 0};
    // Counts the calls instead of setting a flag, so that a second firing is noticed. Each
    // callback copies i, since the loop variable is gone by the time it runs.
    for (int i = 0; i < 2; i++) sides[i]->done().subscribe([&fired, i] { fired[i]++; });

    // On each side: a blocked accept, a blocked read on one stream (nobody writes to it) and
    // a blocked write on another (nobody reads it, so the write runs out of window).
    auto ctx = Context::root();
    auto quiet = pair->acceptor->open(*ctx);
    ASSERT_TRUE(quiet);
    ASSERT_TRUE((*quiet)->write("q"));
    auto quietIn = pair->dialler->accept(*ctx);
    ASSERT_TRUE(quietIn);
    // Takes the only byte on the quiet stream, so that later reads on it have nothing to return
    // until the link ends.
    EXPECT_EQ(readExactly(**quietIn, 1), "q");
    auto full = pair->dialler->open(*ctx);
    ASSERT_TRUE(full);
    ASSERT_TRUE((*full)->write("f"));
    auto fullIn = pair->acceptor->accept(*ctx);
    ASSERT_TRUE(fullIn);
    // The answer to a ping follows every frame sent before it: the "f" is buffered now.
    ASSERT_TRUE(pair->acceptor->session().ping());
    // Both arrays are ordered like sides: index 0 is the dialler's end, index 1 the acceptor's.
    // quietIn is the dialler's because the acceptor opened that stream, and fullIn is the
    // acceptor's for the opposite reason.
    std::shared_ptr<Conn> reading[] = {*quietIn, *quiet};
    std::shared_ptr<Conn> writing[] = {*full, *fullIn};
    std::vector<std::future<Error>> waiters;
    // Three waiters for each side, six in all. The blocks below do not wait until they are asleep,
    // so a waiter that arrives after the end must get the same error as one that was already
    // blocked.
    for (int i = 0; i < 2; i++) {
      waiters.push_back(std::async(std::launch::async, [&, i] {
        auto r = sides[i]->accept(*ctx);
        // An accept that succeeds is turned into an empty Error, which fails the check below
        // instead of being overlooked.
        return r ? Error{} : r.error();
      }));
      waiters.push_back(std::async(std::launch::async, [&, i] { return drain(*reading[i]); }));
      waiters.push_back(std::async(std::launch::async, [&, i] {
        // 32 MiB, far more than the receiver buffers without a reader, so the write cannot finish
        // while the link is up.
        std::vector<uint8_t> big(32 << 20, 'w');
        auto r = writing[i]->write(big);
        return r ? Error{} : r.error();
      }));
    }
    switch (ender) {
      case Ender::Dialler:
        ASSERT_TRUE(pair->dialler->close());
        break;
      case Ender::Acceptor:
        ASSERT_TRUE(pair->acceptor->close());
        break;
      case Ender::ByteStream:
        conns->first->close();
        break;
    }
    for (auto& w : waiters) {
      Error e = w.get();
      // The error is the same for an accept, a read and a write, on the side that closed and on
      // the other one, and also when the byte stream was cut.
      EXPECT_TRUE(e.is(errMuxSessionShutdown)) << e.text();
    }
    for (int i = 0; i < 2; i++) {
      EXPECT_TRUE(sides[i]->done().waitUntil(realClock().now() + 60s));
      ASSERT_TRUE(sides[i]->close());  // again: nothing fires twice
      EXPECT_EQ(fired[i], 1);
      // A new stream on an ended link must be refused with that same error.
      auto late = sides[i]->open(*ctx);
      ASSERT_FALSE(late);
      EXPECT_TRUE(late.error().is(errMuxSessionShutdown));
    }
    EXPECT_FALSE(guard.fired());
    EXPECT_EQ(readExactly(**fullIn, 1), "f");  // buffered bytes first, then the session's end
    // Behind the "f" come those bytes of the large write that fitted into the window; drain skips
    // them before it meets the end of the session.
    EXPECT_TRUE(drain(**fullIn).is(errMuxSessionShutdown));
  }
}

TEST(SecureMuxTest, AcceptAndOpenEndWithTheirContext) {
  FakeClock clock;
  LinkPairOptions o;
  o.clock = &clock;
  // One stream that the peer has not accepted fills this backlog, which is what makes the second
  // open below wait.
  o.settings.acceptBacklog = 1;
  auto pair = linkPair(o);
  ASSERT_TRUE(pair) << pair.error().text();
  auto root = Context::root(clock);
  {
    SCOPED_TRACE("accept, cancelled");
    auto ctx = Context::withCancel(root);
    auto waiting = std::async(std::launch::async, [&] { return pair->acceptor->accept(*ctx); });
    // Nothing makes sure that accept is already waiting. Whether the cancellation comes before or
    // during the call, the result must be errCanceled.
    ctx->cancel();
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCanceled)) << r.error().text();
  }
  {
    SCOPED_TRACE("accept, deadline");
    // The timeout runs on the fake clock and is counted from here, so the single step of 5 seconds
    // below lands exactly on the deadline.
    auto ctx = Context::withTimeout(root, 5s);
    auto waiting = std::async(std::launch::async, [&] { return pair->dialler->accept(*ctx); });
    EXPECT_TRUE(eventually([&] { return clock.waiters() > 0; }, 30s));
    clock.advance(5s);
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errDeadlineExceeded)) << r.error().text();
  }
  {
    SCOPED_TRACE("open, waiting for an acknowledgement, cancelled");
    // Succeeds at once, because the backlog still has room for one stream.
    auto first = pair->dialler->open(*root);  // the peer never accepts it
    ASSERT_TRUE(first);
    auto ctx = Context::withCancel(root);
    auto waiting = std::async(std::launch::async, [&] { return pair->dialler->open(*ctx); });
    ctx->cancel();
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCanceled)) << r.error().text();
  }
  // A cancelled or expired context ends just the call that it was given to; the link itself must
  // still be up.
  EXPECT_FALSE(pair->dialler->done().fired());
}

// Wraps a Conn and keeps what is written to it.
class RecordTap final : public Conn {
 public:
  explicit RecordTap(std::shared_ptr<Conn> inner) : inner(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return inner->read(buf); }
  // The bytes are recorded before they are passed on. Once the other end has read them they are
  // therefore certain to be in wire, and take() can follow a read without any further waiting. The
  // lock is released before the inner write, so a write that blocks does not hold up take().
  Result<> write(std::span<const uint8_t> data) override {
    {
      std::lock_guard g(m);
      wire.insert(wire.end(), data.begin(), data.end());
    }
    return inner->write(data);
  }
  void close() override { inner->close(); }
  void setReadDeadline(Time t) override { inner->setReadDeadline(t); }
  void setWriteDeadline(Time t) override { inner->setWriteDeadline(t); }
  Clock& clock() override { return inner->clock(); }
  std::string localAddr() const override { return inner->localAddr(); }
  std::string remoteAddr() const override { return inner->remoteAddr(); }

  // The lengths of the records written since the last call.
  std::vector<size_t> take() {
    // Sizing and clearing happen under one lock, so a write from another thread is counted in this
    // call or the next, never lost between them.
    std::lock_guard g(m);
    auto sizes = tlsRecordSizes(wire);
    wire.clear();
    return sizes;
  }

 private:
  // Guards wire, which is filled by whichever thread writes to the stream and emptied by the
  // test's thread.
  std::mutex m;
  std::vector<uint8_t> wire;
  std::shared_ptr<Conn> inner;
};

TEST(SecureMuxTest, AFrameHeaderTravelsInTheRecordOfItsBody) {
  FakeClock clock;  // no keep-alive pings in between
  auto [a, b] = connPair(clock, 1 << 20);
  auto tap = std::make_shared<RecordTap>(a);
  // Only the dialler's end is wrapped, so the acceptor's records, such as its answers to the
  // dialler, are not counted.
  auto pair = linkPairOver(tap, b);
  ASSERT_TRUE(pair) << pair.error().text();
  auto ctx = Context::root(clock);
  auto st = pair->dialler->open(*ctx);
  ASSERT_TRUE(st);
  // Opens the stream fully and uses it once before anything is measured, so that the frames of its
  // setup are not counted in the first case.
  ASSERT_TRUE((*st)->write("1"));
  auto in = pair->acceptor->accept(*ctx);
  ASSERT_TRUE(in);
  EXPECT_EQ(readExactly(**in, 1), "1");

  // A body size and the records it must fill. A TLS record carries at most 16384 bytes, so a body
  // of 16372 with its 12-byte header fills one exactly, and 16373 spills 1 byte into a second. A
  // body of 40000 makes 40012 bytes: 16384, 16384 and 7244.
  struct Case {
    size_t body;
    std::vector<size_t> records;  // payload bytes of each record: 12-byte header + body
  };
  const Case cases[] = {
      {1, {13}}, {100, {112}}, {16372, {16384}}, {16373, {16384, 1}}, {40000, {16384, 16384, 7244}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    (void)tap->take();
    std::string body(c.body, 'b');
    ASSERT_TRUE((*st)->write(body));
    // Reading the whole body first makes sure that its records have passed the tap before they are
    // counted.
    EXPECT_EQ(readExactly(**in, c.body), body);
    std::vector<size_t> want;
    for (size_t r : c.records) want.push_back(r + 22);  // 5 header, 1 type, 16 tag
    // For a body of 1 byte the only record is 13 + 22 = 35 bytes long. A header sent by itself
    // would show up as two records, of 34 and 23 bytes.
    EXPECT_EQ(tap->take(), want);
  }
}

}  // namespace
}  // namespace qmr
