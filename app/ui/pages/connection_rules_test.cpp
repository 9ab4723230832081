/*
 * Checks the connection texts against literal expectations, mostly with tables of inputs run in a
 * loop. Each test builds just the snapshot fields its function reads, and leaves the others at
 * their defaults. The cases concentrate on precedence between fields, on absent against empty
 * values, and on values that match no known word.
 */
#include "app/ui/pages/connection_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmr::app {
namespace {

using namespace ConnectionRules;

// The expected sentences are spelled out again instead of being shared with the code under test,
// so an accidental change of wording fails here.
const QString kOpen = "No address translation: other computers can reach this one directly.";
const QString kEasy =
    "Keeps the same public port for each connection, so direct connections usually work.";
const QString kHard =
    "Changes the public port for each connection. Direct connections take longer and may need "
    "another of your computers to pass traffic along.";
const QString kNotMeasured = "Not measured yet.";
const QString kUnknown = "Unknown: it could not be measured on this network.";

// Fills the three fields summary() looks at. Both optionals are taken by value and moved in;
// std::nullopt stands for a field the core did not report, "" for one reported empty.
Snapshot snap(bool connected, std::optional<QString> nat, std::optional<QString> portMap) {
  Snapshot s;
  s.service.connected = connected;
  s.network.nat = std::move(nat);
  s.network.portMap = std::move(portMap);
  return s;
}

TEST(ConnectionRules, Summary) {
  struct Case {
    const char* what;
    Snapshot s;
    QString want;
  };
  // The order of the checks is what these rows pin down. The first has open nat and a mapped port
  // yet wants "Offline"; "hard" appears with a mapping, with a failed mapping and with none, and
  // only the mapping lifts it to reachable.
  const std::vector<Case> cases = {
      {"offline whatever the network says", snap(false, "open", "upnp"), "Offline"},
      {"open", snap(true, "open", std::nullopt), "Reachable directly"},
      {"easy", snap(true, "easy", ""), "Reachable directly"},
      {"hard with upnp", snap(true, "hard", "upnp"), "Reachable directly"},
      {"hard with pcp", snap(true, "hard", "pcp"), "Reachable directly"},
      {"unknown with nat-pmp", snap(true, "unknown", "nat-pmp"), "Reachable directly"},
      {"hard with no gateway", snap(true, "hard", "no gateway"), "Behind a strict router"},
      {"hard, nothing tried", snap(true, "hard", std::nullopt), "Behind a strict router"},
      {"nothing measured", snap(true, std::nullopt, std::nullopt), "Not measured yet"},
      {"empty texts", snap(true, "", ""), "Not measured yet"},
      {"nothing measured, no gateway", snap(true, std::nullopt, "no gateway"), "Not measured yet"},
      // The lab's plain LAN: nobody to measure against, no router to map a port.
      {"unknown with no gateway", snap(true, "unknown", "no gateway"), "Router kind unknown"},
      {"unknown", snap(true, "unknown", std::nullopt), "Router kind unknown"},
      {"a kind this app does not know", snap(true, "symmetric", ""), "Router kind unknown"},
      {"capitals are not matched", snap(true, "Open", "PCP"), "Router kind unknown"},
  };
  for (const auto& c : cases) {
    // Adds the case's description to a failure message, since every row fails at the same
    // EXPECT_EQ line.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(summary(c.s), c.want);
  }
}

TEST(ConnectionRules, ServiceText) {
  struct Case {
    bool connected;
    std::optional<QString> error;
    QString want;
  };
  // The second row gives an error while connected, which must be left out; the fourth gives an
  // empty error, which must not leave empty brackets.
  const std::vector<Case> cases = {
      {true, std::nullopt, "Connected"},
      {true, "dial tcp: refused", "Connected"},
      {false, std::nullopt, "Not connected"},
      {false, "", "Not connected"},
      {false, "dial tcp: refused", "Not connected (dial tcp: refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.value_or("(none)").toStdString());
    // The braces build a ServiceState by position, connected first and error second, so reordering
    // that struct's fields breaks this call.
    EXPECT_EQ(serviceText({c.connected, c.error}), c.want);
  }
}

TEST(ConnectionRules, NatText) {
  struct Case {
    std::optional<QString> nat;
    std::optional<bool> nat64;
    QString want;
  };
  const QString nat64 = " IPv6-only network with NAT64.";
  // nat and nat64 vary separately here: the NAT64 sentence must follow a known kind, an unknown
  // one and an unmeasured one alike, while false and absent must both add nothing.
  const std::vector<Case> cases = {
      {"open", std::nullopt, kOpen},
      {"easy", false, kEasy},
      {"hard", std::nullopt, kHard},
      {"unknown", std::nullopt, kUnknown},
      {"unknown", true, kUnknown + nat64},
      {"symmetric", std::nullopt, kUnknown},
      {"", std::nullopt, kNotMeasured},
      {std::nullopt, std::nullopt, kNotMeasured},
      {std::nullopt, true, kNotMeasured + nat64},
      {std::nullopt, false, kNotMeasured},
      {"hard", true, kHard + nat64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nat.value_or("(none)").toStdString());
    Snapshot::Network n;
    n.nat = c.nat;
    n.nat64 = c.nat64;
    EXPECT_EQ(natText(n), c.want);
  }
}

TEST(ConnectionRules, PortMapText) {
  // "PCP" in capitals is not a recognised method, so it takes the path for reasons and comes back
  // as "PCP." without the router sentence. The "é" row covers a first character outside ASCII that
  // is also the whole text, leaving nothing after it but the full stop.
  const std::pair<std::optional<QString>, QString> cases[] = {
      {std::nullopt, "Not tried yet."},
      {"", "Not tried yet."},
      {"pcp", "The router forwards a port to this computer (PCP)."},
      {"nat-pmp", "The router forwards a port to this computer (NAT-PMP)."},
      {"upnp", "The router forwards a port to this computer (UPNP)."},
      {"PCP", "PCP."},
      {"no gateway", "No gateway."},
      {"no port mapping on this router", "No port mapping on this router."},
      {"behind two routers (double NAT)", "Behind two routers (double NAT)."},
      {"é", "É."},
  };
  for (const auto& [portMap, want] : cases) {
    SCOPED_TRACE(portMap.value_or("(none)").toStdString());
    EXPECT_EQ(portMapText(portMap), want);
  }
}

// Sets the ports one at a time, TCP first, and with different numbers, so swapped fields would
// show: after the first assignment the only right answer is "UDP 0, TCP 47781".
TEST(ConnectionRules, AbsentPortsAreZero) {
  Snapshot::Network n;
  EXPECT_EQ(portsText(n), "UDP 0, TCP 0");
  n.tcpPort = 47781;
  EXPECT_EQ(portsText(n), "UDP 0, TCP 47781");
  n.udpPort = 47782;
  EXPECT_EQ(portsText(n), "UDP 47782, TCP 47781");
}

}  // namespace
}  // namespace qmr::app
