/*
 * Runs adding, joining and removing folders against a real App on temporary directories and a fake
 * clock. Requests mostly go through call() by method name, so the argument keys and the null
 * result are tested along with App's own code. Each outcome is then checked in the stored config,
 * in the engine and on disk. AppJoin builds on the AppFolders fixture by feeding the engine a peer
 * state, because a join succeeds only for an ID that some device offers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "tests/support/engine_rig.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_clock.h"
#include "tests/support/home_env.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using qmr::testing::FailsWith;

namespace fs = std::filesystem;

class AppFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions o;
    o.Engine.LANPort = o.Engine.BeaconPort = o.Engine.UDPPort = -1;
    auto a = OpenApp(data.path(), o, clock);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    app = *a;
    ASSERT_TRUE(app->Start().has_value());
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and app may then still be null.
    if (!app) return;
    // The engine's tasks run on the fake clock: they must end before it goes.
    auto tasks = app->engine().tasks();
    app->Stop();
    app.reset();
    EXPECT_TRUE(tasks->waitIdle(std::chrono::seconds(20)));
  }
  // Returns a copy of the folder list, so a test can inspect it without holding on to the engine's
  // config.
  std::vector<Folder> configured() {
    return app->engine().withConfig([](Config& c) { return c.folders; });
  }

  // Members are destroyed in reverse order: homeEnv is built from home's path and must follow it,
  // and app comes last so that it goes before the clock it was opened with.
  TempDir data, home;
  HomeFor homeEnv{home.path()};
  FakeClock clock;
  std::shared_ptr<App> app;
};

TEST_F(AppFolders, AddCleansThePathAndNamesTheFolderAfterIt) {
  struct Case {
    std::string given;
    std::string path;
    std::string label;
    std::string rel;
  };
  // "/./Music/../Photos" shows that dots are resolved in the text: Music need not exist. The last
  // path lies outside home, so its rel is empty, and ":" and "?" become "_" in the label while the
  // path keeps them.
  const Case cases[] = {
      {home.path() + "/Work//Notes/", home.path() + "/Work/Notes", "Notes", "Work/Notes"},
      {home.path() + "/./Music/../Photos", home.path() + "/Photos", "Photos", "Photos"},
      {data.path() + "-outside/a:b?", data.path() + "-outside/a:b?", "a_b_", ""},
  };
  for (const auto& c : cases) {
    auto r = call(*app, "add_folder", {{"path", c.given}});
    ASSERT_TRUE(r.has_value()) << c.given << ": " << r.error().text();
    EXPECT_TRUE(r->is_null());
    // Folders from earlier cases stay configured, so the one just added is expected at the end.
    auto got = configured().back();
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.label, c.label);
    EXPECT_EQ(got.rel, c.rel);
    EXPECT_EQ(got.id.size(), 16u);
    EXPECT_EQ(got.id.find_first_not_of("0123456789abcdef"), std::string::npos) << got.id;
    // The test never made this directory, so the add must have created it.
    EXPECT_TRUE(fs::is_directory(c.path));
    EXPECT_TRUE(app->engine().HasFolder(got.id));
  }
  // This directory lies beside the data directory, not in it, and is removed separately.
  fs::remove_all(data.path() + "-outside");
}

TEST_F(AppFolders, AddFailsWithTheCheckText) {
  ASSERT_TRUE(app->AddFolder(home.path() + "/Docs").has_value());
  struct Case {
    std::string path;
    std::string want;
  };
  // The empty path must reach the check still empty to get its own message. "/docs/" clashes with
  // "Docs", so the comparison ignores case as well as the trailing slash.
  const Case cases[] = {
      {"", "No folder was chosen."},
      {"relative/path", "The folder must be a full path."},
      {home.path() + "/docs/", "That folder is already synced as \"Docs\"."},
      {home.path() + "/Docs/inner", "That folder is inside \"Docs\", which is already synced."},
  };
  for (const auto& c : cases) {
    auto r = call(*app, "add_folder", {{"path", c.path}});
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().code, Code::Invalid) << c.path;
    EXPECT_EQ(r.error().text(), c.want) << c.path;
  }
  EXPECT_EQ(configured().size(), 1u);
  // A refused add must not leave a new directory behind.
  EXPECT_FALSE(fs::exists(home.path() + "/Docs/inner"));
}

TEST_F(AppFolders, SimultaneousAddsOfOnePathLeaveOneFolder) {
  const std::string path = home.path() + "/Shared";
  // ready is a starting gate: each thread spins until all four have arrived, so that their calls
  // overlap. Both counters are atomic because the threads change them at once.
  std::atomic<int> ready{0}, ok{0};
  std::vector<std::thread> adders;
  for (int i = 0; i < 4; i++) {
    // Spelled differently each time: the cleaned paths are one.
    std::string given = i % 2 ? path + "/" : home.path() + "//Shared";
    // given is captured by value because it dies with the loop pass, while the thread may still be
    // running.
    adders.emplace_back([&, given] {
      ready++;
      while (ready < 4) std::this_thread::yield();
      if (call(*app, "add_folder", {{"path", given}})) ok++;
    });
  }
  for (auto& t : adders) t.join();
  // App::AddFolder checks and adds in separate steps with no lock of its own around them, so
  // several threads may pass the check; still just one may succeed.
  EXPECT_EQ(ok, 1);
  ASSERT_EQ(configured().size(), 1u);
  EXPECT_EQ(configured()[0].path, path);
  EXPECT_EQ(app->engine().Folders().size(), 1u);
}

// Another device (b) offers folders; "join_folder" takes one up at a path of this device.
class AppJoin : public AppFolders {
 protected:
  // Makes b a known device first, then reports its state with these folders on offer.
  void offer(std::vector<FolderInfo> folders) {
    PeerState s;
    s.Name = "bee";
    s.Folders = std::move(folders);
    app->engine().SetDevices({deviceOf(*b, "b")});
    app->engine().onPeerState(b->id, s);
  }
  MethodResult join(const std::string& id, const std::string& path) {
    return call(*app, "join_folder", {{"id", id}, {"path", path}});
  }
  std::shared_ptr<const Identity> b = testIdentity(2);
};

TEST_F(AppJoin, TakesTheOfferedIDAndLabelAtTheCleanedPath) {
  // With two offers, the label must be picked by ID. It is kept as offered, where an add at the
  // same path would yield "Docs".
  offer({{"f1", "Docs & More", "Work/Docs", 5}, {"f2", "Other", "", 1}});
  auto r = join("f1", home.path() + "/Work//Docs/");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->is_null());
  ASSERT_EQ(configured().size(), 1u);
  auto got = configured().at(0);
  EXPECT_EQ(got.id, "f1");
  EXPECT_EQ(got.label, "Docs & More");
  EXPECT_EQ(got.path, home.path() + "/Work/Docs");
  EXPECT_EQ(got.rel, "Work/Docs");
  EXPECT_TRUE(fs::is_directory(home.path() + "/Work/Docs"));
  EXPECT_TRUE(app->engine().HasFolder("f1"));

  // Synced here now, so no longer offered: a second join fails as not offered.
  r = join("f1", home.path() + "/Elsewhere");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::NotFound);
  EXPECT_EQ(r.error().text(), "That folder is not offered by any device right now.");
}

TEST_F(AppJoin, RefusalsChangeNothing) {
  // Offers as another device could announce them; the escaping ones never reach the disk.
  offer({{"f1", "Docs", "", 1},
         {"../x", "Escape", "", 1},
         {"..", "Up", "", 1},
         {".", "Here", "", 1},
         {"a/b", "Nested", "", 1},
         {"a\\b", "Back", "", 1},
         {std::string("n\0x", 3), "Nul", "", 1}});
  ASSERT_TRUE(fs::create_directories(home.path() + "/file-parent"));
  { std::ofstream(home.path() + "/a-file") << "x"; }
  const std::string notOffered = "That folder is not offered by any device right now.";
  struct Case {
    std::string id;
    std::string path;
    Code code;
    std::string want;
  };
  // The NotFound rows use a path that would do, so the ID alone causes the refusal; the Invalid
  // rows use the offered "f1", so the path does. The ID is judged before the path. The length 3
  // keeps the zero byte and the "x" in the string.
  const Case cases[] = {
      {"unknown", home.path() + "/New", Code::NotFound, notOffered},
      {"", home.path() + "/New", Code::NotFound, notOffered},
      {"../x", home.path() + "/New", Code::NotFound, notOffered},
      {"..", home.path() + "/New", Code::NotFound, notOffered},
      {".", home.path() + "/New", Code::NotFound, notOffered},
      {"a/b", home.path() + "/New", Code::NotFound, notOffered},
      {"a\\b", home.path() + "/New", Code::NotFound, notOffered},
      {std::string("n\0x", 3), home.path() + "/New", Code::NotFound, notOffered},
      {"f1", "", Code::Invalid, "No folder was chosen."},
      {"f1", "Docs", Code::Invalid, "The folder must be a full path."},
      {"f1", home.path(), Code::Invalid,
       "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or "
       "Documents."},
      {"f1", data.path() + "/inner", Code::Invalid,
       "That folder holds Quillmere data and cannot be synced."},
      {"f1", home.path() + "/a-file", Code::Invalid, "That is a file, not a folder."},
  };
  for (const auto& c : cases) {
    auto r = join(c.id, c.path);
    ASSERT_FALSE(r.has_value()) << c.id << " at " << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.id << " at " << c.path;
    EXPECT_EQ(r.error().text(), c.want) << c.id << " at " << c.path;
  }
  EXPECT_TRUE(configured().empty());
  EXPECT_FALSE(fs::exists(home.path() + "/New"));
  // Where "../x" would land if it were used as a file name under index/.
  EXPECT_FALSE(fs::exists(data.path() + "/x"));
  EXPECT_FALSE(fs::exists(data.path() + "/inner"));

  // A clash with a folder synced here is the engine's refusal, as for "add_folder".
  ASSERT_TRUE(app->AddFolder(home.path() + "/Mine").has_value());
  auto r = join("f1", home.path() + "/mine/sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r,
              FailsWith(Code::Invalid, "That folder is inside \"Mine\", which is already synced."));
  EXPECT_EQ(configured().size(), 1u);
}

TEST_F(AppFolders, RemoveIsNullForAnyID) {
  ASSERT_TRUE(app->AddFolder(home.path() + "/Docs").has_value());
  std::string id = configured().at(0).id;
  // The real ID comes twice: the first call removes the folder and the second finds nothing, yet
  // both return null.
  for (const std::string& x : {std::string("unknown"), std::string(""), id, id}) {
    auto r = call(*app, "remove_folder", {{"id", x}});
    ASSERT_TRUE(r.has_value()) << x;
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_TRUE(configured().empty());
  EXPECT_FALSE(app->engine().HasFolder(id));
  // Removing a folder only ends its syncing; the directory stays on disk.
  EXPECT_TRUE(fs::is_directory(home.path() + "/Docs"));
}

}  // namespace
}  // namespace qmr
