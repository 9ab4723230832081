// ReadOrder: tickets in the order reads begin; only a newer one than the last admitted counts.
#include "app/model/read_order.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qmr::app {
namespace {

TEST(ReadOrder, AdmitsOnlyReadsThatBeganAfterTheLastAdmitted) {
  ReadOrder order;
  auto a = order.begin();
  auto b = order.begin();
  auto c = order.begin();
  struct Case {
    ReadOrder::Ticket ticket;
    bool admitted;
  };
  // b answers first, then the older a, then c; b again is no newer than itself.
  for (auto [ticket, admitted] : {Case{b, true}, Case{a, false}, Case{b, false}, Case{c, true}}) {
    EXPECT_EQ(order.admit(ticket), admitted) << "ticket " << ticket;
  }
  EXPECT_TRUE(order.admit(order.begin()));  // a read that begins now is newer than all of them
}

TEST(ReadOrder, TicketsFromManyThreadsAreDistinct) {
  ReadOrder order;
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<ReadOrder::Ticket>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&order, &mine = got[i]] {
        for (int j = 0; j < kEach; j++) mine.push_back(order.begin());
      });
    }
  }
  std::set<ReadOrder::Ticket> all;
  for (const auto& mine : got) {
    for (size_t j = 1; j < mine.size(); j++) EXPECT_LT(mine[j - 1], mine[j]);
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace qmr::app
