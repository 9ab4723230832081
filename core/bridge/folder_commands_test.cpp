/*
 * Tests the folder check, the recovered-file operations and device renaming, mostly through the
 * method table and the JSON it returns, then through the C interface and deviceName directly. The
 * fixture opens an App on a data directory and gives its engine two synced folders, F1 and F0.
 * Operations that alter something must also report a change, so the fixture first drains the
 * reports left from start-up, and the tests read them with changed() right after an operation.
 * Reading a report consumes it, so the order of these checks matters.
 */
#include "core/bridge/folder_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "core/base/json.h"
#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "core/sync/folder_checks.h"
#include "qmr.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Expected for the data directory itself, for a folder inside it and for a folder that contains
// it.
const std::string kDataText = "That folder holds Quillmere data and cannot be synced.";

// Points HOME at another directory while it lives, then restores the former value. The variable
// belongs to the whole process, so a guard left alive would affect whatever runs next.
class HomeGuard {
 public:
  explicit HomeGuard(const std::string& home) {
    // Copied into a string before setenv runs, because the pointer getenv returned may no longer
    // be valid afterwards.
    if (const char* h = std::getenv("HOME")) old = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() {
    if (old) {
      ::setenv("HOME", old->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty means HOME was not set at all, which the destructor restores with unsetenv; a HOME set
  // to "" is kept as a value.
  std::optional<std::string> old;
};

class FolderCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    AppOptions o;
    o.Engine.LANPort = o.Engine.BeaconPort = o.Engine.UDPPort = -1;
    // A subdirectory rather than tmp itself, so that synced folders can lie beside the data
    // directory and tmp.path() can serve as the folder that contains it.
    data = tmp.file("data");
    auto a = OpenApp(data, o);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    app = *a;
    root = tmp.file("sync");
    ASSERT_TRUE(makeDirs(root));
    // Synced folders of an engine that is not started: their tasks run, but no change they
    // report reaches the App.
    const std::vector<Folder> folders = {{"F1", "Docs", root, ""},
                                         {"F0", "another", tmp.file("another"), ""}};
    // Sets the list in memory only, without save(). The folder tasks do not follow from it and are
    // started one by one below.
    app->engine().withConfig([&](Config& c) { c.folders = folders; });
    for (const auto& f : folders) app->engine().startFolder(f);
    // Takes the reports left over from opening and starting, so that a test's first changed()
    // speaks only for what the test did.
    while (app->WaitChanged(0ms)) {
    }
  }
  void TearDown() override {
    if (app) app->Stop();
  }

  MethodResult run(std::string_view method, const Args& args = {}) {
    return call(*app, method, args);
  }
  // Folds success and failure into one string, so a table row needs a single expected value: the
  // JSON text, or "error: " and the message. A null result reads "null".
  std::string reply(std::string_view method, const Args& args = {}) {
    auto r = run(method, args);
    if (!r) return "error: " + r.error().text();
    return dumpJson(*r);
  }
  // Whether a change was reported since the last call (a pending one costs the App's pause).
  bool changed() { return app->WaitChanged(0ms); }
  // Puts a file into the trash and returns its full path, the form the recovered-file methods
  // take. The first part of `rel` is the folder's id, as in "F1/docs/a.txt". It uses EXPECT
  // because gtest's ASSERT macros only work in functions that return void.
  std::string put(const std::string& rel, const std::string& content) {
    std::string path = data + "/trash/" + rel;
    EXPECT_TRUE(makeDirs(path.substr(0, path.rfind('/'))));
    EXPECT_TRUE(writeFile(path, content));
    return path;
  }
  // Reads the name from disk, to be compared with nameInMemory(): a rename has to change both or
  // neither. An unreadable file gives a text that no test expects.
  std::string savedName() {
    auto cfg = parseJson(readFile(data + "/config.json"));
    return cfg ? (*cfg)["name"].get<std::string>() : "<unreadable>";
  }
  std::string nameInMemory() {
    return app->engine().withConfig([](Config& c) { return c.name; });
  }

  TempDir tmp;
  std::string data;
  std::string root;
  std::shared_ptr<App> app;
};

// The reply check_folder should give. The texts are compared as strings and ordered_json keeps
// insertion order, so "note" has to be set before "problem".
std::string check(const std::string& problem, const std::string& note) {
  ordered_json j = ordered_json::object();
  j["note"] = note;
  j["problem"] = problem;
  return dumpJson(j);
}

TEST_F(FolderCommandsTest, CheckFolderNeverFails) {
  // One directory, one file and one hidden file: the expected count of 3 shows that directories
  // and dot files are counted too.
  ASSERT_TRUE(makeDirs(tmp.file("three/.hidden-dir")));
  ASSERT_TRUE(writeFile(tmp.file("three/a"), ""));
  ASSERT_TRUE(writeFile(tmp.file("three/.b"), ""));
  ASSERT_TRUE(makeDirs(tmp.file("one")));
  ASSERT_TRUE(writeFile(tmp.file("one/x"), ""));
  ASSERT_TRUE(makeDirs(tmp.file("big")));
  {
    int fd = ::open(tmp.file("big/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Stretches the file to the warning size without writing any data, so the test needs no such
    // disk space. The folder also holds one item, yet the size warning is the note that is
    // expected.
    ASSERT_EQ(::ftruncate(fd, kSizeUpBytes), 0);
    ::close(fd);
  }
  // The link has a path of its own but leads to the synced folder, so it must be reported as that
  // folder.
  ASSERT_EQ(::symlink(root.c_str(), tmp.file("to-synced").c_str()), 0);
  struct Case {
    Args args;
    std::string want;
  };
  // The path with a NUL needs the s suffix, or the literal would end at "/x" and pass for a full
  // path. "~" is not expanded, "//" counts as the root, and "/applications" is refused under the
  // spelling "/Applications". A folder that does not exist yet is acceptable and has no note.
  const Case cases[] = {
      {{}, check("No folder was chosen.", "")},
      {{{"path", ""}}, check("No folder was chosen.", "")},
      {{{"path", "Documents"}}, check("The folder must be a full path.", "")},
      {{{"path", "~/x"}}, check("The folder must be a full path.", "")},
      {{{"path", "\xff\xfe"}}, check("The folder must be a full path.", "")},
      {{{"path", tmp.path() + "/x\0/y"s}}, check("The folder must be a full path.", "")},
      {{{"path", "/"}}, check("A whole drive cannot be synced. Choose a folder inside it.", "")},
      {{{"path", "//"}}, check("A whole drive cannot be synced. Choose a folder inside it.", "")},
      {{{"path", data}}, check(kDataText, "")},
      {{{"path", data + "/trash"}}, check(kDataText, "")},
      {{{"path", tmp.path()}}, check(kDataText, "")},
      {{{"path", "/etc/x"}}, check("System and application folders cannot be synced (/etc).", "")},
      {{{"path", "/applications"}},
       check("System and application folders cannot be synced (/Applications).", "")},
      {{{"path", tmp.file("three/a")}}, check("That is a file, not a folder.", "")},
      {{{"path", root}}, check("That folder is already synced as \"Docs\".", "")},
      {{{"path", tmp.file("to-synced")}}, check("That folder is already synced as \"Docs\".", "")},
      {{{"path", root + "/sub"}},
       check("That folder is inside \"Docs\", which is already synced.", "")},
      {{{"path", tmp.file("big")}},
       check("",
             "This folder is over 50 GB. Syncing it will take a long time and use a lot of "
             "space on every machine.")},
      {{{"path", tmp.file("three")}},
       check("", "It already contains 3 items. They will be copied to your other devices too.")},
      {{{"path", tmp.file("one")}},
       check("", "It already contains 1 item. It will be copied to your other devices too.")},
      {{{"path", tmp.file("not-yet-made")}}, check("", "")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply("check_folder", c.args), c.want) << arg(c.args, "path");
  }
}

TEST_F(FolderCommandsTest, CheckFolderKnowsTheHomeFolder) {
  const std::string home = tmp.file("home");
  ASSERT_TRUE(makeDirs(home + "/Documents"));
  // Set after the App was opened: CheckFolder looks up the home folder when it is called, so the
  // guard only has to be alive during the calls.
  HomeGuard guard(home);
  EXPECT_EQ(reply("check_folder", {{"path", home}}),
            check("Your whole home folder cannot be synced. Choose a folder inside it, such as "
                  "Desktop or Documents.",
                  ""));
  // Neither .config nor x was created, so the refusal rests on the path alone; it names the
  // protected folder, not the one asked for.
  EXPECT_EQ(reply("check_folder", {{"path", home + "/.config/x"}}),
            check("System and application folders cannot be synced (" + home + "/.config).", ""));
  EXPECT_EQ(reply("check_folder", {{"path", home + "/Documents"}}), check("", ""));
}

TEST_F(FolderCommandsTest, RecoveredRestoreAndDelete) {
  // With nothing in the trash the result is null, not an empty list.
  EXPECT_EQ(reply("recovered"), "null");
  // The time in brackets belongs to the trash copy only: "docs/a (2024-03-01 09-15-00).txt" is
  // listed as "docs/a.txt" and restored under that name. This copy, with the later time, is
  // expected first.
  const std::string a = put("F1/docs/a (2024-03-01 09-15-00).txt", "aaa");
  const std::string b = put("F1/b (2023-03-01 09-15-00).txt", "bb");
  auto listed = run("recovered");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_TRUE(listed->is_array());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["path"], a);
  EXPECT_EQ((*listed)[0]["folder"], "Docs");
  EXPECT_EQ((*listed)[0]["rel"], "docs/a.txt");
  EXPECT_EQ((*listed)[1]["path"], b);
  EXPECT_FALSE(changed());

  EXPECT_EQ(reply("restore_recovered", {{"path", a}}),
            dumpJson(ordered_json{{"path", root + "/docs/a.txt"}}));
  EXPECT_EQ(readFile(root + "/docs/a.txt"), "aaa");
  EXPECT_TRUE(changed());
  // The first restore took the file out of the trash, so a second one finds nothing, and a failed
  // restore reports no change.
  EXPECT_EQ(reply("restore_recovered", {{"path", a}}),
            "error: That recovered file is no longer there.");
  EXPECT_FALSE(changed());

  // The file exists inside the data directory but outside the trash. This refusal is the one
  // failure of DeleteRecovered that reports no change.
  EXPECT_EQ(reply("delete_recovered", {{"path", data + "/config.json"}}),
            "error: not a recovered file");
  EXPECT_FALSE(changed());
  EXPECT_EQ(reply("delete_recovered", {{"path", b}}), "null");
  EXPECT_FALSE(exists(b));
  EXPECT_TRUE(changed());
  EXPECT_EQ(reply("delete_recovered", {{"path", b}}),
            "error: remove " + b + ": No such file or directory");
  EXPECT_TRUE(changed());  // a failed removal is reported too
  EXPECT_EQ(reply("recovered"), "null");

  // No synced folder has the id GONE, so there is nowhere to put the file back.
  const std::string gone = put("GONE/g.txt", "g");
  EXPECT_EQ(reply("restore_recovered", {{"path", gone}}),
            "error: Its folder is no longer synced on this device.");
}

TEST_F(FolderCommandsTest, RenameDevice) {
  const std::string tooLong = "Use a name of 1 to 64 characters.";
  std::string euro21, euro22;
  // The euro sign takes 3 bytes, so 21 of them make 63 and fit the limit of 64, while 22 make 66
  // and do not.
  for (int i = 0; i < 21; ++i) euro21 += "\xe2\x82\xac";
  euro22 = euro21 + "\xe2\x82\xac";
  struct Case {
    std::string name;
    std::string want;  // the stored name, or the error
    bool ok;
  };
  // Blanks go before the length is measured, so 64 letters between two blanks pass. Some literals
  // are split because a hex escape takes in any hex digits that follow: "\xa0Desk" would swallow
  // "De". The name with a NUL is given its length, 4 + 1 + 3 = 8, or it would end at "Desk".
  const Case cases[] = {
      {"  Studio  ", "Studio", true},
      {"\t\xc2\xa0"
       "Desk\xe3\x80\x80\n",
       "Desk", true},
      {"two  words", "two  words", true},
      {std::string(64, 'n'), std::string(64, 'n'), true},
      {" " + std::string(64, 'm') + " ", std::string(64, 'm'), true},
      {euro21, euro21, true},
      {std::string(65, 'n'), tooLong, false},
      {euro22, tooLong, false},
      {"", tooLong, false},
      {" \t\n", tooLong, false},
      // Control characters: C0, DEL and C1 are refused like an empty name; those that are
      // white space go from the ends first.
      {std::string(1, '\0'), tooLong, false},
      {std::string("Desk\0top", 8), tooLong, false},
      {"a\x1f-b", tooLong, false},
      {"Studio\x1b[31m", tooLong, false},
      {"two\nlines", tooLong, false},
      {"tab\tinside", tooLong, false},
      {"del\x7f", tooLong, false},
      {"\xc2\x80-c1", tooLong, false},
      {"c1\xc2\x9f", tooLong, false},
      {"\xc2\x85Nook\xc2\x85", "Nook", true},    // NEL is white space
      {"a~b\xc2\xa0-c", "a~b\xc2\xa0-c", true},  // U+007E and U+00A0 are no controls
      // Format characters and the line and paragraph separators, refused the same way: a name
      // that reads backwards after U+202E, or breaks the line it is shown in.
      {"Ann\xe2\x80\xaetxt.exe", tooLong, false},  // U+202E right-to-left override
      {"\xe2\x80\xad"
       "Desk",
       tooLong, false},                               // U+202D left-to-right override
      {"Desk\xe2\x81\xa6top", tooLong, false},        // U+2066 left-to-right isolate
      {"Desk\xe2\x80\x8ftop", tooLong, false},        // U+200F right-to-left mark
      {"two\xe2\x80\xa8lines", tooLong, false},       // U+2028 line separator
      {"two\xe2\x80\xa9paragraphs", tooLong, false},  // U+2029 paragraph separator
      {"Desk\xe2\x80\x8btop", tooLong, false},        // U+200B zero-width space
      {"\xef\xbb\xbf"
       "Desk",
       tooLong, false},                                // U+FEFF byte-order mark
      {"soft\xc2\xadhyphen", tooLong, false},          // U+00AD soft hyphen
      {"\xe2\x80\xa8Nook\xe2\x80\xa9", "Nook", true},  // white space, so trimmed first
      // The joiners act inside a word only, and Persian words and emoji sequences need them.
      {"\xd9\x84\xd9\xbe\xe2\x80\x8c\xd8\xaa\xd8\xa7\xd9\xbe",
       "\xd9\x84\xd9\xbe\xe2\x80\x8c\xd8\xaa\xd8\xa7\xd9\xbe", true},
      {"\xf0\x9f\xa7\x91\xe2\x80\x8d\xf0\x9f\x92\xbb",
       "\xf0\x9f\xa7\x91\xe2\x80\x8d\xf0\x9f\x92\xbb", true},
  };
  for (const Case& c : cases) {
    // The rows share one App, so a refused name must leave whatever the last accepted row stored.
    const std::string before = nameInMemory();
    auto r = app->RenameDevice(c.name);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(nameInMemory(), c.want);
      EXPECT_EQ(savedName(), c.want);
      // Also clears the report, so that a refused row after this one can expect none.
      EXPECT_TRUE(changed());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_EQ(r.error().code, Code::Invalid);
      EXPECT_EQ(nameInMemory(), before);
      EXPECT_FALSE(changed());
    }
  }
  EXPECT_EQ(reply("rename_device", {{"name", " Via method "}}), "null");
  EXPECT_EQ(savedName(), "Via method");
  EXPECT_TRUE(changed());
}

TEST_F(FolderCommandsTest, RenameThatCannotBeSavedKeepsTheOldName) {
  ASSERT_TRUE(app->RenameDevice("Old").has_value());
  // Consumes the report of the first rename; otherwise the check after the failed one would see
  // it.
  EXPECT_TRUE(changed());
  // A directory where the new file would be written: fails for root too.
  ASSERT_TRUE(makeDirs(data + "/config.json.tmp"));
  auto r = app->RenameDevice("New");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Io);
  EXPECT_NE(r.error().text().find("config.json.tmp"), std::string::npos) << r.error().text();
  EXPECT_EQ(nameInMemory(), "Old");
  EXPECT_EQ(savedName(), "Old");
  EXPECT_FALSE(changed());
  // A later save writes the old name, not the refused one.
  ASSERT_EQ(::rmdir((data + "/config.json.tmp").c_str()), 0);
  // save() writes what is in memory, so a refused name left there would reach the disk now.
  ASSERT_TRUE(app->engine().withConfig([](Config& c) { return c.save(); }).has_value());
  EXPECT_EQ(savedName(), "Old");
}

// Through the C interface: whatever the arguments, the folder and recovered-file methods
// answer (check_folder and recovered never fail).
TEST(FolderMethods, ArgumentsReadLeniently) {
  TempDir tmp;
  char* opened = qmr_open(tmp.path().c_str(), R"({"no_listen":true})");
  ASSERT_EQ(opened, nullptr) << opened;
  // Copies a reply into a string and gives the buffer back through qmr_free, so that no row leaks
  // its answer.
  auto take = [](char* p) {
    std::string s = p ? p : "<null>";
    qmr_free(p);
    return s;
  };
  const std::string none = R"({"ok":true,"result":{"note":"","problem":"No folder was chosen."}})";
  const std::string relative =
      R"({"ok":true,"result":{"note":"","problem":"The folder must be a full path."}})";
  struct Case {
    const char* method;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"check_folder", "{bad", none},
      {"check_folder", "", none},
      {"check_folder", R"({"path":5})", none},
      {"check_folder", R"([{"path":"/"}])", none},
      {"check_folder", "{\"path\":\"\xff\"}", relative},
      {"check_folder", R"({"path":"Documents"})", relative},
      {"check_folder", R"({"path":"/x\u0000/y"})", relative},
      {"recovered", "{bad", R"({"ok":true,"result":null})"},
      {"restore_recovered", "\xff",
       R"({"error":"That recovered file is no longer there.","ok":false})"},
      {"delete_recovered", R"({"path":1})", R"({"error":"not a recovered file","ok":false})"},
      {"rename_device", "{bad", R"({"error":"Use a name of 1 to 64 characters.","ok":false})"},
      {"rename_device", R"({"name":"\u0000"})",
       R"({"error":"Use a name of 1 to 64 characters.","ok":false})"},
      {"rename_device", R"({"name":"a\u202eb"})",
       R"({"error":"Use a name of 1 to 64 characters.","ok":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(take(qmr_call(c.method, c.args.c_str())), c.want) << c.method << " " << c.args;
  }
  // qmr_call takes no handle, so the opened App is shared by the process; it is closed here,
  // before tmp goes out of scope.
  qmr_close();
}

// The length is taken after invalid bytes are replaced by U+FFFD, 3 bytes each: 21 of them become
// 63 and pass, 22 become 66 and are refused, although the input had only 22 bytes.
TEST(DeviceName, TrimsAndMeasuresInBytes) {
  EXPECT_EQ(deviceName("  a  "), "a");
  EXPECT_EQ(deviceName("\xff"), "\xef\xbf\xbd");       // as the configuration file would write it
  EXPECT_EQ(deviceName(std::string(22, '\xff')), "");  // 66 bytes once written
  EXPECT_EQ(deviceName(std::string(21, '\xff')).size(), 63u);
  EXPECT_EQ(deviceName("\xe2\x80\x83x\xe2\x80\x83"), "x");  // em spaces
  // A zero-width space is no white space: it stays at the end, and as a format character it
  // is refused.
  EXPECT_EQ(deviceName("x\xe2\x80\x8b"), "");
}

}  // namespace
}  // namespace qmr
