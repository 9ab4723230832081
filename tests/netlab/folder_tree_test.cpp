// The random sync test's own pieces, which need no root: reading and comparing trees, the
// version ledger, the choice of kinds, and the user's actions on plain directories, where
// nothing syncs and so every version written must still be there or have been thrown away by
// the user: an oracle that cried "lost" there would cry it in every run.
#include "tests/netlab/folder_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "tests/netlab/net_lab.h"
#include "tests/netlab/random_user.h"
#include "tests/netlab/version_ledger.h"
#include "tests/support/temp_dir.h"

namespace qmr::netlab {
namespace {

// Creates no directories and reports no failure, so the parent has to exist before the call.
void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(FolderTree, ReadsKindsSizesDigestsAndLinks) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("d").c_str(), 0755), 0);
  put(tmp.file("d/a.txt"), "hello");
  // The target need not exist: the reader has to return the link's own text, not look at what it
  // leads to.
  ASSERT_EQ(::symlink("../elsewhere", tmp.file("lnk0").c_str()), 0);
  auto t = readTree(tmp.path(), true);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  // The three are "d", "d/a.txt" and "lnk0"; the root itself is not an entry.
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ(t->at("d").kind, ItemKind::Dir);
  EXPECT_EQ(t->at("d/a.txt").kind, ItemKind::File);
  EXPECT_EQ(t->at("d/a.txt").size, 5);
  EXPECT_EQ(t->at("d/a.txt").digest, contentDigest("hello"));
  EXPECT_EQ(t->at("lnk0").kind, ItemKind::Link);
  EXPECT_EQ(t->at("lnk0").target, "../elsewhere");
  auto missing = readTree(tmp.file("none"), true);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(FolderTree, ReadsAChainPastPathMax) {
  TempDir tmp;
  Fd cur(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  std::string rel;
  // Each level adds the 11 bytes of "level-long/", so 400 levels and "bottom.txt" make 400 * 11 +
  // 10 = 4410 bytes, past Linux's PATH_MAX of 4096. The chain is built from descriptor to
  // descriptor because no single call would take a path that long.
  for (int i = 0; i < 400; i++) {
    ASSERT_EQ(::mkdirat(cur.get(), "level-long", 0755), 0);
    cur = Fd(::openat(cur.get(), "level-long", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(cur.valid());
    rel += "level-long/";
  }
  Fd f(::openat(cur.get(), "bottom.txt", O_WRONLY | O_CREAT, 0644));
  ASSERT_EQ(::write(f.get(), "deep", 4), 4);
  rel += "bottom.txt";
  // Guards the test itself: with a shorter path it would pass without trying what it is for.
  ASSERT_GT(rel.size(), size_t(PATH_MAX));
  auto t = readTree(tmp.path(), true);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  // 400 directories and the one file at the bottom.
  EXPECT_EQ(t->size(), 401u);
  ASSERT_TRUE(t->contains(rel));
  EXPECT_EQ(t->at(rel).digest, contentDigest("deep"));
  // rm goes down directory by directory, so it can remove a chain whose full path no single call
  // would accept.
  NetLab::run({"rm", "-rf", tmp.file("level-long")});
}

TEST(FolderTree, DifferencesNameEachPathOnceAndLeaveLinksOut) {
  auto item = [](ItemKind kind, int64_t size = 0, std::string digest = "",
                 std::string target = "") {
    TreeItem t;
    t.kind = kind;
    t.size = size;
    t.digest = std::move(digest);
    t.target = std::move(target);
    return t;
  };
  TreeItem dir = item(ItemKind::Dir);
  TreeItem small = item(ItemKind::File, 3, "aaa");
  // Has the same size as `small`, so only the digest can tell the two apart.
  TreeItem other = item(ItemKind::File, 3, "bbb");
  TreeItem link = item(ItemKind::Link, 0, "", "x");
  struct Case {
    const char* name;
    Tree a, b;
    std::vector<std::string> want;
  };
  // Each case gives both trees and the exact lines expected, so the wording of describe is tested
  // along with the comparison. In the last case the link side reads as "nothing", because a link
  // is left out but the file facing it is not.
  std::vector<Case> cases = {
      {"same", {{"d", dir}, {"d/f", small}}, {{"d", dir}, {"d/f", small}}, {}},
      {"bytes differ",
       {{"f", small}},
       {{"f", other}},
       {"f: A has a file of 3 bytes (aaa), B has a file of 3 bytes (bbb)"}},
      {"kind differs",
       {{"f", small}},
       {{"f", dir}},
       {"f: A has a file of 3 bytes (aaa), B has a directory"}},
      {"missing", {{"d", dir}}, {}, {"d: A has a directory, B has nothing"}},
      {"links are a device's own", {{"lnk0", link}}, {}, {}},
      {"a link where the other has a file",
       {{"x", link}},
       {{"x", small}},
       {"x: A has nothing, B has a file of 3 bytes (aaa)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(treeDifferences(c.a, "A", c.b, "B", 10), c.want) << c.name;
  }
  Tree many, none;
  // Five files that the other side lacks, with a limit of 2: two lines name paths and the third
  // counts the remaining 5 - 2 = 3.
  for (int i = 0; i < 5; i++) many["f" + std::to_string(i)] = small;
  auto cut = treeDifferences(many, "A", none, "B", 2);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[2], "… and 3 more");
  // "lnk1" is a regular file here, so the rule for links cannot be what leaves it out; only the
  // `skip` function can.
  EXPECT_TRUE(
      treeDifferences({{"lnk1", small}}, "A", none, "B", 5, &RandomUser::localOnly).empty());
}

TEST(VersionLedger, LostIsWhatIsNeitherKeptNorThrownAway) {
  VersionLedger l;
  // One version for each fate: the first is passed to lost as kept, the second is discarded, the
  // third is neither and must be the only one reported. The first field is the digest and the
  // third the device, as the last two checks show.
  l.wrote({"kept", 1, "Alpha", "a", 0});
  l.wrote({"thrown", 2, "Alpha", "b", 0});
  l.wrote({"gone", 3, "Beta", "c", 0});
  l.discarded("thrown");
  auto lost = l.lost({"kept"});
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].digest, "gone");
  EXPECT_EQ(lost[0].device, "Beta");
}

TEST(OpMix, LeavesOutNamedKindsAndRefusesUnknownOnes) {
  // The space after the first comma and the empty name between two commas are deliberate: both
  // must be accepted, and leftOut must give the names without them.
  auto m = OpMix::leavingOut("swaps, equal-times,,long-paths");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_FALSE(m->has("swaps"));
  EXPECT_TRUE(m->has("create"));
  EXPECT_EQ(m->leftOut(), "swaps,equal-times,long-paths");
  // The valid "swaps" does not save the list: one unknown name refuses all of it, and the message
  // has to quote that name.
  auto bad = OpMix::leavingOut("swaps,teleport");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, Code::Invalid);
  EXPECT_EQ(bad.error().message, "unknown kind of action \"teleport\"");
}

// Every folder kind, many times, on two plain directories: nothing syncs, so every version is
// either still in a directory or was read by the user's own destroying action first.
TEST(RandomUserAlone, EveryVersionIsStillThereOrThrownAwayByTheUser) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("one").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.file("two").c_str(), 0755), 0);
  // The fixed seed gives the same sequence of random numbers in each run, which helps to repeat a
  // failure.
  std::mt19937_64 rng(7);
  VersionLedger ledger;
  RandomUser user({{"One", tmp.file("one")}, {"Two", tmp.file("two")}}, rng, ledger,
                  [] { return 0.0; });
  ASSERT_TRUE(user.writeAnchor().has_value());
  std::vector<std::string> kinds;
  for (const auto& k : OpMix::kinds()) {
    // "long-paths" is kept out of the random draw because the loop below hands it out at fixed
    // turns; the other five are not used in this test at all.
    if (k != "cuts" && k != "blocks" && k != "kills" && k != "same-size" && k != "equal-times" &&
        k != "long-paths") {
      kinds.push_back(k);
    }
  }
  // Counts the turns for which act returned some text; an empty answer does not count.
  int acted = 0;
  // i % 150 == 75 holds for 75, 225, 375 and 525, so four of the 600 turns ask for a long path and
  // the rest draw from `kinds`.
  for (int i = 0; i < 600; i++) {
    // A chain past PATH_MAX now and then: every later action reads the whole tree.
    if (!user.act(i % 150 == 75 ? "long-paths" : kinds[rng() % kinds.size()]).empty()) acted++;
  }
  // Without this floor the test could pass simply because hardly anything was done; the check on
  // writtenCount below guards the ledger in the same way.
  EXPECT_GT(acted, 400);
  // Filled from both directories before lost is asked, so a version counts as kept when either of
  // them still holds its bytes, under whatever name.
  std::set<std::string> kept;
  for (const char* d : {"one", "two"}) {
    auto t = readTree(tmp.file(d), true);
    ASSERT_TRUE(t.has_value());
    std::map<std::string, std::string> links;
    for (const auto& [rel, item] : *t) {
      if (item.kind == ItemKind::File) kept.insert(item.digest);
      if (item.kind == ItemKind::Link) links[rel] = item.target;
      // Temporary names must not be left behind once the actions are over.
      EXPECT_FALSE(rel.ends_with(".tmp")) << rel;
    }
    // links() is keyed by the device names "One" and "Two", not by the directory names. The
    // std::string makes this a comparison of text; two plain char pointers would compare
    // addresses.
    auto made = user.links().find(d == std::string("one") ? "One" : "Two");
    std::map<std::string, std::string> want;
    // With no entry for the device, `want` stays empty and the directory must then hold no links
    // at all.
    if (made != user.links().end()) want = made->second;
    EXPECT_EQ(links, want);
  }
  EXPECT_GT(ledger.writtenCount(), 200u);
  EXPECT_TRUE(ledger.lost(kept).empty()) << ledger.lost(kept).size() << " lost";
  NetLab::run({"rm", "-rf", tmp.file("one"), tmp.file("two")});
}

}  // namespace
}  // namespace qmr::netlab
