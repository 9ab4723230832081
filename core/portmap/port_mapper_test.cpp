/*
 * Drives portMapper in two settings. The Rig tests use fake mappers that answer by a replaceable
 * function and log each call as a line of text, so a test can compare the exact sequence of
 * methods, ports and flags; the last two tests put the real PCP and NAT-PMP mappers in front of a
 * loopback responder. Leases and waits run on a fake clock moved by hand. Tests that call run(),
 * or need a pass to block, put it on a thread and poll with eventually() until it reaches a known
 * point before acting.
 */
#include "core/portmap/port_mapper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "core/portmap/gateway.h"
#include "core/portmap/natpmp.h"
#include "core/portmap/pcp.h"
#include "tests/support/await.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gateway_responder.h"
#include "tests/support/log_capture.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// The public address is under a lock because a pass may run on another thread; the two ports are
// not, so a test sets them before it starts one.
class FakeHost : public PortMapHost {
 public:
  int udpPort() const override { return udp; }
  int tcpPort() const override { return tcp; }
  std::string public4(const std::shared_ptr<Context>&) override {
    std::lock_guard l(m);
    ++probes;
    return pub;
  }
  void setPublic4(std::string p) {
    std::lock_guard l(m);
    pub = std::move(p);
  }
  int udp = 40000;
  // With 0 no TCP forward is wanted, so tests that leave it see UDP calls alone.
  int tcp = 0;

 private:
  std::mutex m;
  std::string pub;
  int probes = 0;
};

// What every fake mapper did, in order: "pcp map udp 40000 40000 perm", "upnp unmap tcp 443".
struct Calls {
  void add(std::string line) {
    std::lock_guard l(m);
    lines.push_back(std::move(line));
  }
  // Empties the log, so the next check sees only the calls made since.
  std::vector<std::string> take() {
    std::lock_guard l(m);
    return std::exchange(lines, {});
  }
  // Leaves the log in place, unlike take(), so it can be polled while a pass runs and counts from
  // the last take().
  size_t count(std::string_view prefix) {
    std::lock_guard l(m);
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& s) { return s.starts_with(prefix); }));
  }
  std::mutex m;
  std::vector<std::string> lines;
};

using Behaviour = std::function<Result<mapping>(const std::shared_ptr<Context>&, const MapRequest&,
                                                const mapping*)>;

// Holds a pointer to the behaviour, so a test can swap the behaviour after portMapper has taken
// ownership of the mapper.
class FakeMapper : public Mapper {
 public:
  FakeMapper(std::string method, Calls& calls, Behaviour* behaviour)
      : name(std::move(method)), calls(calls), behaviour(behaviour) {}
  MapMethod method() const override { return *parseMapMethod(name); }
  Result<mapping> map(const std::shared_ptr<Context>& ctx, const MapRequest& req,
                      const mapping* existing) override {
    // Logged before the behaviour runs, so a call that is still blocked already counts. The
    // renewal of a PCP forward reads "pcp map udp 40000 40000 perm renew pcp", where perm shows
    // permanentFallback.
    calls.add(fmt::format("{} map {} {} {}{}{}", name, toText(req.proto), req.intPort,
                          req.suggestedPort, req.permanentFallback ? " perm" : "",
                          existing ? " renew " + std::string(toText(existing->method)) : ""));
    return (*behaviour)(ctx, req, existing);
  }
  void unmap(const mapping& m) override {
    // Runs before the line is logged: a removal that appears in the log has passed its hook.
    if (onUnmap) onUnmap();
    calls.add(fmt::format("{} unmap {} {}", name, toText(m.proto), m.extPort));
  }
  std::function<void()> onUnmap;

 private:
  std::string name;
  Calls& calls;
  Behaviour* behaviour;  // the rig's; outlives the mapper
};

Behaviour refuse(const std::string& message) {
  return
      [message](auto&, auto&, auto*) -> Result<mapping> { return fail(Code::Protocol, message); };
}

// Three fake mappers in the standard order, which refuse until grant() or the test replaces their
// behaviour. Lambdas here hold this, so a Rig must stay where it was built.
struct Rig {
  explicit Rig(bool withGateway = true) {
    hostPtr = std::make_shared<FakeHost>();
    portMapper::Options o;
    o.gateway = [this]() -> std::optional<SockAddr> {
      if (!gatewayOn) return std::nullopt;
      return *parseSockAddr("127.0.0.1:5351");  // connected, never sent to: fakes map
    };
    gatewayOn = withGateway;
    for (auto* name : {"pcp", "nat-pmp", "upnp"}) {
      behaviours[name] = refuse(std::string(name) + ": refused");
      // The address stays valid because std::map does not move its elements when others are added.
      auto fm = std::make_unique<FakeMapper>(name, calls, &behaviours[name]);
      fakes[name] = fm.get();
      o.mappers.push_back(std::move(fm));
    }
    pm = portMapper::make(hostPtr, clock, std::move(o));
    ctx = Context::root(clock);
  }
  // `method` maps, reporting `ext` and granting `lease`, the suggested port outside.
  void grant(const std::string& method, std::string ext = "203.0.113.5", Duration lease = 7200s) {
    behaviours[method] = [this, method, ext, lease](auto&, const MapRequest& req,
                                                    const mapping* existing) -> Result<mapping> {
      mapping m;
      m.proto = req.proto;
      m.method = *parseMapMethod(method);
      m.intPort = req.intPort;
      m.extIP = *parseIP(ext);
      m.extPort = req.suggestedPort;
      // The clock is read on each call, so a renewal gets a full new lease from the time it is
      // asked.
      m.expires = clock.now() + lease;
      if (existing) m.nonce = existing->nonce;
      return m;
    };
  }
  FakeHost& host() { return *hostPtr; }

  // Declared before pm, so the clock, the log and the behaviours are destroyed after it and the
  // mappers' references hold.
  FakeClock clock;
  Calls calls;
  bool gatewayOn = true;
  std::map<std::string, Behaviour> behaviours;
  std::map<std::string, FakeMapper*> fakes;
  std::shared_ptr<FakeHost> hostPtr;
  std::shared_ptr<portMapper> pm;
  std::shared_ptr<Context> ctx;
};

// The full list of calls is compared, which shows both the order and that no method is asked after
// one has worked.
TEST(PortMapper, FirstMethodThatWorksWins) {
  struct Case {
    std::vector<std::string> granting;  // the methods that map; the others refuse
    std::string status;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{"pcp", "nat-pmp", "upnp"}, "pcp", {"pcp map udp 40000 40000 perm"}},
      {{"nat-pmp", "upnp"},
       "nat-pmp",
       {"pcp map udp 40000 40000 perm", "nat-pmp map udp 40000 40000 perm"}},
      {{"upnp"},
       "upnp",
       {"pcp map udp 40000 40000 perm", "nat-pmp map udp 40000 40000 perm",
        "upnp map udp 40000 40000 perm"}},
      {{},
       "no port mapping on this router",
       {"pcp map udp 40000 40000 perm", "nat-pmp map udp 40000 40000 perm",
        "upnp map udp 40000 40000 perm"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    for (const auto& g : c.granting) rig.grant(g);
    LogCapture log;
    rig.pm->refresh(rig.ctx);
    EXPECT_EQ(rig.pm->Status(), c.status);
    EXPECT_EQ(rig.calls.take(), c.calls) << c.status;
    if (c.granting.empty()) {
      EXPECT_EQ(rig.pm->external(MapProto::Udp), "");
      EXPECT_TRUE(log.messages().empty());
    } else {
      EXPECT_EQ(rig.pm->external(MapProto::Udp), "203.0.113.5:40000");
      EXPECT_EQ(log.messages(), std::vector<std::string>{"port mapping: udp 40000 -> "
                                                         "203.0.113.5:40000 via " +
                                                         c.status});
    }
  }
}

TEST(PortMapper, StandardMappersInOrder) {
  FakeClock clock;
  std::vector<std::string_view> methods;
  for (const auto& m : portMapper::standardMappers(clock)) methods.push_back(toText(m->method()));
  EXPECT_EQ(methods, (std::vector<std::string_view>{"pcp", "nat-pmp", "upnp"}));
}

// Losing the gateway ends the pass before any mapper is asked and before the table is touched.
TEST(PortMapper, NoGatewayLeavesTheTable) {
  Rig rig;
  rig.grant("pcp");
  rig.pm->refresh(rig.ctx);
  ASSERT_EQ(rig.pm->Status(), "pcp");
  rig.gatewayOn = false;
  rig.calls.take();
  rig.pm->refresh(rig.ctx);
  EXPECT_EQ(rig.pm->Status(), "no gateway");
  EXPECT_TRUE(rig.calls.take().empty());
  EXPECT_EQ(rig.pm->external(MapProto::Udp), "203.0.113.5:40000");

  Rig none(false);
  none.pm->refresh(none.ctx);
  EXPECT_EQ(none.pm->Status(), "no gateway");

  // The standard finder, where the routing table cannot be read.
  FakeClock clock;
  portMapper::Options o;
  o.gateway = [] { return defaultGateway("/nonexistent/route"); };
  // The host is gone once this statement ends, but the pass stops at the missing gateway before it
  // looks for one.
  auto pm = portMapper::make(std::make_shared<FakeHost>(), clock, std::move(o));
  pm->refresh(Context::root(clock));
  EXPECT_EQ(pm->Status(), "no gateway");
}

// A refused renewal drops the forward but not the status: the end of the pass writes the
// no-mapping text only while the status is empty.
TEST(PortMapper, FailuresAfterASuccessKeepTheStatus) {
  Rig rig;
  rig.grant("pcp");
  rig.pm->refresh(rig.ctx);
  rig.behaviours["pcp"] = refuse("pcp: result 2");
  rig.calls.take();
  rig.pm->refresh(rig.ctx);
  EXPECT_EQ(rig.calls.take(), (std::vector<std::string>{"pcp map udp 40000 40000 perm renew pcp",
                                                        "upnp map udp 40000 40000 perm"}));
  EXPECT_FALSE(rig.pm->mappingForTest(MapProto::Udp));  // dropped without removal
  EXPECT_EQ(rig.pm->Status(), "pcp");
}

TEST(PortMapper, RenewalAsksItsOwnMethodThenUpnpAfresh) {
  struct Case {
    std::string method;
    std::vector<std::string> calls;  // when every method refuses the renewal
  };
  // The upnp case has one call, since its own method is also the last one and is not asked twice.
  const Case cases[] = {
      {"pcp", {"pcp map udp 40000 40000 perm renew pcp", "upnp map udp 40000 40000 perm"}},
      {"nat-pmp",
       {"nat-pmp map udp 40000 40000 perm renew nat-pmp", "upnp map udp 40000 40000 perm"}},
      {"upnp", {"upnp map udp 40000 40000 perm renew upnp"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.grant(c.method);
    LogCapture log;
    rig.pm->refresh(rig.ctx);
    rig.pm->refresh(rig.ctx);  // renewed, same address and port: logged once
    EXPECT_EQ(log.count("port mapping: "), 1) << c.method;
    // Every method refuses now, so the whole plan of the renewal runs and shows in the log.
    for (auto* m : {"pcp", "nat-pmp", "upnp"}) rig.behaviours[m] = refuse("refused");
    rig.calls.take();
    rig.pm->refresh(rig.ctx);
    EXPECT_EQ(rig.calls.take(), c.calls) << c.method;
  }
}

TEST(PortMapper, RenewalAsksForThePortItHas) {
  Rig rig;
  rig.host().tcp = 41000;
  rig.grant("pcp");
  rig.behaviours["pcp"] = [&rig](auto&, const MapRequest& req, auto*) -> Result<mapping> {
    mapping m;
    m.proto = req.proto;
    m.method = MapMethod::Pcp;
    m.intPort = req.intPort;
    m.extIP = *parseIP("203.0.113.5");
    // TCP first asks for 443 and is given 50443, so the renewal must ask for 50443; as that is not
    // 443, the permanent fallback is allowed again.
    m.extPort = req.proto == MapProto::Tcp ? 50443 : req.suggestedPort;  // the router picks for TCP
    m.expires = rig.clock.now() + 7200s;
    return m;
  };
  rig.pm->refresh(rig.ctx);
  EXPECT_EQ(rig.pm->external(MapProto::Tcp), "203.0.113.5:50443");
  rig.calls.take();
  rig.pm->refresh(rig.ctx);
  EXPECT_EQ(rig.calls.take(), (std::vector<std::string>{"pcp map udp 40000 40000 perm renew pcp",
                                                        "pcp map tcp 41000 50443 perm renew pcp"}));
}

// With every method refusing, the first pass makes nine calls: three for UDP, three for TCP on 443
// and three for TCP on 41000.
TEST(PortMapper, NewTcpAsks443ThenItsOwnPortWithoutAPermanent443) {
  Rig rig;
  rig.host().tcp = 41000;
  rig.pm->refresh(rig.ctx);
  EXPECT_EQ(rig.calls.take(),
            (std::vector<std::string>{
                "pcp map udp 40000 40000 perm", "nat-pmp map udp 40000 40000 perm",
                "upnp map udp 40000 40000 perm",
                // 443 must not become a permanent forward: no lease-0 fallback for it
                "pcp map tcp 41000 443", "nat-pmp map tcp 41000 443", "upnp map tcp 41000 443",
                "pcp map tcp 41000 41000 perm", "nat-pmp map tcp 41000 41000 perm",
                "upnp map tcp 41000 41000 perm"}));
  EXPECT_EQ(rig.pm->Status(), "no port mapping on this router");

  rig.grant("upnp");
  // inner is a copy of the granting behaviour, taken before the assignment replaces it; a call
  // through the map would recurse.
  rig.behaviours["upnp"] = [&rig, inner = rig.behaviours["upnp"]](auto& ctx, const MapRequest& req,
                                                                  auto* ex) -> Result<mapping> {
    if (req.suggestedPort == 443) return fail(Code::NotFound, "upnp: no gateway");
    return inner(ctx, req, ex);
  };
  rig.calls.take();
  rig.pm->refresh(rig.ctx);
  EXPECT_EQ(rig.pm->external(MapProto::Tcp), "203.0.113.5:41000");
  EXPECT_EQ(rig.pm->Status(), "upnp");
}

TEST(PortMapper, RouterBehindAnotherNatWithdrawsEveryForward) {
  struct Case {
    std::string ext;
    std::string status;
  };
  const Case cases[] = {
      {"10.0.0.2", "double NAT (nat-pmp gave 10.0.0.2)"},
      {"100.64.0.1", "double NAT (nat-pmp gave 100.64.0.1)"},
      {"100.128.0.1", "nat-pmp"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.host().tcp = 41000;
    rig.grant("nat-pmp");
    rig.pm->refresh(rig.ctx);  // both forwards made, public
    ASSERT_TRUE(rig.pm->mappingForTest(MapProto::Udp));
    // The router now says its public address is c.ext: the TCP renewal finds it.
    rig.behaviours["nat-pmp"] = [&rig, ext = c.ext](auto&, const MapRequest& req,
                                                    auto*) -> Result<mapping> {
      mapping m;
      m.proto = req.proto;
      m.method = MapMethod::NatPmp;
      m.intPort = req.intPort;
      // UDP is renewed first and gets a public address, so its forward is in the table when the
      // TCP answer shows the second NAT.
      m.extIP = *parseIP(req.proto == MapProto::Tcp ? ext : "100.128.0.1");
      m.extPort = req.suggestedPort;
      m.expires = rig.clock.now() + 7200s;
      return m;
    };
    rig.calls.take();
    rig.pm->refresh(rig.ctx);
    EXPECT_EQ(rig.pm->Status(), c.status);
    if (c.status == "nat-pmp") continue;
    // The new TCP forward is removed at once; the UDP one in a task of its own, not forgotten.
    rig.pm->close();  // waits for the removal tasks too
    auto calls = rig.calls.take();
    // Sorted so the result does not depend on when the removal thread logged its line.
    std::sort(calls.begin(), calls.end());
    // The TCP renewal has no perm, because the port it holds is 443. There is one removal per
    // forward: the table's older TCP entry is the same forward as the new one.
    EXPECT_EQ(calls, (std::vector<std::string>{"nat-pmp map tcp 41000 443 renew nat-pmp",
                                               "nat-pmp map udp 40000 40000 perm renew nat-pmp",
                                               "nat-pmp unmap tcp 443", "nat-pmp unmap udp 40000"}))
        << c.ext;
    EXPECT_FALSE(rig.pm->mappingForTest(MapProto::Udp));
    EXPECT_FALSE(rig.pm->mappingForTest(MapProto::Tcp));
  }
}

// The router reports a public address in every case, so only the comparison with the STUN address
// can withdraw the forward.
TEST(PortMapper, StunSeeingAnotherAddressWithdrawsTheForward) {
  struct Case {
    std::string public4;
    std::string status;
    bool kept;
  };
  const Case cases[] = {
      {"198.51.100.7", "double NAT (router says 203.0.113.5, STUN sees 198.51.100.7)", false},
      {"", "pcp", true},  // STUN saw no IPv4 address: nothing to compare
      {"203.0.113.5", "pcp", true},
      {"::ffff:203.0.113.5", "pcp", true},  // the same address in its mapped form
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.grant("pcp");
    rig.host().setPublic4(c.public4);
    rig.pm->refresh(rig.ctx);
    EXPECT_EQ(rig.pm->Status(), c.status) << c.public4;
    EXPECT_EQ(bool(rig.pm->mappingForTest(MapProto::Udp)), c.kept) << c.public4;
    rig.pm->close();
    // One removal either way: from the pass when the addresses differ, from close() when the
    // forward was kept.
    EXPECT_EQ(rig.calls.count("pcp unmap udp 40000"), 1u) << c.public4;
  }
}

TEST(PortMapper, ExternalIsEmptyOnceTheLeaseEnds) {
  Rig rig;
  rig.grant("pcp", "2001:db8::5", 60s);
  rig.pm->refresh(rig.ctx);
  EXPECT_EQ(rig.pm->external(MapProto::Udp), "[2001:db8::5]:40000");
  EXPECT_EQ(rig.pm->external(MapProto::Tcp), "");
  // The expiry now equals the clock, which counts as ended; no further pass has run, so the entry
  // itself is still in the table.
  rig.clock.advance(60s);
  EXPECT_EQ(rig.pm->external(MapProto::Udp), "");
}

TEST(PortMapper, KeeperWaits) {
  struct Case {
    const char* name;
    std::vector<std::string> granting;
    Duration lease;
    Duration wait;
  };
  // An ended lease still counts as a mapping, so its wait is the 30 s minimum and not the 5 min of
  // an empty table.
  const Case cases[] = {
      {"two-hour lease", {"pcp"}, 7200s, 20min},
      {"lease ends in 10 min", {"pcp"}, 10min, 5min},
      {"lease ends in 50 s", {"pcp"}, 50s, 30s},
      {"lease already ended", {"pcp"}, -10min, 30s},
      {"no mapping", {}, 0s, 5min},
  };
  for (const auto& c : cases) {
    Rig rig;
    for (const auto& g : c.granting) rig.grant(g, "203.0.113.5", c.lease);
    std::jthread keeper([&] { rig.pm->run(rig.ctx); });
    // A waiter on the clock means the first pass is over and the keeper is waiting, so its
    // deadline can be read.
    ASSERT_TRUE(eventually([&] { return rig.clock.waiters() == 1; })) << c.name;
    EXPECT_EQ(rig.clock.waiterDeadlines().front() - rig.clock.now(), c.wait) << c.name;
    rig.ctx->cancel();
  }
}

TEST(PortMapper, RunPassesOnTimePokeAndStops) {
  Rig rig;
  rig.grant("pcp");
  std::jthread keeper([&] { rig.pm->run(rig.ctx); });
  ASSERT_TRUE(eventually([&] { return rig.clock.waiters() == 1; }));
  EXPECT_EQ(rig.calls.count("pcp map"), 1u);

  // The clock has not moved, so only the poke can bring the second pass.
  rig.pm->poke();
  ASSERT_TRUE(eventually([&] { return rig.calls.count("pcp map") == 2; }));
  // The keeper must be waiting again before the clock moves: its deadline is taken from the clock,
  // so an earlier move would put it later than the test expects.
  ASSERT_TRUE(eventually([&] { return rig.clock.waiters() == 1; }));

  // One second short of the 20 min wait for a 7200 s lease; the last second then brings the third
  // pass.
  rig.clock.advance(20min - 1s);
  EXPECT_EQ(rig.calls.count("pcp map"), 2u);
  rig.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return rig.calls.count("pcp map") == 3; }));
  ASSERT_TRUE(eventually([&] { return rig.clock.waiters() == 1; }));

  rig.ctx->cancel();
  keeper.join();  // run() returned
  rig.pm->close();
  EXPECT_EQ(rig.calls.count("pcp unmap udp 40000"), 1u);
}

// The withdrawn forward leaves the table empty, so the keeper waits the empty-table time.
TEST(PortMapper, DoubleNatPassWaitsFiveMinutes) {
  Rig rig;
  rig.grant("nat-pmp", "10.0.0.2");
  std::jthread keeper([&] { rig.pm->run(rig.ctx); });
  ASSERT_TRUE(eventually([&] { return rig.clock.waiters() == 1; }));
  EXPECT_EQ(rig.pm->Status(), "double NAT (nat-pmp gave 10.0.0.2)");
  EXPECT_EQ(rig.clock.waiterDeadlines().front() - rig.clock.now(), 5min);
  // Counted without close(): the pass removes this forward itself before it starts to wait.
  EXPECT_EQ(rig.calls.count("nat-pmp unmap udp 40000"), 1u);
  rig.ctx->cancel();
}

TEST(PortMapper, CloseRemovesEveryForwardAtOnceAndWaits) {
  Rig rig;
  rig.host().tcp = 41000;
  rig.grant("pcp");
  rig.pm->refresh(rig.ctx);
  // Each removal waits for the other to start: close finishes only if they run side by side.
  std::atomic<int> started{0};
  rig.fakes["pcp"]->onUnmap = [&] {
    ++started;
    EXPECT_TRUE(eventually([&] { return started.load() == 2; }));
  };
  rig.pm->close();
  EXPECT_EQ(started.load(), 2);
  // Both lines are already logged: close() waits for the count, which drops after unmap() returns.
  EXPECT_EQ(rig.calls.count("pcp unmap"), 2u);
  EXPECT_EQ(rig.pm->Status(), "pcp");
  EXPECT_EQ(rig.pm->external(MapProto::Udp), "");
}

TEST(PortMapper, PassEndingAfterCloseRemovesWhatItMade) {
  Rig rig;
  std::promise<void> go;
  // A shared_future, because what a std::function holds must be copyable and a plain future is
  // not.
  std::shared_future<void> gate = go.get_future().share();
  rig.grant("pcp");
  rig.behaviours["pcp"] = [gate, inner = rig.behaviours["pcp"]](auto& ctx, auto& req,
                                                                auto* ex) -> Result<mapping> {
    gate.wait();
    return inner(ctx, req, ex);
  };
  std::jthread pass([&] { rig.pm->refresh(rig.ctx); });
  // The call is logged before it blocks, so one entry means the pass is held inside the mapper.
  ASSERT_TRUE(eventually([&] { return rig.calls.count("pcp map") == 1; }));
  rig.pm->close();  // the table is empty yet: returns at once
  go.set_value();
  pass.join();
  // The pass found the closed flag set when it came to store the mapping, and removed it itself.
  EXPECT_EQ(rig.calls.count("pcp unmap udp 40000"), 1u);
  EXPECT_FALSE(rig.pm->mappingForTest(MapProto::Udp));
}

TEST(PortMapper, StopMidPassIsPromptAndKeepsTheTableForClose) {
  Rig rig;
  rig.grant("pcp");
  rig.pm->refresh(rig.ctx);
  // Acts as an exchange cut short by the stop: it blocks until the context is done and returns the
  // context's error.
  rig.behaviours["pcp"] = [](const std::shared_ptr<Context>& ctx, auto&, auto*) -> Result<mapping> {
    ctx->wait();
    return *ctx->err();
  };
  std::jthread pass([&] { rig.pm->refresh(rig.ctx); });
  ASSERT_TRUE(eventually([&] { return rig.calls.count("pcp map") == 2; }));
  rig.ctx->cancel();
  pass.join();
  EXPECT_EQ(rig.calls.count("upnp map"), 0u);  // no further method once stopping
  // A failed renewal otherwise erases the entry; with the context done, refresh() returns before
  // that, so close() can still remove it.
  ASSERT_TRUE(rig.pm->mappingForTest(MapProto::Udp));
  rig.pm->close();
  EXPECT_EQ(rig.calls.count("pcp unmap udp 40000"), 1u);
}

// The real PCP and NAT-PMP mappers against the loopback responder as the gateway.
struct LoopbackRig {
  LoopbackRig() {
    auto g = GatewayResponder::start();
    EXPECT_TRUE(g);
    gw = std::move(*g);
    host = std::make_shared<FakeHost>();
    portMapper::Options o;
    o.gateway = [addr = gw->addr()]() -> std::optional<SockAddr> { return addr; };
    o.mappers.push_back(std::make_unique<PcpMapper>(clock));
    o.mappers.push_back(std::make_unique<NatPmpMapper>(clock));
    pm = portMapper::make(host, clock, std::move(o));
  }
  FakeClock clock;
  std::unique_ptr<GatewayResponder> gw;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<portMapper> pm;
};

TEST(PortMapperOverLoopback, RouterAnswers) {
  struct Case {
    const char* name;
    GatewayResponder::Knobs knobs;
    std::string status;
    std::string external;  // of "udp" after the pass
  };
  // The PCP failures cover the result code, the nonce and the size, and each lets NAT-PMP map in
  // the same pass. An address behind another NAT is caught whichever method reports it: NAT-PMP in
  // one case, PCP in another.
  const Case cases[] = {
      {"pcp maps", {}, "pcp", "203.0.113.5:40000"},
      {"pcp result 2: nat-pmp next", {.pcpResult = 2}, "nat-pmp", "203.0.113.5:40000"},
      {"pcp nonce differs: nat-pmp next", {.wrongNonce = true}, "nat-pmp", "203.0.113.5:40000"},
      {"pcp reply short: nat-pmp next", {.pcpReplySize = 40}, "nat-pmp", "203.0.113.5:40000"},
      {"neither answers right",
       {.pcpResult = 8, .natpmpMapResult = 3},
       "no port mapping on this router",
       ""},
      {"nat-pmp behind another NAT",
       {.pcpResult = 2, .external = "10.0.0.2"},
       "double NAT (nat-pmp gave 10.0.0.2)",
       ""},
      {"pcp in shared address space",
       {.external = "100.64.0.1"},
       "double NAT (pcp gave 100.64.0.1)",
       ""},
      {"100.128.0.1 is public", {.external = "100.128.0.1"}, "pcp", "100.128.0.1:40000"},
  };
  for (const auto& c : cases) {
    LoopbackRig rig;
    rig.gw->setKnobs(c.knobs);
    LogCapture log;
    rig.pm->refresh(Context::root(rig.clock));
    // Protocol failures only move on to the next method: the one line is a mapping made.
    for (const auto& line : log.messages()) {
      EXPECT_TRUE(line.starts_with("port mapping: udp 40000 -> ")) << c.name << ": " << line;
    }
    EXPECT_EQ(rig.pm->Status(), c.status) << c.name;
    EXPECT_EQ(rig.pm->external(MapProto::Udp), c.external) << c.name;
    if (c.external.empty()) {
      EXPECT_TRUE(rig.gw->forwards().empty()) << c.name;  // withdrawn at the router
    } else {
      EXPECT_EQ(rig.gw->forwards().size(), 1u) << c.name;
    }
    rig.pm->close();
    EXPECT_TRUE(rig.gw->forwards().empty()) << c.name;
    EXPECT_TRUE(rig.gw->faults().empty()) << c.name << ": " << rig.gw->faults().front();
  }
}

TEST(PortMapperOverLoopback, StopMidPassIsPromptAndLeavesNothingMapped) {
  LoopbackRig rig;
  rig.host->tcp = 41000;
  rig.gw->setKnobs({.pcp = false});
  auto ctx = Context::root(rig.clock);
  std::jthread pass([&] { rig.pm->refresh(ctx); });
  // A request at the responder means the pass is inside its first exchange, which the stop must
  // cut short.
  ASSERT_TRUE(eventually([&] { return !rig.gw->requests().empty(); }));
  // Real time, since the fake clock stands still and cannot show a delay.
  auto start = std::chrono::steady_clock::now();
  ctx->cancel();
  pass.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // TCP is wanted as well, yet mapPort() and refresh() both return on the done context before they
  // ask again.
  EXPECT_EQ(rig.gw->requests().size(), 1u);  // no second method, no second protocol
  rig.pm->close();
  EXPECT_TRUE(rig.gw->forwards().empty());
  // The pass returned before it set a status, so this is still the initial empty one.
  EXPECT_EQ(rig.pm->Status(), "");
}

}  // namespace
}  // namespace qmr
