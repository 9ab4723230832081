#include "core/sync/version_rule.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/sync/folder_test_util.h"

namespace qmr {
namespace {

using testing::ent;
using testing::kSecond;

using testing::dir;
using testing::gone;
using testing::kSlack;
using testing::live;
using testing::T;

TEST(Wants, EveryBranch) {
  struct Case {
    const char* name;
    Entry local;
    bool exists;
    Entry peer;
    bool want;
  };
  const Case cases[] = {
      // No local entry: a live peer entry always wins, a deletion never applies.
      {"missing, peer live", {}, false, live(1, T), true},
      {"missing, peer live dated before 1970", {}, false, live(1, -5 * kSecond), true},
      {"missing, peer directory", {}, false, dir(T), true},
      {"missing, peer deletion", {}, false, gone(T), false},
      // Peer deletion against a live local entry: later than both time and base.
      {"deletion later than time", live(1, T), true, gone(T + 1), true},
      {"deletion at the same time", live(1, T), true, gone(T), false},
      {"deletion earlier", live(1, T), true, gone(T - 1), false},
      {"deletion later than time, not than base", live(1, T, T + 10), true, gone(T + 5), false},
      {"deletion at the base", live(1, T, T + 10), true, gone(T + 10), false},
      {"deletion later than the base", live(1, T, T + 10), true, gone(T + 11), true},
      {"deletion of a local directory", dir(T), true, gone(T + 1, true), true},
      {"deletion against a deletion", gone(T), true, gone(T + 100), false},
      // Peer live against a local deletion: the live entry wins ties.
      {"live after the deletion", gone(T), true, live(1, T + 1), true},
      {"live at the deletion", gone(T), true, live(1, T), true},
      {"live before the deletion", gone(T), true, live(1, T - 1), false},
      {"old live with a base at the deletion", gone(T), true, live(1, T - 100, T), true},
      {"old live with a base before it", gone(T), true, live(1, T - 100, T - 1), false},
      {"directory after a deletion", gone(T), true, dir(T + 1), true},
      // Both live.
      // A file against a directory: the later change wins (time or base, then origin).
      {"peer directory, later than the file", live(1, T), true, dir(T + 10 * kSecond), true},
      {"peer directory, earlier than the file", live(1, T), true, dir(T - 10 * kSecond), false},
      {"peer file, later than the directory", dir(T), true, live(1, T + 10 * kSecond), true},
      {"peer file, earlier than the directory", dir(T), true, live(1, T - kSecond), false},
      {"old file whose base says it replaced the directory later", dir(T), true,
       live(1, T - 100 * kSecond, T + kSecond), true},
      {"file and directory at one time: greater origin", ent(0, T, false, true, "A"), true,
       ent(1, T, false, false, "B"), true},
      {"directory and file at one time: smaller origin", ent(1, T, false, false, "B"), true,
       ent(0, T, false, true, "A"), false},
      {"two directories", dir(T), true, dir(T + 10 * kSecond), false},
      {"peer 1.5 s later, smaller", live(20, T), true, live(10, T + kSlack), true},
      {"peer just under 1.5 s later, smaller", live(20, T), true, live(10, T + kSlack - 1), false},
      {"peer just under 1.5 s later, larger", live(10, T), true, live(20, T + kSlack - 1), true},
      {"peer 1.5 s earlier, larger", live(10, T), true, live(20, T - kSlack), false},
      {"peer just under 1.5 s earlier, larger", live(10, T), true, live(20, T - kSlack + 1), true},
      {"peer just under 1.5 s earlier, smaller", live(20, T), true, live(10, T - kSlack + 1),
       false},
      {"same time, same size", live(10, T), true, live(10, T), false},
      // Equal sizes inside the tolerance: one version when the origins are equal (a rounding
      // file system); else the later exact time, then the greater origin.
      {"same size, same origin, rounded time", ent(10, T, false, false, "A"), true,
       ent(10, T + kSlack - 1, false, false, "A"), false},
      // Two devices' versions at exactly one time may differ: ordered by origin.
      {"same size, same time, greater origin there", ent(10, T, false, false, "A"), true,
       ent(10, T, false, false, "B"), true},
      {"same size, same time, smaller origin there", ent(10, T, false, false, "B"), true,
       ent(10, T, false, false, "A"), false},
      {"same size, same time, other origins, a base here", ent(10, T, false, false, "A", T + 1),
       true, ent(10, T, false, false, "B"), false},
      {"same size, peer 0.3 s later, other origin", ent(10, T, false, false, "B"), true,
       ent(10, T + 300'000'000, false, false, "A"), true},
      {"same size, peer 0.3 s earlier, other origin", ent(10, T, false, false, "A"), true,
       ent(10, T - 300'000'000, false, false, "B"), false},
      {"same size, peer 1 ns later, other origin", ent(10, T, false, false, "B"), true,
       ent(10, T + 1, false, false, "A"), true},
      {"same size, peer later but local base later", ent(10, T, false, false, "B", T + 5 * kSecond),
       true, ent(10, T + 300'000'000, false, false, "A"), false},
      {"same time, larger", live(10, T), true, live(11, T), true},
      {"extreme times do not overflow", live(1, INT64_MIN), true, live(1, INT64_MAX), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants(c.local, c.peer, c.exists), c.want) << c.name;
  }
}

// Run on both sides of each pair: of two devices holding different versions, exactly one
// wants the other's, so neither can stay different while both call themselves up to date;
// of one version (equal in everything but a rounded time), neither.
TEST(Wants, ExactlyOneSideOfTwoVersionsWantsTheOther) {
  std::vector<Entry> versions;
  for (int64_t dt :
       std::initializer_list<int64_t>{0, 1, 300'000'000, kSlack - 1, kSlack, 3 * kSecond}) {
    for (int64_t size : {10, 11}) {
      for (const char* origin : {"A", "B"}) {
        for (int64_t base : {int64_t{0}, T + 2 * kSecond}) {
          versions.push_back(ent(size, T + dt, false, false, origin, base));
        }
      }
    }
    versions.push_back(ent(0, T + dt, false, true, "A"));
    versions.push_back(ent(0, T + dt, false, true, "B"));
  }
  auto sameVersion = [](const Entry& a, const Entry& b) {
    if (a.Dir && b.Dir) return true;  // two directories never replace each other
    if (a.Dir || b.Dir) {
      // A file and a directory tie only when made by one device at the same instant.
      return a.MTime == b.MTime && std::max(a.MTime, a.Base) == std::max(b.MTime, b.Base) &&
             a.Origin == b.Origin;
    }
    __int128 d = static_cast<__int128>(a.MTime) - b.MTime;
    bool near = d < kSlack && d > -kSlack;
    return near && a.Size == b.Size && a.Origin == b.Origin;
  };
  for (const Entry& a : versions) {
    for (const Entry& b : versions) {
      const bool aWants = wants(a, b, true), bWants = wants(b, a, true);
      const std::string what = fmt::format(
          "a: size {} t+{} origin {} base {} dir {}; b: size {} t+{} origin {} base {} dir {}",
          a.Size, a.MTime - T, a.Origin.view(), a.Base, a.Dir, b.Size, b.MTime - T, b.Origin.view(),
          b.Base, b.Dir);
      if (sameVersion(a, b)) {
        EXPECT_FALSE(aWants || bWants) << what;
      } else {
        EXPECT_NE(aWants, bWants) << what;
      }
    }
  }
}

TEST(Wants, DeletionAgainstTimeAndBase) {
  // Peer deletion at D, local file M, base B: deleted exactly when D > max(M, B).
  for (int64_t m : {T - 2, T, T + 2}) {
    for (int64_t b : {int64_t{0}, T - 1, T + 1}) {
      for (int64_t d : {T - 1, T, T + 1, T + 3}) {
        EXPECT_EQ(wants(live(1, m, b), gone(d), true), d > std::max(m, b))
            << "m " << m - T << " b " << b << " d " << d - T;
        // Local deletion at D, peer file M, base B: it comes back exactly when D <= max(M, B).
        EXPECT_EQ(wants(gone(d), live(1, m, b), true), d <= std::max(m, b))
            << "m " << m - T << " b " << b << " d " << d - T;
      }
    }
  }
}

TEST(HoldsLiveBelow, OnlyLiveEntriesStrictlyBelow) {
  Index idx{{"x", dir(T)},
            {"x.txt", live(1, T)},
            {"x/gone", gone(T)},
            {"y", dir(T)},
            {"y/z/f", live(1, T)}};
  EXPECT_FALSE(holdsLiveBelow(idx, "x"));  // "x.txt" is beside it, "x/gone" deleted
  EXPECT_TRUE(holdsLiveBelow(idx, "y"));
  EXPECT_TRUE(holdsLiveBelow(idx, "y/z"));
  EXPECT_FALSE(holdsLiveBelow(idx, "y/z/f"));
}

}  // namespace
}  // namespace qmr
