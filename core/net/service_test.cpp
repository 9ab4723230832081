/*
 * Runs the Service against a real service started inside the test process, with devices that are
 * engines on one FakeClock. A typical test lists a device on the account, sets the faults the
 * service should show, connects, and then watches the device's error, generation, hub and device
 * list. Two kinds of time are at work: back-off waits and request deadlines follow the FakeClock,
 * while the socket's limits run in real time. So a test first waits until the task is seen
 * sleeping on the FakeClock, changes the faults if it needs to, and then advances the clock to
 * release the next attempt. Teardown closes the services and awaits their tasks before the engines
 * go.
 */
#include "core/net/service.h"

#include <gtest/gtest.h>
#include <nettle/eddsa.h>

#include <unistd.h>

#include <future>
#include <mutex>

#include "core/account/encoding.h"
#include "core/base/json.h"
#include "core/base/state_file.h"
#include "core/sync/link_registry.h"
#include "services/server.h"
#include "services/server_testing.h"
#include "services/test_cert.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fails_with.h"
#include "tests/support/link_pair.h"
#include "tests/support/local_service.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

// A link that counts how often it is closed.
class CountingLink final : public Link {
 public:
  explicit CountingLink(std::shared_ptr<Link> l) : inner(std::move(l)) {}
  Result<std::shared_ptr<Conn>> accept(Context& ctx) override { return inner->accept(ctx); }
  Result<> close() override {
    // Counted before the call is passed on, so a repeated close, or one that the inner link fails,
    // counts as well.
    closes++;
    return inner->close();
  }
  Signal& done() override { return inner->done(); }
  const std::string& id() const override { return inner->id(); }
  const std::string& initiator() const override { return inner->initiator(); }
  Result<std::shared_ptr<Conn>> open(Context& ctx) override { return inner->open(ctx); }
  const Path& path() const override { return inner->path(); }
  const std::string& peer() const override { return inner->peer(); }
  // Atomic because the engine and the link's own tasks may close the link on their threads while
  // the test reads the count.
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<Link> inner;
};

// One device: an engine on the shared FakeClock, signed in to the test account, recording
// the signals handed to it.
struct TestDevice {
  std::unique_ptr<EngineRig> rig;
  // Null until connect(); TearDown skips a device that was never connected.
  std::shared_ptr<Service> svc;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> signals;

  // Returns a copy taken under the lock, so the caller can compare or index it while more signals
  // arrive.
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard g(m);
    return signals;
  }
  // Gives the number without copying the list, which matters when a test polls it while thousands
  // of signals come in.
  size_t count() {
    std::lock_guard g(m);
    return signals.size();
  }
  Engine& eng() { return *rig->eng; }
  const std::string& id() const { return rig->id(); }
};

// Fixture with one service, one account and any number of devices. SetUp creates the account
// before a device exists, because device() writes the account's id into the configuration and
// registers the key under it.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    auto a = createAccountForTest(*server);
    ASSERT_TRUE(a) << a.error().text();
    account = *a;
  }

  void TearDown() override {
    // Closing comes first and is awaited, so no session is still using an engine when the list of
    // devices is cleared.
    for (auto& d : devices) {
      if (d->svc) {
        d->svc->close();
        EXPECT_TRUE(awaitDone(d->svc));
      }
    }
    devices.clear();  // each engine stops and its tasks (the service's among them) are awaited
  }

  // An engine for device `seed`, with the test account configured (and saved to its data
  // directory) and, when `listed`, its key on the account.
  TestDevice& device(uint8_t seed, const std::string& name, bool listed = true) {
    auto d = std::make_unique<TestDevice>();
    // The seed decides the device's identity, so devices that live in the same test need different
    // seeds.
    d->rig = std::make_unique<EngineRig>(clock, seed, name);
    d->rig->cfg->account = Account{account, "test", "", false};
    d->rig->cfg->path = d->rig->dir.file("config.json");
    // Set before start(), so the engine runs with the hook from its beginning. The raw pointer
    // stays good when `d` is moved into the vector below: the TestDevice itself stays where it is
    // on the heap.
    d->rig->opt.seams.onSignal = [raw = d.get()](Engine&, const std::string& from,
                                                 const std::string& payload) {
      std::lock_guard g(raw->m);
      raw->signals.emplace_back(from, payload);
    };
    d->rig->start();
    // With `listed` false the caller registers the key itself, as the wss test does on a server of
    // its own.
    if (listed) {
      auto r = addDeviceForTest(*server, account, PubText(d->rig->ident->pub), name);
      EXPECT_TRUE(r) << r.error().text();
    }
    devices.push_back(std::move(d));
    // The reference survives later calls: a growing vector moves the unique_ptrs, not the devices
    // they own.
    return *devices.back();
  }

  // Real-time limits, long enough for a loaded machine. Tests about a stall shorten the one they
  // mean to hit.
  ServiceOptions options() {
    ServiceOptions o;
    o.limits.connect = 10s;
    o.limits.handshake = 10s;
    o.limits.close = 2s;
    return o;
  }

  // An empty `url` means the fixture's own server. Replacing d.svc does not close a former
  // Service, so a test that connects again must have ended the first.
  void connect(TestDevice& d, ServiceOptions o, std::string url = "") {
    d.svc = Service::start(d.rig->eng, url.empty() ? server->url() : url, std::move(o));
  }
  void connect(TestDevice& d) { connect(d, options()); }

  static bool awaitDone(const std::shared_ptr<Service>& s) {
    return eventually([&] { return s->done()->fired(); });
  }

  // True once at least `gen` sessions have become ready and the latest is still up. After a
  // reconnect pass the next number: with the default of 1 the session before the break could
  // satisfy the check. The hub is compared too, since a generation stays counted after its session
  // has ended.
  bool awaitReady(TestDevice& d, int64_t gen = 1) {
    // The hub is set last, after the device list.
    return eventually([&] {
      return d.svc->generation() >= gen && d.svc->Connected().connected &&
             d.eng().getHub() == d.svc;
    });
  }

  // Whether the task waits on the FakeClock for exactly `d` (its back-off) now.
  bool awaitBackoff(Duration d) {
    // The FakeClock stands still between advances, so the deadline can be matched exactly: with
    // the clock at T and a back-off of 4 s, a waiter at T + 4 s must exist. Waiting for it before
    // advancing matters, because a task that goes to sleep after the advance would count its wait
    // from the later time. Another waiter with the same deadline would match as well, so keep
    // contexts of that length out of the way.
    return eventually([&] {
      auto w = clock.waiterDeadlines();
      return std::find(w.begin(), w.end(), clock.now() + d) != w.end();
    });
  }
  // No back-off wait of up to 200 s is pending.
  bool noBackoff() {
    // 200 s lies above the longest back-off of 128 s and leaves out the engine's later timers.
    // This is a single look without polling, so call it after the task is done.
    for (Time t : clock.waiterDeadlines()) {
      if (t <= clock.now() + 200s) return false;
    }
    return true;
  }

  FakeClock clock;
  LocalService server;
  std::string account;
  // Declared last and therefore destroyed first, while the clock and the server that the devices
  // use still exist.
  std::vector<std::unique_ptr<TestDevice>> devices;
};

TEST(SvcMsgTest, ProofSignsTheExactText) {
  auto who = testIdentity(7);
  std::string proof = signInProof(*who, "bm9uY2U", "acct-1");
  // 64 signature bytes are 512 bits; at 6 bits a character that takes 86 characters without
  // padding.
  EXPECT_EQ(proof.size(), 86u);
  auto sig = decodeBase64UrlNoPad(proof);
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  // The nonce goes in as the text it arrived as, not decoded, and the last field has no newline
  // after it.
  std::string text = "qmr-auth-v1\nbm9uY2U\nacct-1\n" + who->id;
  EXPECT_EQ(
      nettle_ed25519_sha512_verify(who->pub.data(), text.size(),
                                   reinterpret_cast<const uint8_t*>(text.data()), sig->data()),
      1);
  // Any other byte order or separator does not verify.
  std::string other = "qmr-auth-v1\nacct-1\nbm9uY2U\n" + who->id;
  // The same fields with nonce and account swapped: the order is part of what is signed.
  EXPECT_EQ(
      nettle_ed25519_sha512_verify(who->pub.data(), other.size(),
                                   reinterpret_cast<const uint8_t*>(other.data()), sig->data()),
      0);
  EXPECT_EQ(signInProof(*who, "bm9uY2U", "acct-1"), proof);  // Ed25519 is deterministic
}

TEST(ServiceBackoffTest, DoublesToTwoMinutesAndStartsOverAfterALongSession) {
  Duration b = kFirstBackoff;
  std::vector<int64_t> waits;
  for (int i = 0; i < 10; ++i) {
    // A session of 5 s is too short to reset the back-off, so the value passes through and
    // backoffAfter doubles it for the next round: 1, 2, 4 and so on up to 64, then 128, where it
    // stays.
    b = backoffBefore(b, 5s);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(b).count());
    b = backoffAfter(b);
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 128, 128}));
  struct Case {
    Duration current, lasted, want;
  };
  // The reset needs more than 60 s: after 61 s a back-off of 64 s falls to 1 s, after exactly 60 s
  // it stays at 64 s.
  const Case cases[] = {
      {64s, 61s, 1s}, {64s, 60s, 64s}, {128s, 30s, 128s}, {4s, 0s, 4s}, {128s, 3600s, 1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoffBefore(c.current, c.lasted), c.want);
  }
}

TEST_F(ServiceTest, SignsInAndBecomesTheHub) {
  auto& a = device(1, "Alpha");
  // On the account but not yet connected, so the first list must show it offline.
  auto& b = device(2, "Bravo");
  connect(a);
  ASSERT_TRUE(awaitReady(a));
  EXPECT_EQ(a.svc->Connected().lastErr, "");
  EXPECT_EQ(a.eng().getHub(), a.svc);
  ASSERT_TRUE(waitOnlineForTest(*server, account, a.id(), true, 20s));
  auto list = a.eng().Devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, a.id());
  EXPECT_EQ(list[1].ID, b.id());
  EXPECT_TRUE(list[0].Online);
  EXPECT_FALSE(list[1].Online);

  // Another device coming online is pushed to it.
  connect(b);
  ASSERT_TRUE(awaitReady(b));
  // The push to the first device is independent of the second one's readiness, hence the polling.
  EXPECT_TRUE(eventually([&] {
    auto l = a.eng().Devices();
    return l.size() == 2 && l[1].Online;
  }));

  // Close: the session ends, no retry, the hub is cleared, every device offline.
  a.svc->close();
  a.svc->close();  // idempotent
  EXPECT_TRUE(awaitDone(a.svc));
  EXPECT_FALSE(a.svc->Connected().connected);
  // Checked without polling: by the time done() fires, the hub and the online marks must already
  // be cleared.
  EXPECT_EQ(a.eng().getHub(), nullptr);
  for (const auto& d : a.eng().Devices()) EXPECT_FALSE(d.Online) << d.Name;
  EXPECT_TRUE(waitOnlineForTest(*server, account, a.id(), false, 20s));
  EXPECT_TRUE(noBackoff());
}

TEST_F(ServiceTest, FailedSignInIsRetriedAfterOneSecond) {
  struct Case {
    std::string name;
    svc::Faults faults;
    std::string want;
  };
  svc::Faults noNonce;
  noNonce.challengeWithoutNonce = true;
  svc::Faults refused;
  refused.refuseAuth = "bad proof";
  // An empty reason still refuses the proof; it differs from leaving refuseAuth unset, which lets
  // the sign-in through.
  svc::Faults refusedBare;
  refusedBare.refuseAuth = "";
  const Case cases[] = {
      {"challenge without nonce", noNonce, "unexpected \"challenge\""},
      {"proof refused", refused, "sign-in to the service failed: bad proof"},
      {"refused without a reason", refusedBare, "sign-in to the service failed: "},
  };
  uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& d = device(seed++, c.name);
    // Set before connect(), so the first attempt already meets the fault.
    setFaultsForTest(*server, c.faults);
    LogCapture log;
    connect(d);
    // Also the point of synchronisation: once the task sleeps, the failed attempt is over and its
    // error and log line can be checked.
    ASSERT_TRUE(awaitBackoff(1s));
    EXPECT_EQ(d.svc->Connected().lastErr, c.want);
    EXPECT_EQ(d.svc->generation(), 0);
    EXPECT_EQ(log.count("service: " + c.want), 1);
    // Cleared before the clock moves, because the advance releases the retry at once.
    setFaultsForTest(*server, {});
    clock.advance(1s);
    ASSERT_TRUE(awaitReady(d));
    // A successful sign-in wipes the error of the attempt before it.
    EXPECT_EQ(d.svc->Connected().lastErr, "");
    d.svc->close();
    ASSERT_TRUE(awaitDone(d.svc));
  }
}

TEST_F(ServiceTest, BackoffFollowsTheClockAndTheSessionLength) {
  auto& d = device(3, "Charlie");
  svc::Faults noNonce;
  noNonce.challengeWithoutNonce = true;
  setFaultsForTest(*server, noNonce);
  connect(d);
  // Short sessions: 1, 2, 4 … 128, 128.
  for (int s : {1, 2, 4, 8, 16, 32, 64, 128, 128}) {
    // The clock does not move during an attempt, so each failed session lasts 0 s on it and the
    // back-off doubles without a reset.
    ASSERT_TRUE(awaitBackoff(std::chrono::seconds(s))) << s;
    clock.advance(std::chrono::seconds(s));
  }
  // The tenth wait: the loop above consumed nine, and the cap still holds. The fault is lifted
  // while the task sleeps, so the attempt after this wait succeeds.
  ASSERT_TRUE(awaitBackoff(128s));
  setFaultsForTest(*server, {});
  clock.advance(128s);
  ASSERT_TRUE(awaitReady(d, 1));

  // A session that lasted 61 s is followed by a 1 s wait (an oversized message ends it).
  std::string big = R"({"t":"devices","x":")" + std::string(1100000, 'x') + "\"}";
  // 61 s is past the 60 s threshold. Without the reset the next wait would be 128 s again, and the
  // check for 1 s below would fail.
  clock.advance(61s);
  // 1,100,000 characters of filler exceed the limit of 1,048,576 bytes for one message, which ends
  // the session from the reading side.
  ASSERT_TRUE(sendForTest(*server, d.id(), big));
  ASSERT_TRUE(awaitBackoff(1s));
  EXPECT_EQ(d.svc->Connected().lastErr, "message too big");
  clock.advance(1s);
  ASSERT_TRUE(awaitReady(d, 2));

  // One that lasted 30 s waits the doubled time: 2 s after the 1 s just waited.
  clock.advance(30s);
  ASSERT_TRUE(sendForTest(*server, d.id(), big));
  // 30 s is too short for a reset: the 1 s wait had doubled the stored value to 2 s, and that is
  // used as it stands.
  ASSERT_TRUE(awaitBackoff(2s));
  clock.advance(2s);
  ASSERT_TRUE(awaitReady(d, 3));
}

TEST_F(ServiceTest, RemovalIsFinalAndHappensOnce) {
  enum class How { Forbidden, RemovedAtChallenge, RemovedAtReady, RemovedWhileReady };
  struct Case {
    std::string name;
    How how;
  };
  const Case cases[] = {
      {"403 at the upgrade", How::Forbidden},
      {"removed instead of the challenge", How::RemovedAtChallenge},
      {"removed instead of ready", How::RemovedAtReady},
      {"removed while ready", How::RemovedWhileReady},
  };
  uint8_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& d = device(seed++, c.name);
    // Takes a second seed per case, so the peer's identity differs from the device's and from
    // those of other cases.
    auto peer = testIdentity(seed++);
    ASSERT_TRUE(addDeviceForTest(*server, account, PubText(peer->pub), "peer"));
    // Given to the engine directly, because no session has delivered a list yet and the peer must
    // be known before the link is added.
    d.eng().SetDevices({deviceOf(*d.rig->ident, c.name), deviceOf(*peer, "peer")});
    // A real link (TLS and the multiplexer over an in-process pipe) to a listed peer.
    LinkPairOptions lo;
    lo.clock = &clock;
    lo.dialler = d.rig->ident;
    lo.acceptor = peer;
    lo.path = lanPath();
    auto pair = linkPair(lo);
    ASSERT_TRUE(pair) << pair.error().text();
    // The wrapper goes into the engine in place of the real link, so the engine's closes pass
    // through the counter.
    auto counted = std::make_shared<CountingLink>(pair->dialler);
    d.eng().addLink(counted);
    ASSERT_NE(d.eng().link(peer->id), nullptr);

    svc::Faults f;
    // Aims the faults at this device. For the case removed while ready the three flags stay false
    // and the device is really taken off the account below.
    f.device = d.id();
    f.forbidUpgrade = c.how == How::Forbidden;
    f.removedAtChallenge = c.how == How::RemovedAtChallenge;
    f.removedAtReady = c.how == How::RemovedAtReady;
    setFaultsForTest(*server, f);
    LogCapture log;
    connect(d);
    if (c.how == How::RemovedWhileReady) {
      ASSERT_TRUE(awaitReady(d));
      ASSERT_TRUE(removeDeviceForTest(*server, account, d.id()));
    }
    ASSERT_TRUE(awaitDone(d.svc));  // the task has ended: no further attempt
    EXPECT_EQ(d.svc->Connected().lastErr, "this device was removed from the account");
    EXPECT_EQ(d.eng().getHub(), nullptr);
    EXPECT_TRUE(d.eng().withConfig([](Config& cfg) { return cfg.removed; }));
    // Read back from disk: the removal has to be saved, not just set in memory, by the time the
    // task ends.
    auto saved = readRegularFile(d.rig->cfg->path);
    ASSERT_TRUE(saved);
    auto j = parseJson(*saved);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->value("removed", false), true);
    EXPECT_GE(counted->closes.load(), 1);  // the link's own tasks may close it again after
    EXPECT_TRUE(eventually([&] { return d.eng().link(peer->id) == nullptr; }));

    // Told again (the same knob, or a 403 for a device no longer on the account): nothing is
    // saved (the file stays gone) and the links are not closed again (one pass, one line).
    ASSERT_EQ(::unlink(d.rig->cfg->path.c_str()), 0);
    // A second Service on the same engine, whose configuration already says removed. It is kept
    // out of d.svc and must end by itself.
    auto again = Service::start(d.rig->eng, server->url(), options());
    ASSERT_TRUE(awaitDone(again));
    EXPECT_EQ(again->Connected().lastErr, "this device was removed from the account");
    EXPECT_FALSE(readRegularFile(d.rig->cfg->path));
    // The capture spans both Services, so one line in total means the second run added none.
    EXPECT_EQ(log.count("this device was removed from the account"), 1);
    // Removal is not a failure to be retried, so the line that failed attempts write must not
    // appear.
    EXPECT_EQ(log.count("service: "), 0);
    setFaultsForTest(*server, {});
  }
}

TEST_F(ServiceTest, BadMessagesAreSkippedOrEndTheSession) {
  auto& d = device(4, "Delta");
  // Never connected; its id serves as a sender that is on the account's list.
  auto& other = device(5, "Echo");
  connect(d);
  ASSERT_TRUE(awaitReady(d));
  // 1,000,000 bytes, below the limit of 1,048,576, so it is the depth of nesting that is tested
  // here and not the size.
  std::string deep = std::string(500000, '[') + std::string(500000, ']');
  const std::string skipped[] = {
      deep,
      R"({"t":"signal","from":")" + other.id() + R"(","data":)" + deep + "}",
      "not json",
      R"({"t":5})",
      R"({"t":"devices","devices":{}})",
      R"({"t":"something new"})",
      R"({"t":"reply","rid":"999","ok":true})",
      "pong",
      R"({"t":"signal","from":")" + other.id() + R"("})",      // no data: ignored
      R"({"t":"signal","from":"zzzzzzzzzzzzzzzz","data":1})",  // not on the list: dropped
      R"({"t":"signal","data":1})",                            // no sender: ignored
  };
  for (const auto& text : skipped) ASSERT_TRUE(sendForTest(*server, d.id(), text));
  // The session is still the first one and still reads: a request goes through.
  auto ctx = Context::withTimeout(Context::root(clock), 10s);
  svcMsg rename;
  rename.t = "rename";
  rename.name = "Delta 2";
  // Messages are handled one at a time in order, so this reply comes after the skipped ones. That
  // is why the checks below need no polling to show that no signal got through and no session was
  // lost.
  auto r = d.svc->Request(*ctx, rename);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(d.svc->generation(), 1);
  EXPECT_TRUE(d.received().empty());
  // A signal from a listed device arrives as sent.
  ASSERT_TRUE(
      sendForTest(*server, d.id(),
                  R"({"t":"signal","from":")" + other.id() + R"(","data": {"a" : [1, 2.0]} })"));
  ASSERT_TRUE(eventually([&] { return !d.received().empty(); }));
  // The payload is the sender's own text: the space before the colon and the 2.0 survive, while
  // the blanks around the value do not belong to it.
  EXPECT_EQ(
      d.received(),
      (std::vector<std::pair<std::string, std::string>>{{other.id(), R"({"a" : [1, 2.0]})"}}));

  // One message over 1 MiB ends the session; the next one is made after the back-off.
  ASSERT_TRUE(sendForTest(*server, d.id(), "\"" + std::string(1 << 20, 'x') + "\""));
  // The message was 1,048,576 characters plus two quotes, two bytes over the limit. No earlier
  // attempt failed, so the wait is the first one, 1 s.
  ASSERT_TRUE(awaitBackoff(1s));
  EXPECT_EQ(d.svc->Connected().lastErr, "message too big");
  EXPECT_EQ(d.eng().getHub(), nullptr);
  clock.advance(1s);
  EXPECT_TRUE(awaitReady(d, 2));
}

TEST_F(ServiceTest, BogusListKeepsOnlyValidRecords) {
  auto& d = device(6, "Foxtrot");
  auto valid = testIdentity(7);
  ASSERT_TRUE(addDeviceForTest(*server, account, PubText(valid->pub), "Golf"));
  // Not on the account, so its id can reach the engine through the bad records alone.
  auto stranger = testIdentity(8);
  svc::Faults f;
  // In turn: an id that does not belong to the key, no key, a key that cannot be decoded, a name
  // that is not text, and two entries that are not objects. One bad record must not cost the valid
  // ones.
  f.extraDevices = {
      R"({"id":"aaaaaaaaaaaaaaaa","name":"wrong id","pub":")" + PubText(stranger->pub) + "\"}",
      R"({"id":")" + stranger->id + R"(","name":"no key"})",
      R"({"id":")" + stranger->id + R"(","name":"bad key","pub":"!!"})",
      R"({"id":")" + stranger->id + R"(","name":7,"pub":")" + PubText(stranger->pub) + "\"}",
      "42",
      "null",
  };
  setFaultsForTest(*server, f);
  connect(d);
  ASSERT_TRUE(awaitReady(d));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& dev : d.eng().Devices()) out.push_back(dev.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> want{d.id(), valid->id};
  std::sort(want.begin(), want.end());
  // No polling needed: awaitReady waits for the hub, which is set after the list.
  EXPECT_EQ(ids(), want);
  // The cache must hold the filtered list too, or a rejected record would come back from disk.
  d.eng().saveCacheNow();
  auto text = readRegularFile(d.eng().cachePath());
  ASSERT_TRUE(text);
  auto j = parseJson(*text);
  ASSERT_TRUE(j) << *text;
  std::vector<std::string> cached;
  for (const auto& rec : (*j)["devices"]) cached.push_back(rec.value("id", ""));
  std::sort(cached.begin(), cached.end());
  EXPECT_EQ(cached, want) << *text;
}

TEST_F(ServiceTest, RequestsAndTheirOutcomes) {
  auto& d = device(9, "Hotel");
  connect(d);
  svcMsg rename;
  rename.t = "rename";
  rename.name = "Hotel 2";
  ASSERT_TRUE(awaitReady(d));

  struct Case {
    std::string name;
    svc::RequestFault fault;
    std::string refuseText;
    std::string wantErr;  // "" = ok
    // The default covers both refusals; the timeout names its own code, and the answered case does
    // not look at it.
    Code wantCode = Code::Invalid;
  };
  const Case cases[] = {
      {"answered", svc::RequestFault::None, "", ""},
      {"refused with a reason", svc::RequestFault::Refuse, "nope", "nope"},
      {"refused without one", svc::RequestFault::Refuse, "", "the service refused the request"},
      {"never answered", svc::RequestFault::NoReply, "", "context deadline exceeded",
       Code::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc::Faults f;
    f.requests = c.fault;
    f.refuseText = c.refuseText;
    setFaultsForTest(*server, f);
    auto ctx = Context::withTimeout(Context::root(clock), 10s);
    // Request blocks until its outcome, so it runs on a thread of its own while this one moves the
    // clock.
    auto pending = std::async(std::launch::async, [&] { return d.svc->Request(*ctx, rename); });
    if (c.fault == svc::RequestFault::NoReply) {
      // Only the caller's deadline ends the wait.
      EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
      // Brings the FakeClock to the context's deadline; the 200 ms above were real time and did
      // not count towards it.
      clock.advance(10s);
    }
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    auto r = pending.get();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->t, "reply");
      EXPECT_TRUE(r->ok);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r, FailsWith(c.wantCode, c.wantErr));
    }
  }
  setFaultsForTest(*server, {});
  auto listed = devicesForTest(*server, account);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Hotel 2");
  // Refusals and a missing reply end the request alone; the session is still the first one.
  EXPECT_EQ(d.svc->generation(), 1);
}

// The configured name reaches the service whenever it was changed: before the connection
// existed, while a session was ready, and while none was.
TEST_F(ServiceTest, TheServiceLearnsTheNameOnceASessionIsReady) {
  auto& d = device(13, "Kilo");
  // Changes the configuration and tells nobody, so the tests below decide when the service hears
  // of it.
  auto setName = [&](const std::string& n) { d.eng().withConfig([&](Config& c) { c.name = n; }); };
  auto listedName = [&] {
    auto l = devicesForTest(*server, account);
    // "?" stands for a failed query or a list without exactly one device, and matches none of the
    // expected names.
    return l && l->size() == 1 ? (*l)[0].name : std::string("?");
  };

  // Before the connection: the first ready session finds the service's list behind.
  setName("Kilo 2");
  connect(d);
  ASSERT_TRUE(awaitReady(d));
  // Polled, because the name may be sent after the session counts as ready.
  EXPECT_TRUE(eventually([&] { return listedName() == "Kilo 2"; })) << listedName();

  // While ready: told before tellName returns.
  setName("Kilo 3");
  d.svc->tellName();
  EXPECT_EQ(listedName(), "Kilo 3");

  // While no session is ready (an oversized message ended it): owed to the next one.
  ASSERT_TRUE(
      sendForTest(*server, d.id(), R"({"t":"devices","x":")" + std::string(1100000, 'x') + "\"}"));
  ASSERT_TRUE(awaitBackoff(1s));
  setName("Kilo 4");
  // Must return although nobody can be told; the service's list stays as it was until the next
  // session.
  d.svc->tellName();
  EXPECT_EQ(listedName(), "Kilo 3");
  clock.advance(1s);
  ASSERT_TRUE(awaitReady(d, 2));
  EXPECT_TRUE(eventually([&] { return listedName() == "Kilo 4"; })) << listedName();
  // The change also comes back to the device in its own list.
  EXPECT_TRUE(eventually([&] {
    auto l = d.eng().Devices();
    return l.size() == 1 && l[0].Name == "Kilo 4";
  }));
}

TEST_F(ServiceTest, DownMeansNotConnectedAtOnce) {
  auto& d = device(11, "India");
  // An address where nothing listens: every session fails to connect.
  LocalService gone;
  // Started just to obtain a port, then stopped so that connecting to it fails.
  ASSERT_TRUE(gone.start());
  std::string url = gone->url();
  gone.stop();
  connect(d, options(), url);
  ASSERT_TRUE(awaitBackoff(1s));
  EXPECT_TRUE(d.svc->Connected().lastErr.starts_with("connect to ws://127.0.0.1:"))
      << d.svc->Connected().lastErr;
  // Has no deadline, so a Request that waited for a connection would hang here instead of failing.
  auto never = Context::root(clock);
  svcMsg m;
  m.t = "token";
  auto r = d.svc->Request(*never, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Unavailable);
  EXPECT_EQ(r.error().text(), "not connected to the service");
  auto s = d.svc->send("abcdefghijklmnop", "{}");
  ASSERT_FALSE(s);
  EXPECT_THAT(s, FailsWith(Code::Unavailable, "not connected to the service"));
}

TEST_F(ServiceTest, SignalsTravelUnchanged) {
  auto& a = device(12, "Juliet");
  auto& b = device(13, "Kilo");
  connect(a);
  connect(b);
  ASSERT_TRUE(awaitReady(a));
  ASSERT_TRUE(awaitReady(b));
  const std::string payloads[] = {
      R"({"kind":"offer","addrs":["203.0.113.5:47782"],"n":1.50})",
      R"([ true , null ])",
      R"("text with \"quotes\" and \u00e9")",
  };
  for (const auto& p : payloads) {
    // Sent through the hub, the way the engine reaches the service.
    auto hub = a.eng().getHub();
    ASSERT_NE(hub, nullptr);
    ASSERT_TRUE(hub->send(b.id(), p));
  }
  ASSERT_TRUE(eventually([&] { return b.received().size() == 3; }));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.received()[i].first, a.id());
    EXPECT_EQ(b.received()[i].second, payloads[i]);
  }
  // Text that is not JSON is refused by send itself with Invalid.
  auto bad = a.svc->send(b.id(), "{not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::Invalid);
}

TEST_F(ServiceTest, StalledServiceIsLeftAfterTheIdleTime) {
  auto& d = device(14, "Lima");
  svc::Faults f;
  f.device = d.id();
  f.stall = svc::Stall::Ready;
  setFaultsForTest(*server, f);
  auto o = options();
  o.limits.idle = 1s;  // real time: no frame at all for this long ends the session
  connect(d, o);
  // Readiness has to be noticed within the real second before the idle limit ends the silent
  // session.
  ASSERT_TRUE(awaitReady(d));
  ASSERT_TRUE(awaitBackoff(1s));
  EXPECT_EQ(d.svc->Connected().lastErr, "i/o timeout");
  setFaultsForTest(*server, {});
  clock.advance(1s);
  EXPECT_TRUE(awaitReady(d, 2));
}

TEST_F(ServiceTest, StallAtEachStageEndsAtItsLimitAndIsRetried) {
  struct Case {
    std::string name;
    svc::Stall stall;
  };
  // The upgrade counts against the connect limit, the challenge and the proof against the
  // sign-in limit; both are real time, shortened here.
  const Case cases[] = {
      {"upgrade never answered", svc::Stall::Upgrade},
      {"no challenge", svc::Stall::Challenge},
      {"proof never answered", svc::Stall::Auth},
  };
  uint8_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& d = device(seed++, c.name);
    svc::Faults f;
    f.device = d.id();
    f.stall = c.stall;
    setFaultsForTest(*server, f);
    auto o = options();
    o.limits.connect = 300ms;
    o.limits.handshake = 300ms;
    LogCapture log;
    connect(d, o);
    ASSERT_TRUE(awaitBackoff(1s));
    // Compared at the end, because a failed connect puts the address in front of the reason and a
    // failed sign-in need not.
    EXPECT_EQ(d.svc->Connected().lastErr.ends_with("i/o timeout"), true)
        << d.svc->Connected().lastErr;
    EXPECT_EQ(d.svc->generation(), 0);
    EXPECT_EQ(log.count("service: "), 1);
    setFaultsForTest(*server, {});
    // The retry runs under the same 300 ms limits, which a service that answers meets easily.
    clock.advance(1s);
    ASSERT_TRUE(awaitReady(d));
    d.svc->close();
    ASSERT_TRUE(awaitDone(d.svc));
  }
}

TEST_F(ServiceTest, FloodCostsNoSessionAndLosesNoSignal) {
  auto& d = device(45, "November");
  auto& other = device(46, "Oscar");
  connect(d);
  ASSERT_TRUE(awaitReady(d));
  const size_t kSignals = 10000;
  const std::string signal = R"({"t":"signal","from":")" + other.id() + R"(","data":{"n":1}})";
  // Unknown types, unreadable text, late replies, device lists, signals: one message at a
  // time on the read loop, all of them.
  ASSERT_TRUE(sendForTest(*server, d.id(), R"({"t":"something new"})", 10000));
  ASSERT_TRUE(sendForTest(*server, d.id(), "not json", 10000));
  ASSERT_TRUE(sendForTest(*server, d.id(), R"({"t":"reply","rid":"77","ok":true})", 10000));
  // Lists the other device and marks it online although it never connected, so seeing it online
  // later proves that these lists were applied. It also keeps that device listed, without which
  // its signals would be dropped.
  const std::string devices = R"({"t":"devices","devices":[{"id":")" + other.id() +
                              R"(","name":"Oscar","pub":")" + PubText(other.rig->ident->pub) +
                              R"(","online":true}]})";
  ASSERT_TRUE(sendForTest(*server, d.id(), devices, 1000));
  ASSERT_TRUE(sendForTest(*server, d.id(), signal, kSignals));
  // The signals were sent last, so the full count also means that the 31,000 messages before them
  // have been read.
  ASSERT_TRUE(eventually([&] { return d.count() == kSignals; }));
  EXPECT_EQ(d.received().back(), (std::pair<std::string, std::string>{other.id(), R"({"n":1})"}));
  EXPECT_EQ(d.svc->generation(), 1);
  EXPECT_TRUE(d.svc->Connected().connected);
  auto listed = d.eng().Devices();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [&](const Device& x) { return x.ID == other.id() && x.Online; }));
  // Still reading, still answering.
  auto ctx = Context::withTimeout(Context::root(clock), 10s);
  svcMsg rename;
  rename.t = "rename";
  rename.name = "November 2";
  auto r = d.svc->Request(*ctx, rename);
  ASSERT_TRUE(r) << r.error().text();
}

TEST_F(ServiceTest, CloseWhileConnectingOrSigningInEndsTheTask) {
  const svc::Stall stalls[] = {svc::Stall::Upgrade, svc::Stall::Challenge, svc::Stall::Auth};
  uint8_t seed = 30;
  for (auto stall : stalls) {
    SCOPED_TRACE(int(stall));
    auto& d = device(seed++, "Mike");
    svc::Faults f;
    f.stall = stall;
    setFaultsForTest(*server, f);
    // Limits far beyond the wait below: only the close can end the stalled stage in time.
    auto o = options();
    o.limits.connect = 120s;
    o.limits.handshake = 120s;
    connect(d, o);
    // Comes right after the start, so it may catch the task at any stage up to the stalled one;
    // the outcome must be the same.
    d.svc->close();
    ASSERT_TRUE(awaitDone(d.svc));
    EXPECT_EQ(d.svc->generation(), 0);
    EXPECT_TRUE(noBackoff());
    setFaultsForTest(*server, {});
  }
}

}  // namespace
}  // namespace qmr

namespace qmr {
namespace {

TEST_F(ServiceTest, WssChecksTheAuthorityAndTheName) {
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    std::string address;  // "" = the server's own https address
    bool trusted;         // the test authority is trusted
    std::string wantErr;  // "" = connects
  };
  const Case cases[] = {
      {"address in the certificate", {"127.0.0.1"}, "", true, ""},
      {"name in the certificate", {"localhost"}, "localhost", true, ""},
      {"another name",
       {"other.example"},
       "",
       true,
       "certificate verify failed: the certificate is not for 127.0.0.1"},
      {"unknown authority", {"127.0.0.1"}, "", false, "certificate verify failed: "},
  };
  uint8_t seed = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir pkiDir, other;
    auto pki = svc::makeTestPki(pkiDir.path(), c.hosts);
    ASSERT_TRUE(pki) << pki.error().text();
    // A second authority with the same host names, so in the untrusted case the authority is the
    // one thing that differs.
    auto otherPki = svc::makeTestPki(other.path(), c.hosts);
    ASSERT_TRUE(otherPki);
    svc::ServerOptions so;
    so.tlsCert = pki->certFile;
    so.tlsKey = pki->keyFile;
    LocalService tls;
    auto s = tls.start(std::move(so));
    ASSERT_TRUE(s) << s.error().text();
    auto acct = createAccountForTest(*tls);
    ASSERT_TRUE(acct);
    // Not registered on the fixture's server: this device belongs to the account on the TLS server
    // made for this case.
    auto& d = device(seed++, c.name, false);
    // Replaces the account id that device() filled in; it must happen before connect(), which
    // signs in with it.
    d.rig->cfg->account->id = *acct;
    ASSERT_TRUE(addDeviceForTest(*tls, *acct, PubText(d.rig->ident->pub), c.name));
    auto o = options();
    o.caFileForTest = c.trusted ? pki->caFile : otherPki->caFile;
    std::string url = tls->url();
    // The name dialled is the one checked, so a certificate for localhost needs an address that
    // says localhost and not 127.0.0.1.
    if (!c.address.empty()) url = "https://" + c.address + ":" + std::to_string(tls->port());
    connect(d, o, url);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(awaitReady(d)) << d.svc->Connected().lastErr;
    } else {
      // A failed certificate check is retried after the back-off like other connection errors.
      ASSERT_TRUE(awaitBackoff(1s));
      EXPECT_NE(d.svc->Connected().lastErr.find(c.wantErr), std::string::npos)
          << d.svc->Connected().lastErr;
    }
    // Ended within the loop, because this case's server goes out of scope with the iteration while
    // the device lives until teardown.
    d.svc->close();
    ASSERT_TRUE(awaitDone(d.svc));
  }
}

}  // namespace
}  // namespace qmr
