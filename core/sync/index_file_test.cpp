/*
 * Pins down the index file's format from both sides: the exact bytes written, and which texts are
 * read or refused. Written text is also read back by the streaming reader and by the library's own
 * tree parser, so a mistake shared by writer and reader would still show. Further tests cover the
 * file paths, writing in pieces and the pooling of origins. Small helpers build the expected
 * entries.
 */
#include "core/sync/index_file.h"
#include "tests/support/fails_with.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace qmr {
namespace {

using qmr::testing::FailsWith;

// An empty origin is the default Interned. Other text must be something the pool accepts, as the
// result is used without a check.
Interned pooled(std::string_view s) { return s.empty() ? Interned() : *intern(s); }

// With only a size and a time, this gives an entry the writer puts out as just "s" and "m".
Entry ent(int64_t size, int64_t mtime, bool deleted = false, bool dir = false,
          std::string_view origin = "", int64_t base = 0) {
  return Entry{size, mtime, deleted, dir, pooled(origin), base};
}

// Both path functions are run on the same IDs, so neither can accept a name the other refuses.
// Spaces are fine; separators, dot names, control bytes and the empty ID are not.
TEST(IndexFile, PathsRefuseFolderIDsThatAreNotPlainNames) {
  struct Case {
    std::string id;
    const char* json;  // nullptr: refused
    const char* root;
  } cases[] = {
      {"0123456789abcdef", "/data/index/0123456789abcdef.json",
       "/data/index/0123456789abcdef.root"},
      {"a b", "/data/index/a b.json", "/data/index/a b.root"},
      {"../config", nullptr, nullptr},
      {"a/b", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"..", nullptr, nullptr},
      {".", nullptr, nullptr},
      {std::string("a\0b", 3), nullptr, nullptr},
      {"a\nb", nullptr, nullptr},
      {"a\\b", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto j = indexPath("/data", c.id);
    auto r = rootIDPath("/data", c.id);
    // The "json" column alone decides the outcome, so a refused row leaves both columns null.
    if (c.json == nullptr) {
      ASSERT_FALSE(j);
      ASSERT_FALSE(r);
      EXPECT_EQ(j.error().code, Code::Invalid);
      EXPECT_EQ(j.error().message, "bad folder ID");
      EXPECT_THAT(r, FailsWith(Code::Invalid, "bad folder ID"));
    } else {
      ASSERT_TRUE(j);
      ASSERT_TRUE(r);
      EXPECT_EQ(*j, c.json);
      EXPECT_EQ(*r, c.root);
    }
  }
}

// Shows which members may be left out: false flags, an empty origin and a zero base are omitted,
// while "s" and "m" are written even when zero. The paths are added out of order to show that the
// text is sorted.
TEST(IndexFile, ExactBytesOfATombstoneAndAFullEntry) {
  Index files;
  files["gone.txt"] = Entry{0, 1767225600123456789, true, false, pooled("ABCDEFGHIJKLMNOP"), 0};
  files["all"] = Entry{12, -5, true, true, pooled("QRSTUVWXYZ234567"), 77};
  files["plain"] = Entry{3, 4, false, false, Interned(), 0};
  EXPECT_EQ(
      encodeIndexFile(1767225600999999999, files),
      "{\"gen\":1767225600999999999,\"files\":{"
      "\"all\":{\"s\":12,\"m\":-5,\"d\":true,\"dir\":true,\"o\":\"QRSTUVWXYZ234567\",\"b\":77},"
      "\"gone.txt\":{\"s\":0,\"m\":1767225600123456789,\"d\":true,\"o\":\"ABCDEFGHIJKLMNOP\"},"
      "\"plain\":{\"s\":3,\"m\":4}}}");
  EXPECT_EQ(encodeIndexFile(0, {}), "{\"gen\":0,\"files\":{}}");
}

TEST(IndexFile, PathsInUnsignedByteOrderWithEscapes) {
  Index files;
  // The order rests on byte values: B is 0x42, then after the shared "a" come '-' 0x2d, '.' 0x2e
  // and '/' 0x2f. The path starting with 0xc3 comes last; compared as signed chars it would come
  // first.
  for (const char* p : {"\xc3\xa9", "a/b", "a.txt", "a-b", "B"}) files[p] = ent(1, 2);
  EXPECT_EQ(encodeIndexFile(1, files),
            "{\"gen\":1,\"files\":{\"B\":{\"s\":1,\"m\":2},\"a-b\":{\"s\":1,\"m\":2},"
            "\"a.txt\":{\"s\":1,\"m\":2},\"a/b\":{\"s\":1,\"m\":2},"
            "\"\xc3\xa9\":{\"s\":1,\"m\":2}}}");

  struct Case {
    std::string path;
    std::string written;
  } cases[] = {
      {"q\"uote", "\"q\\\"uote\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"nl\nx", "\"nl\\nx\""},
      {"tab\tx", "\"tab\\tx\""},
      {"c\x01\x1f", "\"c\\u0001\\u001f\""},
      {"del\x7f", "\"del\x7f\""},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},  // not UTF-8: repaired, never an unreadable file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Index one;
    one[c.path] = ent(1, 2);
    EXPECT_EQ(encodeIndexFile(1, one),
              "{\"gen\":1,\"files\":{" + c.written + ":{\"s\":1,\"m\":2}}}");
  }
}

// Uses the extremes of int64_t together with escaped and multi-byte paths, where a narrowing
// conversion or a wrong escape would change the value read back.
TEST(IndexFile, StreamingReaderAndTreeParserReadTheWriterAlike) {
  Index files;
  int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t kMin = std::numeric_limits<int64_t>::min();
  files["q\"uote/dq"] = Entry{kMax, kMin, false, false, pooled("ABCDEFGHIJKLMNOP"), 9};
  files["ctl\x01\x1f\n\t"] = Entry{0, -1, true, true, pooled("QRSTUVWXYZ234567"), 0};
  files["\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80"] = Entry{5, 0, false, true, Interned(), kMax};
  files["d\x7f"] = ent(1, 1);
  const std::string text = encodeIndexFile(kMax, files);

  auto mine = decodeIndexFile(text);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->gen, kMax);
  EXPECT_EQ(mine->files, files);

  auto tree = nlohmann::json::parse(text);
  ASSERT_EQ(tree["gen"].get<int64_t>(), kMax);
  // Equal sizes here, with each path looked up in the loop below, mean the tree holds no extra
  // entries either.
  ASSERT_EQ(tree["files"].size(), files.size());
  for (const auto& [path, e] : files) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(tree["files"].contains(path));
    const auto& j = tree["files"][path];
    EXPECT_EQ(j["s"].get<int64_t>(), e.Size);
    EXPECT_EQ(j["m"].get<int64_t>(), e.MTime);
    // The writer omits these four members when they hold their defaults, so they are read with a
    // fallback; "s" and "m" must be present.
    EXPECT_EQ(j.value("d", false), e.Deleted);
    EXPECT_EQ(j.value("dir", false), e.Dir);
    EXPECT_EQ(j.value("o", std::string()), e.Origin.view());
    EXPECT_EQ(j.value("b", int64_t{0}), e.Base);
  }
}

// Joining the pieces must give the same bytes whatever the piece size. The counts run from an
// empty index to 5000 entries, and the sizes from one byte to 64 KiB.
TEST(IndexFile, TextInPiecesIsTheWholeText) {
  for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(5000)}) {
    Index files;
    for (size_t i = 0; i < n; i++) files["dir/" + std::to_string(i)] = ent(int64_t(i), 7);
    const std::string whole = encodeIndexFile(42, files);
    for (size_t atLeast : {size_t(1), size_t(50), size_t(64 * 1024)}) {
      SCOPED_TRACE(fmt::format("{} entries, pieces of at least {}", n, atLeast));
      IndexFileText text(42, files);
      std::string joined, piece;
      size_t pieces = 0;
      while (text.next(piece, atLeast)) {
        // A piece may fall short of the minimum only if it completes the text.
        EXPECT_TRUE(piece.size() >= atLeast || joined.size() + piece.size() == whole.size());
        joined += piece;
        // The minimum applies to what the string already holds, so without this the next call
        // would find it long enough and add no entry.
        piece.clear();
        pieces++;
      }
      EXPECT_FALSE(text.next(piece, atLeast));
      EXPECT_EQ(joined, whole);
      if (atLeast == 1) {
        // A minimum of 1 is met by the head alone, and then by one entry per call. The closing
        // braces travel with the last entry, so 3 entries give 4 pieces; an empty index gives a
        // single piece with head and braces together.
        EXPECT_EQ(pieces, n + 1);  // the head, then an entry each
      }
    }
  }
}

// The refused rows cover broken JSON, wrong types for known keys and numbers out of range; one bad
// entry among good ones loses the whole file. The accepted rows show what is tolerated: nulls,
// unknown keys with nested values, duplicates and unsafe paths, which are dropped without failing
// the rest.
TEST(IndexFile, ReadingIsAllOrNothing) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int64_t gen = 0;
    // The defaults let a refused row stop after `ok`. In the duplicate row the second "a" replaces
    // the first whole, so the expected size is 0 and not 5.
    Index files = {};
  } cases[] = {
      {"empty text", "", false},
      {"not JSON", "index", false},
      {"an array", "[]", false},
      {"a number", "5", false},
      {"null", "null", false},
      {"files absent", "{\"gen\":5}", false},
      {"files null, gen ignored too", "{\"gen\":5,\"files\":null}", false},
      {"no files at all", "{}", false},
      {"files not an object", "{\"gen\":5,\"files\":[]}", false},
      {"files a string", "{\"gen\":5,\"files\":\"x\"}", false},
      {"empty files", "{\"gen\":5,\"files\":{}}", true, 5},
      {"gen absent", "{\"files\":{\"a\":{\"s\":1,\"m\":2}}}", true, 0, {{"a", ent(1, 2)}}},
      {"gen null", "{\"gen\":null,\"files\":{}}", true, 0},
      {"gen a string", "{\"gen\":\"5\",\"files\":{}}", false},
      {"gen a fraction", "{\"gen\":1.5,\"files\":{}}", false},
      {"gen 1.0", "{\"gen\":1.0,\"files\":{}}", false},
      {"gen an exponent", "{\"gen\":1e3,\"files\":{}}", false},
      {"gen past int64", "{\"gen\":9223372036854775808,\"files\":{}}", false},
      {"gen a bool", "{\"gen\":true,\"files\":{}}", false},
      {"gen negative", "{\"gen\":-3,\"files\":{}}", true, -3},
      {"negative m",
       "{\"gen\":1,\"files\":{\"a\":{\"s\":0,\"m\":-7}}}",
       true,
       1,
       {{"a", ent(0, -7)}}},
      {"largest values",
       "{\"gen\":9223372036854775807,\"files\":{\"a\":{\"s\":9223372036854775807,"
       "\"m\":-9223372036854775808,\"b\":9223372036854775807}}}",
       true,
       std::numeric_limits<int64_t>::max(),
       {{"a", Entry{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), false,
                    false, Interned(), std::numeric_limits<int64_t>::max()}}}},
      {"size a string", "{\"gen\":1,\"files\":{\"a\":{\"s\":\"1\"}}}", false},
      {"size a fraction", "{\"gen\":1,\"files\":{\"a\":{\"s\":1.0}}}", false},
      {"size past int64", "{\"gen\":1,\"files\":{\"a\":{\"s\":18446744073709551615}}}", false},
      {"deleted a string", "{\"gen\":1,\"files\":{\"a\":{\"d\":\"yes\"}}}", false},
      {"dir a number", "{\"gen\":1,\"files\":{\"a\":{\"dir\":1}}}", false},
      {"origin a number", "{\"gen\":1,\"files\":{\"a\":{\"o\":5}}}", false},
      {"origin too long to pool",
       "{\"gen\":1,\"files\":{\"a\":{\"o\":\"" + std::string(65, 'X') + "\"}}}", false},
      {"entry a number", "{\"gen\":1,\"files\":{\"a\":5}}", false},
      {"entry null", "{\"gen\":1,\"files\":{\"a\":null}}", false},
      {"entry an array", "{\"gen\":1,\"files\":{\"a\":[]}}", false},
      {"one bad entry among good ones",
       "{\"gen\":1,\"files\":{\"a\":{\"s\":1},\"b\":{\"s\":true},\"c\":{\"s\":3}}}", false},
      {"truncated", "{\"gen\":1,\"files\":{\"a\":{\"s\":1}}", false},
      {"trailing text", "{\"gen\":1,\"files\":{}} x", false},
      {"two values", "{\"gen\":1,\"files\":{}}{}", false},
      {"invalid UTF-8 in a path", "{\"gen\":1,\"files\":{\"a\xff\":{\"s\":1}}}", false},
      {"null members count as absent",
       "{\"gen\":2,\"files\":{\"a\":{\"s\":null,\"m\":null,\"d\":null,\"dir\":null,\"o\":null,"
       "\"b\":null}}}",
       true,
       2,
       {{"a", ent(0, 0)}}},
      {"unknown keys skipped, nested too",
       "{\"v\":[1,{\"files\":null}],\"gen\":4,\"x\":{\"gen\":9},\"files\":{\"a\":{\"zz\":{\"s\":"
       "\"no\",\"q\":[1,[2]]},\"s\":3,\"w\":\"x\",\"n\":1.5,\"t\":true,\"z\":null,\"u\":"
       "18446744073709551615}},\"y\":null}",
       true,
       4,
       {{"a", ent(3, 0)}}},
      {"later duplicate wins",
       "{\"gen\":1,\"gen\":2,\"files\":{\"a\":{\"s\":1,\"s\":5},\"a\":{\"m\":9}}}",
       true,
       2,
       {{"a", ent(0, 9)}}},
      {"unsafe paths dropped",
       "{\"gen\":1,\"files\":{\"../x\":{\"s\":1},\"/abs\":{\"s\":1},\"a//b\":{\"s\":1},"
       "\"ok\":{\"s\":1},\"\":{\"s\":1},\"c:d\":{\"s\":1}}}",
       true,
       1,
       {{"ok", ent(1, 0)}}},
      {"white space around", " \n{ \"gen\" : 1 , \"files\" : { } }\n ", true, 1},
      {"a NUL byte after the text", std::string("{\"gen\":1,\"files\":{}}\0x", 22), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeIndexFile(c.text);
    // This stops the test on a mismatch, so the result is not dereferenced below when it is empty.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->gen, c.gen);
    EXPECT_EQ(got->files, c.files);
  }
}

// Two entries naming the same origin must end up with equal handles, and equal to the one made by
// pooling that text directly.
TEST(IndexFile, OriginsArePooled) {
  auto got = decodeIndexFile(
      "{\"gen\":1,\"files\":{\"a\":{\"o\":\"ABCDEFGHIJKLMNOP\"},\"b\":{\"o\":\"ABCDEFGHIJKLMNOP\"}}"
      "}");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->files["a"].Origin, pooled("ABCDEFGHIJKLMNOP"));
  EXPECT_EQ(got->files["a"].Origin, got->files["b"].Origin);
}

}  // namespace
}  // namespace qmr
