/*
 * Checks how the device's config file is loaded, repaired, saved and set aside, and how names,
 * labels, paths and IDs are formed. The file tests work in a temporary directory: they put a text
 * there, call LoadConfig with a fixed HostEnv, then look at the values in memory, the bytes on
 * disk and the list of file names left behind. kFullText and fullConfig() are the same data as
 * text and as values, so one serves as the expected result for the other. The pure helpers are
 * checked with tables of input and wanted output.
 */
#include "core/account/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "core/base/fd.h"
#include "tests/support/fails_with.h"

namespace qmr {
namespace {

using qmr::testing::FailsWith;

namespace fs = std::filesystem;
using namespace std::string_literals;

// Fixed host name and home keep the results independent of the machine running the tests. The
// ".local" ending is there to be removed: a config without a stored name gets "Studio".
const HostEnv kEnv{"Studio.local", "/home/u"};

// The exact bytes LoadConfig writes for "dev1" and kEnv when it starts an empty config. "account",
// "removed" and "service" are left out at their defaults, while "autostart" and "folders" are
// written even when false or empty.
const std::string kFreshText =
    "{\n"
    "  \"device_id\": \"dev1\",\n"
    "  \"name\": \"Studio\",\n"
    "  \"autostart\": false,\n"
    "  \"folders\": []\n"
    "}";

// Holds each key the encoder can write, the optional ones included. The second folder lies outside
// the home folder, which shows that an empty "rel" is still written. Any change here needs the
// same change in fullConfig().
const std::string kFullText =
    "{\n"
    "  \"device_id\": \"dev1\",\n"
    "  \"name\": \"Laptop\",\n"
    "  \"autostart\": true,\n"
    "  \"folders\": [\n"
    "    {\n"
    "      \"id\": \"0123456789abcdef\",\n"
    "      \"label\": \"Work\",\n"
    "      \"path\": \"/home/u/Documents/Work\",\n"
    "      \"rel\": \"Documents/Work\"\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"fedcba9876543210\",\n"
    "      \"label\": \"Photos\",\n"
    "      \"path\": \"/mnt/photos\",\n"
    "      \"rel\": \"\"\n"
    "    }\n"
    "  ],\n"
    "  \"account\": {\n"
    "    \"id\": \"acc1\",\n"
    "    \"provider\": \"email\",\n"
    "    \"display\": \"a@example.com\",\n"
    "    \"varnel\": true\n"
    "  },\n"
    "  \"removed\": true,\n"
    "  \"service\": \"https://coord.example.com\"\n"
    "}";

// The values behind kFullText. `path` stays empty, so save() on this object writes nothing until a
// test sets it.
Config fullConfig() {
  Config c;
  c.deviceID = "dev1";
  c.name = "Laptop";
  c.autostart = true;
  c.folders = {{"0123456789abcdef", "Work", "/home/u/Documents/Work", "Documents/Work"},
               {"fedcba9876543210", "Photos", "/mnt/photos", ""}};
  c.account = Account{"acc1", "email", "a@example.com", true};
  c.removed = true;
  c.service = "https://coord.example.com";
  return c;
}

// Compares the stored fields. `path` is left out because a loaded config has one and fullConfig()
// does not. The ASSERT lines end only this helper, so the calling test goes on after a mismatch;
// they guard the indexing and the account dereference below them.
void expectSameValues(const Config& got, const Config& want) {
  EXPECT_EQ(got.deviceID, want.deviceID);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.autostart, want.autostart);
  ASSERT_EQ(got.folders.size(), want.folders.size());
  for (size_t i = 0; i < got.folders.size(); ++i) {
    EXPECT_EQ(got.folders[i].id, want.folders[i].id) << i;
    EXPECT_EQ(got.folders[i].label, want.folders[i].label) << i;
    EXPECT_EQ(got.folders[i].path, want.folders[i].path) << i;
    EXPECT_EQ(got.folders[i].rel, want.folders[i].rel) << i;
  }
  ASSERT_EQ(got.account.has_value(), want.account.has_value());
  if (got.account) {
    EXPECT_EQ(got.account->id, want.account->id);
    EXPECT_EQ(got.account->provider, want.account->provider);
    EXPECT_EQ(got.account->display, want.account->display);
    EXPECT_EQ(got.account->varnel, want.account->varnel);
  }
  EXPECT_EQ(got.removed, want.removed);
  EXPECT_EQ(got.service, want.service);
}

// Gives each test its own empty directory and removes it afterwards, so no test sees another's
// files.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; afterwards
    // the same string holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "qmr-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the self-referring link
  // made by one test is cleaned up too.
  void TearDown() override { fs::remove_all(dir); }

  std::string file(const std::string& name = "config.json") const { return dir + "/" + name; }
  // Replaces any earlier content. The stream is a temporary that closes at the end of the
  // statement, so the bytes are in the file before the next call reads it. Binary mode and
  // std::string keep the text byte for byte.
  void write(const std::string& text, const std::string& name = "config.json") const {
    std::ofstream(file(name), std::ios::binary) << text;
  }
  // Returns the raw bytes. A file that cannot be opened reads as "", the same as an empty one.
  std::string read(const std::string& name = "config.json") const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Lists the whole directory, so comparing against it also catches a leftover "config.json.tmp"
  // or an unexpected "config.json.broken".
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  std::string dir;
};

// With no file present, the load builds a config from the given device ID and the host name and
// saves it at once, readable and writable by the owner only.
TEST_F(ConfigTest, MissingFileIsCreatedWithHostNameAndMode0600) {
  auto cfg = LoadConfig(dir, "dev1", kEnv);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->deviceID, "dev1");
  EXPECT_EQ((*cfg)->name, "Studio");
  EXPECT_EQ((*cfg)->path, file());
  EXPECT_TRUE((*cfg)->folders.empty());
  EXPECT_FALSE((*cfg)->account);
  EXPECT_EQ(read(), kFreshText);
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
}

// Neither "a" nor "a/b" exists beforehand, so the save inside the load has to create both levels.
TEST_F(ConfigTest, MissingDataDirectoryIsCreated) {
  std::string data = dir + "/a/b";
  auto cfg = LoadConfig(data, "dev1", kEnv);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(read("a/b/config.json"), kFreshText);
  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Compares whole texts, so key order, indent, omitted keys and the absent final newline are all
// pinned.
TEST_F(ConfigTest, EncodeWritesTheGoldenText) {
  EXPECT_EQ(fullConfig().encode(), kFullText);

  struct Case {
    std::string name;
    Config config;
    std::string want;
  };
  Config bare;
  Config plainAccount;
  plainAccount.account = Account{"a", "apple", "", false};
  Config special;
  // Holds a quote, a backslash, a newline and a byte that is not UTF-8. The first three come out
  // as JSON escapes, the last as the three bytes EF BF BD, which is U+FFFD.
  special.name = "A\"b\\c\n\xff";
  const Case cases[] = {
      {"defaults", bare,
       "{\n  \"device_id\": \"\",\n  \"name\": \"\",\n  \"autostart\": false,\n"
       "  \"folders\": []\n}"},
      {"account without display or varnel", plainAccount,
       "{\n  \"device_id\": \"\",\n  \"name\": \"\",\n  \"autostart\": false,\n"
       "  \"folders\": [],\n  \"account\": {\n    \"id\": \"a\",\n    \"provider\": \"apple\"\n"
       "  }\n}"},
      {"escapes and invalid UTF-8", special,
       "{\n  \"device_id\": \"\",\n  \"name\": \"A\\\"b\\\\c\\n\xEF\xBF\xBD\",\n"
       "  \"autostart\": false,\n  \"folders\": []\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.config.encode(), c.want) << c.name;
}

// The device ID matches and a name is stored, so the load has nothing to repair and does not save.
// The explicit save() afterwards must give back the same bytes, which proves that decoding and
// encoding lose nothing.
TEST_F(ConfigTest, FullFileLoadsAndIsLeftAloneWhenNothingChanged) {
  write(kFullText);
  auto cfg = LoadConfig(dir, "dev1", kEnv);
  ASSERT_TRUE(cfg) << cfg.error().text();
  expectSameValues(**cfg, fullConfig());
  EXPECT_EQ(read(), kFullText);
  ASSERT_TRUE((*cfg)->save());
  EXPECT_EQ(read(), kFullText);
}

TEST_F(ConfigTest, CompactFileIsRewrittenOnlyWhenSomethingChanged) {
  // Valid content in a layout the encoder would not produce, so any rewrite shows up in the bytes.
  const std::string compact = "{\"device_id\":\"old\",\"name\":\"Laptop\",\"folders\":null}";
  write(compact);
  auto same = LoadConfig(dir, "old", kEnv);
  ASSERT_TRUE(same);
  EXPECT_EQ(read(), compact);

  // Now the device ID differs from the stored "old". That forces a save, which rewrites the whole
  // file in the standard layout and turns the null "folders" into an empty list.
  auto cfg = LoadConfig(dir, "dev1", kEnv);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->deviceID, "dev1");
  EXPECT_EQ(read(),
            "{\n  \"device_id\": \"dev1\",\n  \"name\": \"Laptop\",\n  \"autostart\": false,\n"
            "  \"folders\": []\n}");
}

TEST_F(ConfigTest, ByteOrderMarkIsDropped) {
  write("\xEF\xBB\xBF" + kFullText);
  auto cfg = LoadConfig(dir, "dev1", kEnv);
  ASSERT_TRUE(cfg) << cfg.error().text();
  expectSameValues(**cfg, fullConfig());
  // No "config.json.broken" appeared, so the marked file was decoded and not set aside.
  EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
}

TEST_F(ConfigTest, KeysMatchWithoutLetterCaseAndUnknownKeysAreIgnored) {
  // The key starting with bytes C5 BF is U+017F, the long s, which must match the "s" of
  // "service": matching goes beyond ASCII case. The literal is split there because the "e" that
  // follows would otherwise be read as part of the hex escape. The second folder has no "rel",
  // which loads as "".
  write(
      "{\"DEVICE_ID\":\"dev1\",\"Name\":\"Laptop\",\"AutoStart\":true,"
      "\"Folders\":[{\"ID\":\"0123456789abcdef\",\"Label\":\"Work\","
      "\"PATH\":\"/home/u/Documents/Work\",\"Rel\":\"Documents/Work\",\"extra\":5},"
      "{\"id\":\"fedcba9876543210\",\"label\":\"Photos\",\"path\":\"/mnt/photos\"}],"
      "\"ACCOUNT\":{\"Id\":\"acc1\",\"Provider\":\"email\",\"DISPLAY\":\"a@example.com\","
      "\"VARNEL\":true,\"more\":[]},"
      "\"REMOVED\":true,\"\xC5\xBF"
      "ervice\":\"https://coord.example.com\","
      "\"unknown\":{\"deep\":[1,2,{\"x\":null}]},\"version\":3}");
  auto cfg = LoadConfig(dir, "dev1", kEnv);
  ASSERT_TRUE(cfg) << cfg.error().text();
  expectSameValues(**cfg, fullConfig());
  EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
}

TEST_F(ConfigTest, NullMeansNone) {
  struct Case {
    std::string name;
    std::string text;
    size_t folders;
    bool account;
    std::string storedName;
  };
  // A null counts as an absent key, not as a wrong type. In the third case the null entry is
  // dropped and the folder with the null label stays, giving one folder. An empty account object
  // still counts as an account, unlike a null one.
  const Case cases[] = {
      {"null name takes the host name", "{\"device_id\":\"dev1\",\"name\":null}", 0, false,
       "Studio"},
      {"null folders and account",
       "{\"device_id\":\"dev1\",\"name\":\"x\",\"folders\":null,\"account\":null,"
       "\"autostart\":null,\"removed\":null,\"service\":null}",
       0, false, "x"},
      {"null folder skipped",
       "{\"device_id\":\"dev1\",\"name\":\"x\",\"folders\":[null,{\"id\":\"a\",\"label\":null,"
       "\"path\":\"/p\",\"rel\":\"\"}]}",
       1, false, "x"},
      {"empty account object is an account",
       "{\"device_id\":\"dev1\",\"name\":\"x\",\"account\":{}}", 0, true, "x"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto cfg = LoadConfig(dir, "dev1", kEnv);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().text();
    EXPECT_EQ((*cfg)->folders.size(), c.folders) << c.name;
    EXPECT_EQ((*cfg)->account.has_value(), c.account) << c.name;
    EXPECT_EQ((*cfg)->name, c.storedName) << c.name;
    EXPECT_FALSE(fs::exists(file("config.json.broken"))) << c.name;
  }
}

TEST_F(ConfigTest, UndecodableFileIsSetAsideAndReplaced) {
  // Each text breaks decoding as a whole. The case with the name "good" shows that valid values
  // read along with a wrong one are not kept: the name ends up as "Studio". An unknown key is
  // normally ignored, but arrays nested 100 deep under it still make the file undecodable.
  const std::string cases[] = {
      "{\"device_id\":\"dev1\",\"name\":5}",
      "",
      "{",
      "{\"name\":\"x\"} trailing",
      "null",
      "[]",
      "\"config\"",
      "{\"autostart\":\"yes\"}",
      "{\"autostart\":1}",
      "{\"folders\":{}}",
      "{\"folders\":[5]}",
      "{\"folders\":[{\"id\":\"a\",\"path\":7}]}",
      "{\"folders\":[{\"id\":\"a\",\"rel\":null,\"label\":[]}]}",
      "{\"account\":\"acc1\"}",
      "{\"account\":{\"id\":\"a\",\"varnel\":\"true\"}}",
      "{\"removed\":0}",
      "{\"service\":1}",
      "{\"Name\":true}",
      "{\"name\":\"good\",\"folders\":[{\"id\":\"a\"}],\"device_id\":false}",
      "{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",  // only one mark is dropped; the second is one too many
  };
  for (const auto& text : cases) {
    // An older set-aside file is already there; it must be replaced by the new one and must not
    // block the rename.
    write("stale", "config.json.broken");
    write(text);
    auto cfg = LoadConfig(dir, "dev1", kEnv);
    ASSERT_TRUE(cfg) << text << ": " << cfg.error().text();
    // The set-aside copy keeps the user's original bytes, while "config.json" starts again as a
    // fresh file.
    EXPECT_EQ(read("config.json.broken"), text);
    EXPECT_EQ(read(), kFreshText) << text;
    EXPECT_EQ((*cfg)->name, "Studio") << text;
    EXPECT_TRUE((*cfg)->folders.empty()) << text;
    EXPECT_FALSE((*cfg)->account) << text;
  }
}

TEST_F(ConfigTest, InvalidUtf8InTheFileReadsAsReplacementCharacter) {
  // The literal is split after \xff because "B" is a hex digit and would be taken into the escape.
  // Unlike a wrong type, a bad byte is replaced by U+FFFD and the file is kept.
  write(
      "{\"device_id\":\"dev1\",\"name\":\"A\xff"
      "B\"}");
  auto cfg = LoadConfig(dir, "dev1", kEnv);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->name,
            "A\xEF\xBF\xBD"
            "B");
  EXPECT_FALSE(fs::exists(file("config.json.broken")));
}

TEST_F(ConfigTest, NameFromHostName) {
  const std::string long70(70, 'h');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string host, want;
  };
  // Only one trailing ".local" goes, and only in lower case. The limit counts bytes but never
  // splits a character: 62 letters plus the three-byte euro sign make 65, so the sign is dropped
  // whole, while 61 plus 3 make exactly 64 and stay.
  const Case cases[] = {
      {"Studio.local", "Studio"},
      {"Studio", "Studio"},
      {"", "machine"},
      {".local", "machine"},
      {"a.local.local", "a.local"},
      {"Studio.LOCAL", "Studio.LOCAL"},
      {"Studio.localdomain", "Studio.localdomain"},
      {long70, std::string(64, 'h')},
      {long70 + ".local", std::string(64, 'h')},
      {std::string(62, 'h') + euro, std::string(62, 'h')},
      {std::string(61, 'h') + euro, std::string(61, 'h') + euro},
      {"box\xff", "box\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The previous round saved a name, and a stored name takes precedence over the host name, so
    // the file has to go first.
    fs::remove(file());
    auto cfg = LoadConfig(dir, "dev1", HostEnv{c.host, "/home/u"});
    ASSERT_TRUE(cfg) << c.host << ": " << cfg.error().text();
    EXPECT_EQ((*cfg)->name, c.want) << c.host;
    EXPECT_NE(read().find("\"name\": \"" + c.want + "\""), std::string::npos) << c.host;
  }
}

TEST_F(ConfigTest, LongStoredNameIsCutInMemoryOnly) {
  struct Case {
    std::string stored, inMemory;
  };
  const std::string e = "\xC3\xA9";  // two bytes
  // 63 letters plus the two-byte character make 65 bytes, so the cut falls back to 63; 62 plus 2
  // fill the 64 exactly and only "xyz" goes.
  const Case cases[] = {
      {std::string(80, 'n'), std::string(64, 'n')},
      {std::string(64, 'n'), std::string(64, 'n')},
      {std::string(63, 'n') + e + "xyz", std::string(63, 'n')},
      {std::string(62, 'n') + e + "xyz", std::string(62, 'n') + e},
  };
  for (const auto& c : cases) {
    const std::string text = "{\"device_id\":\"dev1\",\"name\":\"" + c.stored + "\"}";
    write(text);
    auto cfg = LoadConfig(dir, "dev1", kEnv);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ((*cfg)->name, c.inMemory);
    EXPECT_EQ(read(), text);  // the cut alone saves nothing
    (*cfg)->autostart = true;
    // A save made for another reason writes the name held in memory, so from here on the longer
    // stored name is gone from the file.
    ASSERT_TRUE((*cfg)->save());
    EXPECT_NE(read().find("\"name\": \"" + c.inMemory + "\",\n"), std::string::npos);
  }
}

TEST_F(ConfigTest, UnreadableFileFailsAndTouchesNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string message;
  };
  // Something exists at the path in each case, so the load must fail and not start an empty config
  // over it. Opening a fifo for reading normally waits for a writer, so that case also shows the
  // load returns without hanging. The link points to itself and can never be resolved.
  const Case cases[] = {
      {"directory", [](const std::string& p) { fs::create_directory(p); },
       "config.json: not a regular file"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "config.json: not a regular file"},
      {"symlink loop", [](const std::string& p) { fs::create_symlink(p, p); },
       "open config.json: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, which may be a directory, a fifo or a link.
    fs::remove_all(file());
    c.make(file());
    auto cfg = LoadConfig(dir, "dev1", kEnv);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().code, Code::Io) << c.name;
    EXPECT_EQ(cfg.error().text(), c.message) << c.name;
    // The odd entry is still in place, with no temporary or set-aside file beside it.
    EXPECT_EQ(names(), (std::set<std::string>{"config.json"})) << c.name;
  }
}

// Runs LoadConfig in a child process as an unprivileged user (root reads every file) and
// returns its error text, or "ok".
std::string loadAsNobody(const std::string& dir) {
  // The child sends its result text through this pipe, as a dropped user ID cannot be taken back
  // in the test process itself.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  pid_t pid = ::fork();
  // The child leaves through _exit, so it neither runs the exit handlers inherited from the test
  // program nor flushes copied output buffers a second time.
  if (pid == 0) {
    std::string out = "cannot drop privileges";
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. A run that is not root needs no change. If dropping fails, the text set above is
    // sent back and the caller's comparison fails.
    if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
      // "other" differs from the stored device ID, so a load that wrongly got past the read would
      // go on to save and change the file.
      auto cfg = LoadConfig(dir, "other", kEnv);
      out = cfg ? "ok" : cfg.error().text();
    }
    (void)!::write(writeEnd.get(), out.data(), out.size());
    ::_exit(0);
  }
  // The parent's own copy of the write end must be closed, or the loop below would never see end
  // of file and would wait forever.
  writeEnd.reset();
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST_F(ConfigTest, FileWithoutReadPermissionFails) {
  write(kFullText);
  // mkdtemp makes the directory for its owner only. Opening it up lets the other user reach the
  // file, so the error comes from the file's own mode, and a stray write into the directory would
  // be possible and noticed.
  fs::permissions(dir, fs::perms::all);
  fs::permissions(file(), fs::perms::none);
  EXPECT_EQ(loadAsNobody(dir), "open config.json: Permission denied");
  // Gives the owner access again, since read() below would otherwise get nothing when the tests do
  // not run as root.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read(), kFullText);
  EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
}

TEST_F(ConfigTest, DataDirectoryThatIsAFileFails) {
  write("x", "data");
  auto cfg = LoadConfig(file("data"), "dev1", kEnv);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().code, Code::Io);
  // The message names the open and not a mkdir: reading comes first, and its failure ends the load
  // before any directory is created.
  EXPECT_EQ(cfg.error().text(), "open config.json: Not a directory");
  EXPECT_EQ(read("data"), "x");
}

TEST_F(ConfigTest, FailedSaveFailsTheLoadAndKeepsTheOldFile) {
  write(kFullText);
  // A directory sitting at the temporary file's path makes creating that file fail, even for root,
  // without touching "config.json".
  fs::create_directory(file("config.json.tmp"));
  auto cfg = LoadConfig(dir, "dev2", kEnv);  // a new device ID must be saved
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().code, Code::Io);
  EXPECT_EQ(cfg.error().text(), "create config.json.tmp: File exists");
  EXPECT_EQ(read(), kFullText);
  EXPECT_EQ(names(), (std::set<std::string>{"config.json", "config.json.tmp"}));

  // With the obstacle gone the same load succeeds, so the failed attempt left the old file fully
  // usable.
  fs::remove(file("config.json.tmp"));
  cfg = LoadConfig(dir, "dev2", kEnv);
  ASSERT_TRUE(cfg) << cfg.error().text();
  Config want = fullConfig();
  want.deviceID = "dev2";
  expectSameValues(**cfg, want);
  std::string text = kFullText;
  // The first "dev1" is the device ID, and the replacement has the same length. All other bytes
  // must match the original text.
  text.replace(text.find("dev1"), 4, "dev2");
  EXPECT_EQ(read(), text);
  EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
}

TEST_F(ConfigTest, SaveWithoutPathWritesNothing) {
  Config c = fullConfig();
  ASSERT_TRUE(c.save());
  EXPECT_TRUE(names().empty());
}

TEST_F(ConfigTest, SaveReportsADirectoryThatCannotBeMade) {
  write("x", "blocker");
  Config c = fullConfig();
  // "blocker" is a regular file, so "sub" cannot be made beneath it. The error names the existing
  // element in the way, with its full path, where the load errors above give just the file name.
  c.path = file("blocker/sub/config.json");
  auto saved = c.save();
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved, FailsWith(Code::Io, "mkdir " + file("blocker") + ": Not a directory"));
}

TEST(CleanLabelTest, Table) {
  struct Case {
    std::string in, want;
  };
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
  const std::string euro = "\xE2\x82\xAC";
  // Trimming runs in two passes, dots and blanks first, then Unicode white space, with no return
  // to the first: the dot before "Work" survives once the no-break space ahead of it is gone.
  // Controls are removed earlier, so "\t.\t" shrinks to a dot and then to nothing. The 120-byte
  // limit counts a replaced bad byte as three: 119 plus 3 is too long, so 119 remain.
  const Case cases[] = {
      {"Work", "Work"},
      {"CON?.txt", "CON_.txt"},
      {"a\"*/:<>?\\|b", "a_________b"},
      {"", "Shared folder"},
      {"...", "Shared folder"},
      {" . . ", "Shared folder"},
      {"a\tb", "ab"},
      {"a\nb\x01\x1f"
       "c",
       "abc"},
      // The characters a device name may not hold go from a label too: DEL, C1 controls,
      // format characters, line and paragraph separators.
      {"a\x7f"
       "b",
       "ab"},
      {"a\xC2\x9F"
       "b",
       "ab"},
      {"Photos\xE2\x80\xAEgpj.exe", "Photosgpj.exe"},  // U+202E right-to-left override
      {"two\xE2\x80\xA8lines", "twolines"},            // U+2028 line separator
      {"\xE2\x80\x8F\xE2\x80\xA9", "Shared folder"},   // U+200F, U+2029: nothing is left
      {"a\xE2\x80\x8D"
       "b",
       "a\xE2\x80\x8D"
       "b"},  // the zero-width joiner stays
      {" .Work. ", "Work"},
      {nbsp + "Work" + ideo, "Work"},
      {nel + "Work", "Work"},
      {"\xE2\x80\x8A"
       "Work\xE2\x80\xAF",
       "Work"},                          // hair space, narrow no-break space
      {"\xE2\x80\x8BWork", "Work"},      // a zero width space is a format character
      {". " + nbsp + ".Work", ".Work"},  // white space goes after dots and blanks
      {nbsp, "Shared folder"},
      {"\t.\t", "Shared folder"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\x85", "\xEF\xBF\xBD"},  // a stray byte, not NEL
      {std::string(200, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + "\xC3\xA9", std::string(119, 'x')},
      {std::string(118, 'x') + euro, std::string(118, 'x')},
      {std::string(117, 'x') + euro, std::string(117, 'x') + euro},
      {std::string(119, 'x') + "\xff", std::string(119, 'x')},
  };
  // The quotes in the failure text make leading and trailing blanks visible.
  for (const auto& c : cases) EXPECT_EQ(cleanLabel(c.in), c.want) << '"' << c.in << '"';
}

TEST(HomeRelTest, Table) {
  struct Case {
    std::string home, path, want;
  };
  // Paths are cleaned as text first, so doubled and trailing slashes and "u/../u" do not matter.
  // The match is by whole elements: "/home/uv/x" is outside "/home/u" although the letters agree.
  // "..hidden" gives "" because its first element starts with two dots, while ".hidden" is
  // accepted.
  const Case cases[] = {
      {"/home/u", "/home/u", ""},
      {"/home/u", "/home/u/", ""},
      {"/home/u/", "/home/u", ""},
      {"/home/u", "/srv/x", ""},
      {"/home/u", "/home/uv/x", ""},
      {"/home/u", "/home", ""},
      {"/home/u", "/home/u/Documents/Work", "Documents/Work"},
      {"/home/u/", "/home/u/Documents//Work/", "Documents/Work"},
      {"/home/u", "/home/u/../u/Docs", "Docs"},
      {"/home/u", "/home/u/..hidden", ""},
      {"/home/u", "/home/u/.hidden", ".hidden"},
      {"/home/u", "relative/x", ""},
      {"", "/home/u/Documents", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(homeRel(c.path, HostEnv{"h", c.home}), c.want) << c.home << " " << c.path;
  }
}

TEST(DefaultJoinPathTest, Table) {
  struct Case {
    std::string home, label, rel, want;
  };
  // An empty or refused `rel` falls back to the label. The s suffix on "a\0b" keeps the zero byte;
  // without it the string would stop at "a" and test something else. In a label the slashes become
  // "_", so "a/../b" stays a single element, and ".." is trimmed to nothing and gets the default
  // name. With no home the result is a relative path.
  const Case cases[] = {
      {"/home/u", "Work", "Documents/Work", "/home/u/Documents/Work"},
      {"/home/u", "Work", "", "/home/u/Work"},
      {"/home/u", "Work", "../etc", "/home/u/Work"},
      {"/home/u", "Work", "/etc", "/home/u/Work"},
      {"/home/u", "Work", "a//b", "/home/u/Work"},
      {"/home/u", "Work", "C:\\Users", "/home/u/Work"},
      {"/home/u", "Work", "a\0b"s, "/home/u/Work"},
      {"/home/u", "a/../b", "", "/home/u/a_.._b"},
      {"/home/u", "..", "", "/home/u/Shared folder"},
      {"/home/u", "", "", "/home/u/Shared folder"},
      {"", "Work", "", "Work"},
      {"", "Work", "Documents/Work", "Documents/Work"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultJoinPath(c.label, c.rel, HostEnv{"h", c.home}), c.want)
        << c.home << " " << c.label << " " << c.rel;
  }
}

TEST_F(ConfigTest, PlatformNameFromChassisType) {
  struct Case {
    std::string content, want;
  };
  // The whole text must be one listed number, with or without a final newline: "108" does not
  // match through its "10" or "8", and "10x" and "-10" are refused. Anything unlisted or
  // unreadable as a number counts as a desktop.
  const Case cases[] = {
      {"8\n", "linux-laptop"},   {"9\n", "linux-laptop"},    {"10\n", "linux-laptop"},
      {"14\n", "linux-laptop"},  {"30\n", "linux-laptop"},   {"31\n", "linux-laptop"},
      {"32", "linux-laptop"},    {"3\n", "linux-desktop"},   {"1\n", "linux-desktop"},
      {"13\n", "linux-desktop"}, {"108\n", "linux-desktop"}, {"", "linux-desktop"},
      {"x\n", "linux-desktop"},  {"10x\n", "linux-desktop"}, {"-10\n", "linux-desktop"},
      {"\n", "linux-desktop"},
  };
  for (const auto& c : cases) {
    write(c.content, "chassis_type");
    EXPECT_EQ(platformName(file("chassis_type")), c.want) << '"' << c.content << '"';
  }
  // A missing file or a directory in its place is no error either; both give the desktop answer.
  EXPECT_EQ(platformName(file("missing")), "linux-desktop");
  fs::create_directory(file("dir"));
  EXPECT_EQ(platformName(file("dir")), "linux-desktop");
  // Uses the default path on the real machine, so just the set of possible answers can be checked.
  std::string real = platformName();
  EXPECT_TRUE(real == "linux-laptop" || real == "linux-desktop") << real;
}

TEST(RandomIDTest, SixteenLowerCaseHexDigits) {
  // 64 IDs of 64 random bits each form 2016 pairs, so a chance repeat is practically impossible
  // and a smaller set means the source repeats itself.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = randomID();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(HostEnvTest, SystemReadsHostNameAndHome) {
  HostEnv env = HostEnv::system();
  char host[256] = {};
  // One byte is held back so the zeroed buffer stays terminated even if a long name fills the
  // rest.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(env.hostName, host);
  const char* home = std::getenv("HOME");
  // $HOME is compared only when it is set and not empty; otherwise the home comes from the
  // password database, and the last check asks just that something was found.
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(env.home, home);
  }
  EXPECT_FALSE(env.home.empty());
}

}  // namespace
}  // namespace qmr
