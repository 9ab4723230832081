/*
 * Checks the case mappings and quoting on tables of strings, then the directory lookups on real
 * files. The first disk fixture relies on a temporary directory that tells case apart; the second
 * mounts a volume that ignores case, and its tests are skipped when none can be mounted. Expected
 * strings are written out literally, apart from the ASCII test, which also compares against ICU
 * directly.
 */
#include "core/sync/casefold.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "core/sync/confined_fs.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_identity.h"
#include "core/sync/trash.h"
#include "tests/support/fails_with.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using qmr::testing::FailsWith;

TEST(CaseFold, SwapCaseOneCharacter) {
  struct Case {
    char32_t in, want;
  };
  const Case cases[] = {
      {U'a', U'A'}, {U'A', U'a'}, {U'é', U'É'}, {U'É', U'é'},
      {U'1', U'1'}, {U'.', U'.'}, {U'ß', U'ß'},  // no one-letter upper form
      {U'ǅ', U'Ǆ'},                              // title case is not upper case: it goes up
      {U'Σ', U'σ'}, {U'ς', U'Σ'}, {U'İ', U'i'}, {U'\u212a', U'k'},  // Kelvin
      {U'ﬀ', U'ﬀ'}, {U'😀', U'😀'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(swapCase(c.in), c.want) << std::hex << static_cast<uint32_t>(c.in);
  }
}

TEST(CaseFold, WholeNames) {
  // Literals are split after \xff because the following B or b is a hex digit and would otherwise
  // join the escape.
  struct Case {
    std::string in, swapped, lower, folded;
  };
  // clang-format off
  const Case cases[] = {
      {"Notes.txt", "nOTES.TXT", "notes.txt", "notes.txt"},
      {"123", "123", "123", "123"},
      {"ÀB.TXT", "àb.txt", "àb.txt", "àb.txt"},
      {"Straße", "sTRAßE", "straße", "straße"},  // ß has no simple upper form: stays
      {"a\xff" "B", "A\xff" "b", "a\xff" "b", "a\xff" "b"},  // a stray byte stays as it is
      {"ΣΑΣ", "σασ", "σασ", "σασ"},
      {"", "", "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(swapCase(std::string_view(c.in)), c.swapped);
    EXPECT_EQ(lowerCase(c.in), c.lower);
    EXPECT_EQ(foldCase(c.in), c.folded);
  }
  struct Pair {
    std::string a, b;
    bool equal;
  };
  const Pair pairs[] = {
      {"README", "readme", true}, {"Σ", "ς", true},          {"\u212a", "k", true},
      {"ß", "ss", false},  // simple folding only
      {"a\xff", "A\xff", true},   {"a\xfe", "a\xff", false}, {"a", "b", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(equalFold(p.a, p.b), p.equal) << p.a << " " << p.b;
}

// ASCII names skip ICU; they must come out exactly as ICU's per-code-point mappings give them,
// alone and beside characters that do go through ICU.
TEST(CaseFold, AsciiNamesMatchIcu) {
  // The expected value, built straight from ICU byte by byte. That works for ASCII alone, where a
  // byte is a code point, hence the check inside.
  auto icu = [](std::string_view s, UChar32 (*map)(UChar32)) {
    std::string out;
    for (unsigned char b : s) {
      EXPECT_LT(b, 0x80);
      out += static_cast<char>(map(b));
    }
    return out;
  };
  auto fold = [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); };
  auto lower = [](UChar32 c) { return u_tolower(c); };
  std::vector<std::string> names;
  // The (1, char) constructor makes a one-byte string even for 0, so all 128 ASCII characters are
  // covered, NUL included.
  for (int b = 0; b < 0x80; b++) names.emplace_back(1, static_cast<char>(b));
  for (const char* n : {"", "README.md", "Makefile", "d00001/F0001.DAT", "I", "i", "K", "S",
                        "MixedCase-123_[x].Y~", "a/b/C", ".qmrbox-tmp-ABCDEF"}) {
    names.emplace_back(n);
  }
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(foldCase(n), icu(n, fold));
    EXPECT_EQ(lowerCase(n), icu(n, lower));
  }
  struct Case {
    std::string in, lower, folded;
  };
  // One character past ASCII sends the whole name through ICU.
  // clang-format off
  const Case cases[] = {
      {"KELVIN \u212a", "kelvin k", "kelvin k"},
      {"\u0130STANBUL", "istanbul", "\u0130stanbul"},  // no simple folding for it
      {"DIR/\u00c9T\u00c9", "dir/\u00e9t\u00e9", "dir/\u00e9t\u00e9"},
      {"A\xff" "B", "a\xff" "b", "a\xff" "b"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The letters beside the odd character must be mapped too: the shortcut gives up at the É of
    // "DIR/ÉTÉ", yet "DIR/" still has to come out as "dir/".
    EXPECT_EQ(lowerCase(c.in), c.lower);
    EXPECT_EQ(foldCase(c.in), c.folded);
  }
}

TEST(CaseFold, QuotedLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a/b", R"("a/b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"tab\tnl\ncr\rbell\a", R"("tab\tnl\ncr\rbell\a")"},
      {"\b\f\v", R"("\b\f\v")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"é ü", R"("é ü")"},
      {"\xff\xc3", R"("\xff\xc3")"},          // invalid UTF-8 byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid too
      {"\u00a0", R"("\u00a0")"},              // a non-ASCII space is not printable
      {"\u200b", R"("\u200b")"},
      {"\ue000", R"("\ue000")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"😀", R"("😀")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoteText(c.in), c.want);
    // Reading the quoted text back must give the same bytes, stray ones included, since
    // caseClashOther depends on it.
    EXPECT_EQ(unquoteText(c.want), c.in);
  }
  for (std::string_view bad :
       {"a", "\"a", "\"\\q\"", "\"\\u12\"", "\"a\"b\"", "\"\\ud800\"", "\"\\x4\"", "\"\\\""}) {
    EXPECT_FALSE(unquoteText(bad)) << bad;
  }
}

TEST(CaseFold, ClashErrorNamesTheOnDiskSpelling) {
  struct Case {
    std::string other, text;
  };
  const Case cases[] = {
      {"a/b", R"(a name that differs only in case is in the way ("a/b" is on disk))"},
      {"A.txt", R"(a name that differs only in case is in the way ("A.txt" is on disk))"},
      {"x/\"q\"\n", R"(a name that differs only in case is in the way ("x/\"q\"\n" is on disk))"},
      {"Ünï\xff", R"(a name that differs only in case is in the way ("Ünï\xff" is on disk))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = caseClashError(c.other);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.code, Code::Invalid);
    EXPECT_TRUE(e.is(errCaseClash));
    EXPECT_FALSE(e.is(errNotRegular));
    EXPECT_EQ(caseClashOther(e), c.other);
    Error wrapped = wrap("transfer", e);
    EXPECT_TRUE(wrapped.is(errCaseClash));
    EXPECT_EQ(caseClashOther(wrapped), c.other);
  }
  // The bare sentinel has no name to give, and the second error carries the right words without
  // being errCaseClash: the lookup goes by the sentinel before it reads the text.
  EXPECT_FALSE(caseClashOther(errCaseClash));
  EXPECT_FALSE(caseClashOther(fail(Code::Invalid, caseClashError("x").message)));
}

// Files for lookups on a volume that tells case apart: names/Readme and names/README must be two
// entries, so a temporary directory on a volume that ignores case would break these tests.
class CaseSensitiveDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The all-digit names and the empty folder give the first probes nothing to decide by, which
    // sends caseInsensitive on to its later steps.
    for (const char* d : {"a", "a/b", "names", "Empty", "123", "123/456"}) {
      ASSERT_TRUE(makeDirs(root + "/" + d)) << d;
    }
    for (const char* f : {"a/b/c.txt", "names/Readme", "names/README", "file.txt", "123/456/7"}) {
      ASSERT_TRUE(writeFile(root + "/" + f, f)) << f;
    }
    ASSERT_EQ(::symlink("a", (root + "/link").c_str()), 0);
  }
  TempDir scratch;
  const std::string root = scratch.path();
};

TEST_F(CaseSensitiveDisk, RealName) {
  struct Case {
    std::string dir, name;
    std::vector<std::string> oneOf;  // empty: ""
  };
  // For "readme" either spelling is right, since directory order differs between file systems.
  const Case cases[] = {
      {"names", "README", {"README"}},  // the exact match wins over an earlier folded one
      {"names", "Readme", {"Readme"}},
      {"names", "readme", {"Readme", "README"}},  // the first in directory order
      {"names", "missing", {}},
      {"a/b", "C.TXT", {"c.txt"}},
      {"missing", "x", {}},
      {"file.txt", "x", {}},  // not a directory: no error, nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.name);
    auto r = realName(root + "/" + c.dir, c.name);
    ASSERT_TRUE(r) << r.error().text();
    if (c.oneOf.empty()) {
      EXPECT_EQ(*r, "");
    } else {
      EXPECT_NE(std::find(c.oneOf.begin(), c.oneOf.end(), *r), c.oneOf.end()) << *r;
    }
  }
}

TEST_F(CaseSensitiveDisk, CaseClash) {
  struct Case {
    const char* rel;
    const char* want;
  };
  // The answer stops at the first differing component, so "A/b/c.txt" gives "a" and not the whole
  // path. "LINK/b" still reports the link: a name is compared before it is opened, and only
  // opening refuses links.
  const Case cases[] = {
      {"a/B/c.txt", "a/b"}, {"A/b/c.txt", "a"},   {"a/b/C.TXT", "a/b/c.txt"},
      {"a/b/c.txt", ""},    {"a/b/new.txt", ""},  {"x/y", ""},
      {"file.txt/x", ""},   {"link/b/c.txt", ""},  // a link ends the walk
      {"LINK/b", "link"},
  };
  auto dir = ConfinedDir::open(root);
  ASSERT_TRUE(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = caseClash(*dir, c.rel);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
    auto byPath = caseClash(root, c.rel);
    ASSERT_TRUE(byPath);
    EXPECT_EQ(*byPath, c.want);
  }
  // An unsafe path is an error and not an empty answer, which would read as no clash.
  auto bad = caseClash(*dir, "a/../b");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad, FailsWith(Code::Invalid, "bad path"));
  auto missingRoot = caseClash(root + "/nowhere", "a");
  ASSERT_TRUE(missingRoot);
  EXPECT_EQ(*missingRoot, "");
}

TEST_F(CaseSensitiveDisk, ProbeDecidesSensitive) {
  // The folders end at different steps. "/a/b" has c.txt, and C.TXT is missing; "/Empty" has no
  // names, so "Empty" is swapped in its parent; "/123" holds and is named only digits, so the
  // volume type decides; "/missing" cannot be opened or found, and the answer falls to false.
  for (const char* d : {"", "/a/b", "/names", "/Empty", "/123", "/missing"}) {
    EXPECT_FALSE(caseInsensitive(root + d)) << d;
  }
}

// A real volume that ignores case (ext4 casefold, exfat, vfat or exFAT over FUSE).
class CaseInsensitiveVolume : public ::testing::Test {
 protected:
  // Without such a volume the tests are skipped, not failed. A skip or a fatal failure here also
  // keeps the test body from running, so it can use `dir` and `folder` unchecked.
  void SetUp() override {
    ASSERT_TRUE(makeDirs(at));
    auto m = ScratchMount::caseInsensitive(at, scratch.path());
    if (!m) GTEST_SKIP() << m.error().text();
    volume.emplace(std::move(*m));
    folder = volume->folder();
    auto d = ConfinedDir::openFolder(folder, folderIdentity(folder));
    ASSERT_TRUE(d) << d.error().text();
    dir.emplace(std::move(*d));
  }

  TempDir scratch;
  const std::string at = scratch.file("mnt");
  std::optional<ScratchMount> volume;  // after scratch: unmounted before it is removed
  std::string folder;
  std::optional<ConfinedDir> dir;  // last: closed before the volume is unmounted
};

TEST_F(CaseInsensitiveVolume, FileRecased) {
  SCOPED_TRACE(volume->kind());
  ASSERT_TRUE(writeFile(folder + "/A.txt", "upper"));
  EXPECT_TRUE(caseInsensitive(folder));
  ASSERT_TRUE(makeDirs(folder + "/Sub"));
  EXPECT_TRUE(caseInsensitive(folder + "/Sub"));  // empty: decided by its own name

  auto real = realName(folder, "a.txt");
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, "A.txt");
  auto clash = caseClash(*dir, "a.txt");
  ASSERT_TRUE(clash);
  EXPECT_EQ(*clash, "A.txt");

  // The rename changes nothing but case, where both names are one entry. It must leave that entry
  // with the new spelling and its content, not a second file or none.
  ASSERT_TRUE(dir->rename("A.txt", "a.txt"));
  EXPECT_EQ(listDir(folder), (std::vector<std::string>{"Sub", "a.txt"}));
  clash = caseClash(*dir, "a.txt");
  ASSERT_TRUE(clash);
  EXPECT_EQ(*clash, "");
  EXPECT_EQ(readFile(folder + "/a.txt"), "upper");
}

TEST_F(CaseInsensitiveVolume, DirectoryRecased) {
  SCOPED_TRACE(volume->kind());
  ASSERT_TRUE(dir->makeDirs("Docs/Inner"));
  ASSERT_TRUE(writeFile(folder + "/Docs/Inner/x.txt", "x"));
  struct Case {
    const char* rel;
    const char* want;
  };
  // In the first three rows the wrong case sits one level deeper each time, and the answer grows
  // with it; "docs/Inner/x.txt" gives just "Docs" because the walk ends there.
  const Case before[] = {{"docs/Inner/x.txt", "Docs"},
                         {"Docs/inner/x.txt", "Docs/Inner"},
                         {"Docs/Inner/X.TXT", "Docs/Inner/x.txt"},
                         {"Docs/Inner/x.txt", ""}};
  for (const auto& c : before) {
    auto r = caseClash(*dir, c.rel);
    ASSERT_TRUE(r) << c.rel;
    EXPECT_EQ(*r, c.want) << c.rel;
  }
  ASSERT_TRUE(dir->rename("Docs", "docs"));
  EXPECT_EQ(listDir(folder), std::vector<std::string>{"docs"});
  auto after = caseClash(*dir, "docs/Inner/x.txt");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "");
  EXPECT_EQ(readFile(folder + "/docs/Inner/x.txt"), "x");
}

TEST_F(CaseInsensitiveVolume, FileClashAndTrashAcrossVolumes) {
  SCOPED_TRACE(volume->kind());
  ASSERT_TRUE(writeFile(folder + "/Report.TXT", "mine"));
  auto clash = caseClash(*dir, "report.txt");
  ASSERT_TRUE(clash);
  ASSERT_EQ(*clash, "Report.TXT");
  Error e = caseClashError(*clash);
  EXPECT_EQ(e.text(),
            R"(a name that differs only in case is in the way ("Report.TXT" is on disk))");
  EXPECT_TRUE(e.is(errCaseClash));
  EXPECT_EQ(e.code, Code::Invalid);

  // The data directory is on another volume: the copy path.
  const std::string data = scratch.file("data");
  ASSERT_TRUE(makeDirs(data));
  // The result is a path relative to the data directory.
  auto moved = moveToTrash(*dir, "Report.TXT", data, "f", std::chrono::system_clock::now());
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(readFile(data + "/" + *moved), "mine");
  // After the copy the original must be gone from the folder, or the file would exist twice.
  EXPECT_EQ(listDir(folder), std::vector<std::string>{});
}

}  // namespace
}  // namespace qmr
