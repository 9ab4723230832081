#include "core/sync/ask_ahead.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmr {
namespace {

// A run of requests: which of them the window admits, given what it holds already.
TEST(AskAhead, AdmitsByCountAndAnnouncedBytes) {
  struct Case {
    const char* name;
    std::vector<int64_t> held;  // sizes already asked
    int64_t size;               // the next file's announced size
    bool room;
  };
  const Case cases[] = {
      {"empty window, small file", {}, 100, true},
      {"empty window, exactly the byte budget", {}, kPullAheadBytes, true},
      {"empty window, one byte over", {}, kPullAheadBytes + 1, false},
      {"a negative size counts as nothing", {}, -5, true},
      {"budget filled but for this file", {kPullAheadBytes - 10}, 10, true},
      {"budget filled but for less", {kPullAheadBytes - 10}, 11, false},
      {"one request short of the window", std::vector<int64_t>(kPullAhead - 1, 1), 1, true},
      {"the window's requests held", std::vector<int64_t>(kPullAhead, 1), 0, false},
      {"empty files count toward the requests", std::vector<int64_t>(kPullAhead, 0), 0, false},
  };
  for (const auto& c : cases) {
    AskAhead w;
    int pos = 0;
    for (int64_t s : c.held) w.asked(pos++, s);
    EXPECT_EQ(w.roomFor(c.size), c.room) << c.name;
  }
}

TEST(AskAhead, RepliesAreTakenInTheOrderAsked) {
  AskAhead w;
  EXPECT_FALSE(w.next());
  w.asked(3, 100);
  w.asked(5, 200);
  EXPECT_EQ(w.next(), 3);
  EXPECT_EQ(w.bytes(), 300);
  w.taken();
  EXPECT_EQ(w.next(), 5);
  EXPECT_EQ(w.bytes(), 200);
  // A file asked at its own turn is first in line.
  AskAhead own;
  own.askedNow(7, 5000);
  own.asked(8, 10);
  EXPECT_EQ(own.next(), 7);
  own.taken();
  EXPECT_EQ(own.next(), 8);
  EXPECT_EQ(own.bytes(), 10);
  own.taken();
  EXPECT_TRUE(own.empty());
  own.taken();  // nothing asked: nothing changes
  EXPECT_EQ(own.bytes(), 0);
  EXPECT_EQ(own.count(), 0u);
}

}  // namespace
}  // namespace qmr
