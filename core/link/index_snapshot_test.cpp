/*
 * Compares the text an IndexSnapshot writes with encodeIndexMsg's for the same index, over
 * edge-case entries and several piece sizes. Most tests build an Index with ent, encode it for
 * reference, take the snapshot, then drain it through nextText. The rest check that the copy
 * outlives its index and how much memory it holds before, during and after reading. Reading uses a
 * snapshot up, so sizes are checked before the drain.
 */
#include "core/link/index_snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qmr {
namespace {

Entry ent(int64_t size, int64_t mtime, bool deleted = false, bool dir = false,
          std::string_view origin = "", int64_t base = 0) {
  Entry e;
  e.Size = size;
  e.MTime = mtime;
  e.Deleted = deleted;
  e.Dir = dir;
  if (!origin.empty()) {
    // Interning can fail; the test is then marked failed and the entry goes on without an origin.
    auto o = intern(origin);
    EXPECT_TRUE(o);
    if (o) e.Origin = *o;
  }
  e.Base = base;
  return e;
}

// The whole text, taken `atLeast` bytes at a time.
std::string textOf(IndexSnapshot& snap, size_t atLeast) {
  std::string text, piece;
  int pieces = 0;
  while (snap.nextText(piece, atLeast)) {
    EXPECT_FALSE(piece.empty());
    text += piece;
    // nextText counts what `piece` already holds towards `atLeast`, so it must be emptied for the
    // next call to add entries.
    piece.clear();
    pieces++;
  }
  EXPECT_FALSE(snap.nextText(piece, atLeast));  // stays done
  EXPECT_TRUE(piece.empty());
  EXPECT_GE(pieces, 1);
  return text;
}

TEST(IndexSnapshot, WritesTheIndexMessageByteForByte) {
  // With these limits the time differences wrap: "hi" sorts before "lo", and kMin - kMax comes out
  // as 1, which must still decode to kMin.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    Index files;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one entry, all empty", {{"a", Entry{}}}},
      {"flags, origins and bases",
       {{"a", ent(5, 6, true, true, "dev", -9)},
        {"a/b", ent(0, 7, false, true, "other", 0)},
        {"a/c", ent(1, 8, false, false, "dev", 1700000000000000000)},
        {"b", ent(-3, -4, true, false, "", kMax)}}},
      {"extreme numbers",
       {{"lo", ent(kMin, kMin, false, false, "dev", kMax)},
        {"hi", ent(kMax, kMax, false, false, "dev", kMin)},
        {"mid", ent(0, 0, false, false, "", kMin)}}},
      {"escapes and bad UTF-8 in paths",
       {{"q\"\x01\xff", Entry{}}, {"tab\there", ent(1, 2)}, {"\xc3\xa9t\xc3\xa9", ent(3, 4)}}},
      {"paths sharing nothing, then everything but one byte",
       {{"x/y/z", ent(1, 1)}, {"x/y/z2", ent(1, 1)}, {"zzz", ent(1, 1)}}},
      {"a path longer than a block", {{std::string(70000, 'p'), ent(1, 2)}, {"q", ent(3, 4)}}},
  };
  {
    // Enough records to fill several 64 KiB blocks. Paths sort as text, so d10 follows d1 and d2
    // comes after d1999, which makes some time differences negative.
    Index many;
    for (int i = 0; i < 30000; i++) {
      many["d" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".txt"] =
          ent(i, 1700000000000000000 + int64_t(i) * 999, i % 13 == 0, i % 17 == 0,
              i % 3 ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbb", i % 5 == 0 ? int64_t(i) : 0);
    }
    cases.push_back({"thirty thousand entries", std::move(many)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = encodeIndexMsg(c.files);
    // 1 gives the head alone and then one entry a call; SIZE_MAX gives the whole text in a single
    // call.
    for (size_t atLeast : {size_t(1), size_t(100), size_t(64 * 1024), SIZE_MAX}) {
      SCOPED_TRACE(atLeast);
      IndexSnapshot snap(c.files);
      EXPECT_EQ(snap.textSize(), want.size());
      EXPECT_EQ(textOf(snap, atLeast), want);
    }
  }
}

TEST(IndexSnapshot, OutlivesTheIndexItCopies) {
  Index files{{"a", ent(1, 2, false, false, "dev")}, {"b", ent(3, 4)}};
  const std::string want = encodeIndexMsg(files);
  IndexSnapshot snap(files);
  // Cleared before the first read, so the paths and the origin can come only from the copy.
  files.clear();
  EXPECT_EQ(textOf(snap, 1), want);
}

TEST(IndexSnapshot, HoldsFarLessThanTheText) {
  Index files;
  for (int i = 0; i < 100000; i++) {
    char path[32];
    // Zero padding keeps path order equal to number order, so times rise by a steady 20000. A
    // typical record is then 14 bytes: two lengths, 5 path bytes ("2.txt"), flags, 2 for the size,
    // 3 for the time, 1 for the origin.
    std::snprintf(path, sizeof path, "d%04d/f%05d.txt", i / 10, i);
    files[path] =
        ent(100, 1700000000000000000 + int64_t(i) * 20000, false, false, "ABCDEFGHIJKLMNOP");
  }
  IndexSnapshot snap(files);
  // The text is about 80 bytes an entry here, the index itself about 150.
  EXPECT_LT(snap.bytesHeld(), files.size() * 25);
  EXPECT_GT(snap.textSize(), files.size() * 60);
}

TEST(IndexSnapshot, LetsGoOfWhatItHasGiven) {
  Index files;
  for (int i = 0; i < 100000; i++) {
    char path[32];
    std::snprintf(path, sizeof path, "d%04d/f%05d.txt", i / 10, i);
    files[path] = ent(100, 1700000000000000000 + int64_t(i) * 20000);
  }
  const std::string want = encodeIndexMsg(files);
  IndexSnapshot snap(files);
  const size_t whole = snap.bytesHeld();
  std::string text;
  while (text.size() < want.size() / 2) ASSERT_TRUE(snap.nextText(text, text.size() + 65536));
  // Past half the text, at most about half the copy (and a block being read) is left.
  EXPECT_LT(snap.bytesHeld(), whole * 6 / 10);
  // The target grows with `text`, which is never emptied here; a fixed one would soon be met
  // already and the loop would not end.
  while (snap.nextText(text, text.size() + 65536)) {
  }
  EXPECT_EQ(text, want);
  // These entries have no origins, whose tables would outlast the blocks.
  EXPECT_LT(snap.bytesHeld(), size_t(1024));
}

}  // namespace
}  // namespace qmr
