// The C functions in-process, with the test hooks that only a unit test can reach. The
// integration tests drive the built library from outside.
#include "qmr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "core/base/log.h"
#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "core/bridge/load_init.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Used for the opens that are meant to start a core, so that tests take no network port.
constexpr char kQuiet[] = R"({"no_listen":true})";

// Copies the reply before freeing it, so the caller has nothing to release. A null pointer, which
// is how qmr_open reports success, becomes "<null>" and can be compared like other replies;
// freeing null does nothing.
std::string take(char* p) {
  std::string s = p ? p : "<null>";
  qmr_free(p);
  return s;
}

// A file that cannot be opened reads as an empty string, so a search for a log line then fails in
// the check and not here.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The fault passes through callCore to the catch in qmr_call, which logs it under the method's
// name and turns its text into the reply.
TEST(Qmr, FaultInAMethodIsAnErrorReply) {
  TempDir tmp;
  ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  struct Case {
    std::string name;
    Handler handler;
    std::string reply;
    std::string logLine;
  };
  // The thrown int is not a std::exception and has no text, so faultText falls back to "unknown
  // fault".
  const Case cases[] = {
      {"std exception", [](App&, const Args&) -> MethodResult { throw std::runtime_error("boom"); },
       R"({"error":"boom","ok":false})", "panic in snapshot: boom\n"},
      {"other exception", [](App&, const Args&) -> MethodResult { throw 7; },
       R"({"error":"unknown fault","ok":false})", "panic in snapshot: unknown fault\n"},
  };
  for (const auto& c : cases) {
    // The replaced handler is returned and put back right after the call, before the checks, so
    // that later calls and tests find the real one.
    auto old = setHandlerForTest("snapshot", c.handler);
    std::string reply = take(qmr_call("snapshot", "{}"));
    setHandlerForTest("snapshot", old);
    EXPECT_EQ(reply, c.reply) << c.name;
    // The log keeps growing over both rows, but their lines differ, so one row cannot pass on the
    // other's line. It is read while the core is still open, so the line must already be in the
    // file.
    EXPECT_NE(readAll(tmp.file("qmrbox.log")).find(c.logLine), std::string::npos) << c.name;
    // The core keeps running.
    EXPECT_TRUE(
        take(qmr_call("apple_nonce", nullptr)).starts_with(R"({"ok":true,"result":{"nonce":")"))
        << c.name;
  }
  // The open App belongs to the whole process. Without this close, the next test's qmr_open would
  // return null without opening its own directory.
  qmr_close();
}

TEST(Qmr, FailedStartIsStoppedAndReportedUnchanged) {
  TempDir tmp;
  std::shared_ptr<App> started;
  // The hook keeps a reference of its own, so the App can still be examined after the failed
  // qmr_open has dropped its one.
  App::setStartHookForTest([&](App& app) -> Result<> {
    started = app.shared_from_this();
    return fail(Code::Io, "cannot open a network port: address in use");
  });
  std::string reply = take(qmr_open(tmp.path().c_str(), kQuiet));
  // Cleared before the checks, or the retry below would fail too.
  App::setStartHookForTest(nullptr);
  EXPECT_EQ(reply, R"({"error":"cannot open a network port: address in use"})");
  ASSERT_NE(started, nullptr);
  // Nobody else stops this App: the guard in openCore does it when the failed start returns.
  EXPECT_TRUE(started->engine().isStopped());
  // The bridge takes the App only after a successful start, so calls still find none.
  EXPECT_EQ(take(qmr_call("apple_nonce", nullptr)), R"({"error":"not started","ok":false})");
  // Retried, the open succeeds: the failed attempt let go of the data directory.
  EXPECT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  qmr_close();
}

TEST(Qmr, NotStarted) {
  EXPECT_EQ(take(qmr_call("apple_nonce", nullptr)), R"({"error":"not started","ok":false})");
  // The check for an open App comes before the method lookup, so even a null method gets "not
  // started" and not "unknown method".
  EXPECT_EQ(take(qmr_call(nullptr, nullptr)), R"({"error":"not started","ok":false})");
  EXPECT_EQ(qmr_wait(0), 0);
  // A negative time is raised to 0. With no App open qmr_wait sleeps for the given time, so both
  // calls return at once.
  EXPECT_EQ(qmr_wait(-100), 0);
  qmr_free(nullptr);
  qmr_close();  // nothing open: nothing to do
}

TEST(Qmr, OpenRefusesUnusableDataFolders) {
  TempDir tmp;
  std::string file = tmp.file("file");
  std::ofstream(file) << "x";
  struct Case {
    std::optional<std::string> dir;  // none: a null pointer
    std::string want;
  };
  // The last two rows name a regular file and a path below it. openCore ignores the failure to
  // make the directory, so the text comes from the locking step.
  const Case cases[] = {
      {std::nullopt, R"({"error":"no data folder was given"})"},
      {"", R"({"error":"no data folder was given"})"},
      {file, R"({"error":"data folder )" + file + R"(: Not a directory"})"},
      {file + "/sub", R"({"error":"data folder )" + file + R"(/sub: Not a directory"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(qmr_open(c.dir ? c.dir->c_str() : nullptr, kQuiet)), c.want);
  }
  // The refused opens must not have written to the file that was named as a folder.
  EXPECT_EQ(readAll(file), "x");
}

TEST(Qmr, CallsAfterOpen) {
  // Set before the open and restored only after the close at the end of the test.
  ScopedEnv env({{"QMR_ACCOUNT", std::string("http://127.0.0.1:1")}});  // nobody listens there
  TempDir tmp;
  // Default ports would take the well-known LAN port and broadcast on the host's networks.
  ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  struct Case {
    const char* method;
    const char* args;
    std::string want;
  };
  // Method names match exactly, so a capital or a trailing space is unknown. The password 5 is
  // dropped as a non-string and counts as empty, while " " is not empty and gets as far as the
  // connection. The sign_in arguments do not parse, which leaves the provider name empty and two
  // spaces in the text.
  const Case cases[] = {
      {"cancel_sign_in", nullptr, R"({"ok":true,"result":null})"},
      {"email_login", R"({"email":"a@b.c","password":""})",
       R"({"error":"Enter your password.","ok":false})"},
      {"email_login", R"({"email":"a@b.c","password":5})",
       R"({"error":"Enter your password.","ok":false})"},
      {"email_login", R"({"email":"a@b.c","password":" "})",
       R"({"error":"No connection. Try again when you're online.","ok":false})"},
      {"Snapshot", nullptr, R"({"error":"unknown method Snapshot","ok":false})"},
      {"snapshot ", "[1]", R"({"error":"unknown method snapshot ","ok":false})"},
      {nullptr, "{bad", R"({"error":"unknown method ","ok":false})"},
      {"\xff", "", "{\"error\":\"unknown method \xef\xbf\xbd\",\"ok\":false}"},
      {"sign_in", "\xff", R"({"error":"sign-in with  is not set up in this build","ok":false})"},
      {"remove_folder", R"({"id":"not synced"})", R"({"ok":true,"result":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(qmr_call(c.method, c.args)), c.want) << (c.method ? c.method : "null");
  }
  qmr_close();
}

TEST(Qmr, ArgumentsReadLeniently) {
  TempDir tmp;
  ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  // The handler answers with the arguments it was given.
  auto old = setHandlerForTest("snapshot", [](App&, const Args& a) -> MethodResult {
    // Returns the arguments as a JSON object in the order Args holds them. That is by key and not
    // as sent: the "strings" row sends path first and gets id first.
    ordered_json seen = ordered_json::object();
    for (const auto& [k, v] : a) seen[k] = v;
    return seen;
  });
  struct Case {
    std::string name;
    std::optional<std::string> args;  // none: a null pointer
    std::string result;
  };
  // Balanced brackets, so it is the depth and not a syntax error that is tested. As a whole text
  // it yields no arguments; as the value of "path" it costs only that key, and "id" survives.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {"null", std::nullopt, "{}"},
      {"empty", "", "{}"},
      {"JSON null", "null", "{}"},
      {"array", "[1]", "{}"},
      {"bad", "{bad", "{}"},
      {"number", "5", "{}"},
      {"number values", R"({"path":5,"id":1.5})", "{}"},
      {"deep", deep, "{}"},
      {"deep member", R"({"path":)" + deep + R"(,"id":"7"})", R"({"id":"7"})"},
      {"strings", R"({"path":"/a","id":"x"})", R"({"id":"x","path":"/a"})"},
      {"invalid UTF-8", "{\"path\":\"\xff\"}", "{\"path\":\"\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    // The optional keeps a null pointer apart from an empty string; both must give no arguments.
    std::string reply = take(qmr_call("snapshot", c.args ? c.args->c_str() : nullptr));
    EXPECT_EQ(reply, R"({"ok":true,"result":)" + c.result + "}") << c.name;
  }
  setHandlerForTest("snapshot", old);
  qmr_close();
}

TEST(Qmr, SecondOpenWhileOpenChangesNothing) {
  TempDir tmp;
  ASSERT_EQ(take(qmr_open(tmp.file("a").c_str(), kQuiet)), "<null>");
  std::string nonce = take(qmr_call("apple_nonce", nullptr));
  // While an App is open, qmr_open returns before it looks at the options or the directory, so
  // neither the bad text nor the null folder below is an error.
  EXPECT_EQ(take(qmr_open(tmp.file("b").c_str(), "{bad")), "<null>");
  EXPECT_EQ(take(qmr_open(nullptr, nullptr)), "<null>");
  EXPECT_FALSE(fs::exists(tmp.file("b")));
  // The same nonce as before shows that the first App is still the one answering.
  EXPECT_EQ(take(qmr_call("apple_nonce", nullptr)), nonce);
  qmr_close();
  EXPECT_EQ(take(qmr_call("apple_nonce", nullptr)), R"({"error":"not started","ok":false})");
}

TEST(Qmr, LogFollowsOpenAndClose) {
  TempDir one, two;
  ASSERT_EQ(take(qmr_open(one.path().c_str(), kQuiet)), "<null>");
  logf("line for one");
  qmr_close();
  // Closing has detached the log, so this line must reach neither file, not even once the second
  // one opens.
  logf("line after close");
  ASSERT_EQ(take(qmr_open(two.path().c_str(), kQuiet)), "<null>");
  logf("line for two");
  qmr_close();
  std::string first = readAll(one.file("qmrbox.log"));
  std::string second = readAll(two.file("qmrbox.log"));
  EXPECT_NE(first.find(" line for one\n"), std::string::npos);
  EXPECT_EQ(first.find("line for two"), std::string::npos);
  EXPECT_NE(second.find(" line for two\n"), std::string::npos);
  EXPECT_EQ(first.find("line after close"), std::string::npos);
  EXPECT_EQ(second.find("line after close"), std::string::npos);
}

TEST(LoadInit, DebugSwitchOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  };
  // The whole value is compared, without trimming or reading it as a number, so "01" and "1 "
  // leave debug lines off.
  const Case cases[] = {
      {"1", true},   {nullptr, false}, {"", false},   {"0", false},  {"true", false},
      {"01", false}, {"1 ", false},    {" 1", false}, {"11", false}, {"yes", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debugSwitchOn(c.value), c.on) << (c.value ? c.value : "null");
  }
}

}  // namespace
}  // namespace qmr
