#include "app/model/core_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/await.h"
#include "tests/support/fake_core.h"

namespace qmr::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kSnapshot[] =
    R"({"ok":true,"result":{"signed_in":false,"removed":false,"device_id":"D","device_name":"N",)"
    R"("service":{"connected":false},"recovered":0,"network":{}}})";

class Pump : public ::testing::Test {
 protected:
  void SetUp() override { fake.instantWaits(true); }

  FakeCore fake;
  CoreClient client{FakeCore::table()};
  Clock::time_point t = Clock::time_point{} + 1000h;
  ReadOrder order;
  std::vector<Snapshot> delivered;
  std::vector<ReadOrder::Ticket> tickets;
  CorePump pump{client, order, [this] { return t; },
                [this](Snapshot s, ReadOrder::Ticket k) {
                  delivered.push_back(s);
                  tickets.push_back(k);
                }};
};

TEST_F(Pump, QuietCoreIsReadAfterMoreThanFiveSeconds) {
  fake.reply("snapshot", kSnapshot);
  EXPECT_TRUE(pump.turn());  // the first turn reads: nothing was read before
  EXPECT_EQ(delivered.size(), 1u);
  auto first = t;
  t = first + 5000ms;
  EXPECT_FALSE(pump.turn());
  t = first + 5001ms;
  EXPECT_TRUE(pump.turn());
  EXPECT_EQ(pump.lastReadAt(), first + 5001ms);
  EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(Pump, ChangeIsReadAtOnce) {
  fake.reply("snapshot", kSnapshot);
  EXPECT_TRUE(pump.turn());
  t += 1ms;
  fake.signal();
  EXPECT_TRUE(pump.turn());
  EXPECT_EQ(pump.lastReadAt(), t);
  EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(Pump, ReadTimeIsSetBeforeAFailedRead) {
  fake.reply("snapshot", "garbage");
  EXPECT_TRUE(pump.turn());
  EXPECT_EQ(pump.lastReadAt(), t);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(fake.freed(), 1);
  t += 5000ms;
  EXPECT_FALSE(pump.turn());  // the failed read counted as a read
}

// The ticket orders reads by when they began: a read that is slow to answer stays older than
// one that begins while it runs.
TEST_F(Pump, TicketIsTakenBeforeTheRead) {
  fake.reply("snapshot", kSnapshot);
  fake.holdNext("snapshot");
  std::jthread turn([this] { pump.turn(); });
  ASSERT_TRUE(eventually([this] { return fake.holding(); }));
  auto later = order.begin();
  fake.release();
  turn.join();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_LT(tickets[0], later);
}

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string n;
    std::getline(in, n);
    names.push_back(n);
  }
  return names;
}

TEST_F(Pump, ThreadIsNamedAndJoinedByStop) {
  fake.reply("snapshot", kSnapshot);
  fake.instantWaits(false);  // the thread waits as on a real core: joined within one wait
  pump.start();
  EXPECT_TRUE(pump.running());
  // The thread names itself as it starts.
  EXPECT_TRUE(eventually([] {
    auto names = threadNames();
    return std::find(names.begin(), names.end(), "core-pump") != names.end();
  }));
  pump.stop();
  EXPECT_FALSE(pump.running());
  auto names = threadNames();
  EXPECT_EQ(std::find(names.begin(), names.end(), "core-pump"), names.end());
}

}  // namespace
}  // namespace qmr::app
