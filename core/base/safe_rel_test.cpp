#include "core/base/safe_rel.h"

#include <gtest/gtest.h>

#include <string>

namespace qmr {
namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  bool want;
};

TEST(SafeRelTest, Table) {
  const Case cases[] = {
      {"a", true},
      {"a/b/c.txt", true},
      {"Documents/Work", true},
      {".hidden/..x/x..", true},  // dots inside names are fine
      {"a b/\xC3\xA9\xE2\x82\xAC", true},
      {"a\nb", true},  // control characters are legal names
      {"", false},
      {"/", false},
      {"/etc/passwd", false},
      {"a//b", false},
      {"a/", false},
      {".", false},
      {"..", false},
      {"./a", false},
      {"a/./b", false},
      {"a/..", false},
      {"../a", false},
      {"a/../../b", false},
      {"a\\b", false},
      {"..\\a", false},
      {"c:", false},
      {"a:b", false},
      {"a\0b"s, false},  // system calls would see only "a"
      {"a/\0"s, false},
      {"\xff", false},
      {"a/\xC3", false},        // cut inside a character
      {"\xC0\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(safeRel(c.in), c.want) << '"' << c.in << '"';
}

// Paths are bounded in bytes and in components, at the edge and far past it.
TEST(SafeRelTest, LengthAndDepthBounds) {
  auto deep = [](size_t components) {
    std::string p = "a";
    for (size_t i = 1; i < components; i++) p += "/a";
    return p;
  };
  auto longPath = [](size_t bytes) { return std::string(bytes - 2, 'x') + "/y"; };
  const Case cases[] = {
      {deep(255), true},
      {deep(256), false},
      {deep(35000), false},
      {longPath(4096), true},
      {longPath(4097), false},
      {std::string(4096, 'n'), true},  // one name of that length: the file system decides
      {std::string(70000, 'n'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeRel(c.in), c.want) << c.in.size() << " bytes";
    EXPECT_EQ(withinRelBounds(c.in), c.want) << c.in.size() << " bytes";
  }
}

TEST(PlainNameTest, Table) {
  const Case cases[] = {
      {"0123456789abcdef", true},
      {"my folder", true},
      {".hidden", true},
      {"...", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"a\0"s, false},
      {"a\tb", false},
      {"a\nb", false},
      {"\x1f", false},
      {"a\x7f", false},
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plainName(c.in), c.want) << '"' << c.in << '"';
}

TEST(IgnoredNameTest, Table) {
  const Case cases[] = {
      {".DS_Store", true},
      {"Thumbs.db", true},
      {"desktop.ini", true},
      {".qmrbox", true},
      {".quillmere", true},
      {".ds_store", false},  // exact names keep their case
      {"thumbs.db", false},
      {"Desktop.ini", false},
      {".qmrbox-tmp-123", true},
      {".qmrbox-tmp-", true},
      {".QMRBOX-TMP-1", false},
      {"~$report.docx", true},
      {".~lock.report.odt#", true},
      {"x~$", false},
      {"a.tmp", true},
      {"a.TMP", true},
      {"a.Tmp", true},
      {".tmp", true},
      {"a.tmp.txt", false},
      {"atmp", false},
      {"movie.crdownload", true},
      {"movie.part", true},
      {"movie.PARTIAL", true},
      {"movie.download", true},
      {"movie.Download", true},
      {"movie.\xC4\xB0"
       "partial",
       false},  // the dotted capital I is not an ASCII letter here
      {"movie.part\xC4\xB0"
       "al",
       true},                         // ... but lower-cases to "i"
      {"a.part\xE2\x84\xAA", false},  // Kelvin sign lower-cases to "k", no suffix has one
      {"report.docx", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ignoredName(c.in), c.want) << '"' << c.in << '"';
}

TEST(IgnoredDirTest, Table) {
  const Case cases[] = {
      {".git", true},
      {"node_modules", true},
      {".quillmere", true},
      {".qmrbox", true},
      {"$RECYCLE.BIN", true},
      {"System Volume Information", true},
      {".GIT", false},
      {"$Recycle.Bin", false},
      {"git", false},
      {".github", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ignoredDir(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace qmr
