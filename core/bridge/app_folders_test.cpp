#include <gtest/gtest.h>

#include <filesystem>

#include "core/bridge/app.h"
#include "core/bridge/dispatcher.h"
#include "tests/support/fake_clock.h"
#include "tests/support/home_env.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

class AppFolders : public testing::Test {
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
    if (!app) return;
    // The engine's tasks run on the fake clock: they must end before it goes.
    auto tasks = app->engine().tasks();
    app->Stop();
    app.reset();
    EXPECT_TRUE(tasks->waitIdle(std::chrono::seconds(20)));
  }
  std::vector<Folder> configured() {
    return app->engine().withConfig([](Config& c) { return c.folders; });
  }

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
  const Case cases[] = {
      {home.path() + "/Work//Notes/", home.path() + "/Work/Notes", "Notes", "Work/Notes"},
      {home.path() + "/./Music/../Photos", home.path() + "/Photos", "Photos", "Photos"},
      {data.path() + "-outside/a:b?", data.path() + "-outside/a:b?", "a_b_", ""},
  };
  for (const auto& c : cases) {
    auto r = call(*app, "add_folder", {{"path", c.given}});
    ASSERT_TRUE(r.has_value()) << c.given << ": " << r.error().text();
    EXPECT_TRUE(r->is_null());
    auto got = configured().back();
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.label, c.label);
    EXPECT_EQ(got.rel, c.rel);
    EXPECT_EQ(got.id.size(), 16u);
    EXPECT_EQ(got.id.find_first_not_of("0123456789abcdef"), std::string::npos) << got.id;
    EXPECT_TRUE(fs::is_directory(c.path));
    EXPECT_TRUE(app->engine().HasFolder(got.id));
  }
  fs::remove_all(data.path() + "-outside");
}

TEST_F(AppFolders, AddFailsWithTheCheckText) {
  ASSERT_TRUE(app->AddFolder(home.path() + "/Docs").has_value());
  struct Case {
    std::string path;
    std::string want;
  };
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
  EXPECT_FALSE(fs::exists(home.path() + "/Docs/inner"));
}

TEST_F(AppFolders, RemoveIsNullForAnyID) {
  ASSERT_TRUE(app->AddFolder(home.path() + "/Docs").has_value());
  std::string id = configured().at(0).id;
  for (const std::string& x : {std::string("unknown"), std::string(""), id, id}) {
    auto r = call(*app, "remove_folder", {{"id", x}});
    ASSERT_TRUE(r.has_value()) << x;
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_TRUE(configured().empty());
  EXPECT_FALSE(app->engine().HasFolder(id));
  EXPECT_TRUE(fs::is_directory(home.path() + "/Docs"));
}

}  // namespace
}  // namespace qmr
