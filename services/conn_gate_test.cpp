/*
 * Runs ConnGate through scripted steps and compares, after each one, the connections it closed
 * with those expected. The ID of an admitted connection goes into a GateTicket whose callback
 * writes the connection's name into a shared list; stage changes go through the ticket, and
 * erasing the ticket stands for the connection going. A second test uses bare IDs to check the
 * counts per source and in total.
 */
#include "services/conn_gate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qmr::svc {
namespace {

// Sequences of connections arriving, changing stage and going, each with the connections the
// gate closes on the way. Connections are named by the order they arrived: "c1", "c2", …
TEST(ConnGate, ClosesIdleThenUnreadyAndNeverBusy) {
  using Stage = ConnGate::Stage;
  enum Do { Open, Set, Gone, Evict };
  struct Step {
    Do what;
    std::string who;  // Open: the source; Set, Gone: the connection
    Stage stage = Stage::Idle;
    std::vector<std::string> closed = {};  // what the gate closed in this step
    bool admitted = true;                  // Open: the newcomer got in
  };
  struct Case {
    const char* name;
    ConnGate::Limits limits;
    std::vector<Step> steps;
  };
  // In the "idle before unready" case the cap is 3 and c1 is busy, c2 unready, c3 idle: c4 pushes
  // out c3, c5 pushes out c4 and c6 pushes out c5. Once c6 is busy no idle one is left, so c7
  // takes the place of c2.
  const Case cases[] = {
      {"under the caps nothing goes", {3, 3}, {{Open, "a"}, {Open, "a"}, {Open, "b"}}},
      {"the total cap closes the oldest idle, whoever's it is",
       {3, 3},
       {{Open, "a"},
        {Open, "b"},
        {Open, "b"},
        {Open, "c", Stage::Idle, {"c1"}},
        {Open, "c", Stage::Idle, {"c2"}}}},
      {"busy ones are passed over; idle before unready",
       {3, 3},
       {{Open, "a"},
        {Set, "c1", Stage::Busy},
        {Open, "a"},
        {Set, "c2", Stage::Unready},
        {Open, "a"},
        {Open, "b", Stage::Idle, {"c3"}},
        {Open, "b", Stage::Idle, {"c4"}},
        {Open, "b", Stage::Idle, {"c5"}},
        {Set, "c6", Stage::Busy},
        {Open, "b", Stage::Idle, {"c2"}}}},
      {"all busy: the newcomer is refused",
       {2, 2},
       {{Open, "a"},
        {Set, "c1", Stage::Busy},
        {Open, "b"},
        {Set, "c2", Stage::Busy},
        {Open, "c", Stage::Idle, {}, false},
        {Gone, "c1"},
        {Open, "c"}}},
      {"a source at its cap loses its own oldest idle, not others'",
       {10, 2},
       {{Open, "b"},
        {Open, "a"},
        {Open, "a"},
        {Open, "a", Stage::Idle, {"c2"}},
        {Set, "c3", Stage::Busy},
        {Set, "c4", Stage::Busy},
        {Open, "a", Stage::Idle, {}, false},
        {Open, "b"}}},
      {"a connection gone frees its place; evicted ones are not counted twice",
       {2, 2},
       {{Open, "a"},
        {Open, "a"},
        {Gone, "c1"},
        {Open, "a"},
        {Open, "a", Stage::Idle, {"c2"}},
        {Gone, "c2"},
        {Open, "a", Stage::Idle, {"c3"}}}},
      {"freeing a descriptor takes the oldest idle, then unready, never busy",
       {5, 5},
       {{Open, "a"},
        {Set, "c1", Stage::Busy},
        {Open, "a"},
        {Set, "c2", Stage::Unready},
        {Open, "a"},
        {Evict, "", Stage::Idle, {"c3"}},
        {Evict, "", Stage::Idle, {"c2"}},
        {Evict, "", Stage::Idle, {}}}},
  };
  for (const auto& c : cases) {
    ConnGate gate(c.limits);
    std::map<std::string, GateTicket> tickets;
    std::vector<std::string> closed;
    int arrived = 0;
    int stepNo = 0;
    for (const Step& step : c.steps) {
      ++stepNo;
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(stepNo));
      closed.clear();
      switch (step.what) {
        case Open: {
          auto v = gate.admit(step.who);
          // A refused newcomer uses up a number too: in the all-busy case c3 is turned away and
          // the next arrival is c4.
          std::string name = "c" + std::to_string(++arrived);
          EXPECT_EQ(v.id.has_value(), step.admitted);
          if (v.id) {
            tickets[name] = GateTicket(gate, *v.id);
            // The name is captured by value because it ends with this block, the list by reference
            // because it outlives the step.
            tickets[name].attach([&closed, name] { closed.push_back(name); });
          }
          break;
        }
        case Set:
          tickets.at(step.who).setStage(step.stage);
          break;
        case Gone:
          tickets.erase(step.who);
          break;
        case Evict:
          // The return value must agree with the list: true when something was closed, false when
          // only busy ones are left.
          EXPECT_EQ(gate.evictIdle(), !step.closed.empty());
          break;
      }
      EXPECT_EQ(closed, step.closed);
    }
    // Tickets of evicted connections are still in the map and end here, after the gate has let
    // them go; the count must come out at zero all the same.
    tickets.clear();
    EXPECT_EQ(gate.open(), 0u) << c.name;
  }
}

TEST(ConnGate, CountsPerSource) {
  ConnGate gate({10, 10});
  auto a = gate.admit("192.0.2.1");
  auto b = gate.admit("192.0.2.1");
  auto other = gate.admit("2001:db8::/64");
  ASSERT_TRUE(a.id && b.id && other.id);
  EXPECT_EQ(gate.openFrom("192.0.2.1"), 2u);
  EXPECT_EQ(gate.open(), 3u);
  gate.release(*a.id);
  gate.release(*a.id);  // twice: ignored
  EXPECT_EQ(gate.openFrom("192.0.2.1"), 1u);
  EXPECT_EQ(gate.open(), 2u);
}

}  // namespace
}  // namespace qmr::svc
