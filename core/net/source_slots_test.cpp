/*
 * Checks how peer addresses collapse to a source and how slots are counted, refused and given
 * back, with a fake clock so that the once-a-minute log gate can be stepped over without waiting.
 * The slot tests share one SourceSlots through a whole sequence, so each expectation depends on
 * the takes and releases before it. A slot stays counted only while its Slot object lives, which
 * is why granted ones are moved into a vector.
 */
#include "core/net/source_slots.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

TEST(SourceOf, AddressesAndNetworks) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5:47781", "10.0.0.5"},
      {"[::ffff:10.0.0.5]:40312", "10.0.0.5"},
      {"10.0.0.5", "10.0.0.5"},
      {"[2001:db8:1:2:aaaa::1]:47782", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:bbbb::9]:1", "2001:db8:1:2::/64"},
      {"[fe80::1%lo]:5000", "fe80:0:0:0::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sourceOf(in), want) << in;
}

TEST(SourceSlots, ShareAndTotalAndLogGate) {
  FakeClock clock;
  SourceSlots slots(clock, 5, 2);
  std::vector<SourceSlots::Slot> held;
  for (int i = 0; i < 2; i++) {
    auto t = slots.take("a");
    ASSERT_TRUE(t.slot);
    // Moving leaves `t.slot` empty, so the end of the loop body does not give the slot back.
    held.push_back(std::move(t.slot));
  }
  auto third = slots.take("a");
  EXPECT_FALSE(third.slot);
  EXPECT_EQ(third.why, SourceSlots::Refused::SourceFull);
  EXPECT_TRUE(third.log);
  EXPECT_FALSE(slots.take("a").log);  // once a minute per source
  // With a's two, these three bring the total to 5, so the next refusal is Full although "d" holds
  // nothing.
  for (const char* s : {"b", "b", "c"}) {
    auto t = slots.take(s);
    ASSERT_TRUE(t.slot) << s;
    held.push_back(std::move(t.slot));
  }
  auto full = slots.take("d");
  EXPECT_EQ(full.why, SourceSlots::Refused::Full);
  EXPECT_TRUE(full.log);
  EXPECT_EQ(slots.held(), 5);
  EXPECT_EQ(slots.heldBy("b"), 2);

  // Erasing the front shifts later slots down by move assignment, so the count is right only if
  // the overwritten slot is given back exactly once.
  held.erase(held.begin());  // one of a's goes back
  EXPECT_EQ(slots.heldBy("a"), 1);
  auto again = slots.take("a");
  EXPECT_TRUE(again.slot);
  EXPECT_FALSE(slots.take("a").log);
  clock.advance(kRefusalLogEvery);
  EXPECT_TRUE(slots.take("a").log);
  again.slot.reset();
  held.clear();
  EXPECT_EQ(slots.held(), 0);
  EXPECT_EQ(slots.heldBy("a"), 0);
}

TEST(SourceSlots, RefusalLinesStayBoundedUnderAFloodOfSources) {
  FakeClock clock;
  SourceSlots slots(clock, 0, 1);
  int lines = 0;
  // A total of 0 refuses each take, and 768 distinct names give three times as many first refusals
  // as the gate remembers.
  for (size_t i = 0; i < 3 * kRefusalLogSources; i++) lines += slots.take(std::to_string(i)).log;
  EXPECT_EQ(lines, int(kRefusalLogSources));
  clock.advance(kRefusalLogEvery);
  EXPECT_TRUE(slots.take("new").log);
}

}  // namespace
}  // namespace qmr
