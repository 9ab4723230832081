#include "app/model/login_item.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

namespace fs = std::filesystem;

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    // A program whose path holds every character the Exec rules escape.
    fs::create_directories(dir.file("bin/a b%c\"d\\e$f"));
    program = dir.file("bin/a b%c\"d\\e$f/quillmere");
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    place = {QString::fromStdString(dir.file("config/autostart")), QString::fromStdString(program)};
  }
  std::string entry() const { return dir.file("config/autostart/quillmere.desktop"); }

  TempDir dir;
  std::string program;
  LoginItem::Place place;
};

TEST_F(Login, RoundTripOfAnAwkwardPath) {
  EXPECT_FALSE(LoginItem::isEnabled(place));
  ASSERT_TRUE(LoginItem::set(true, place));
  EXPECT_TRUE(LoginItem::isEnabled(place));
  EXPECT_FALSE(LoginItem::needsApproval(place));
  EXPECT_FALSE(fs::exists(entry() + ".tmp"));
  std::ifstream in(entry());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(R"(Exec=")"), std::string::npos) << text;
  EXPECT_EQ(LoginItem::programOf(LoginItem::execValue(place.program)), place.program);
  EXPECT_EQ(LoginItem::execValue("/a b%c\"d\\e$f"), R"("/a b%%c\\"d\\\\e\\$f")");
  ASSERT_TRUE(LoginItem::set(false, place));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(LoginItem::isEnabled(place));
  EXPECT_TRUE(LoginItem::set(false, place));  // already off
}

TEST_F(Login, DisabledEntriesAndAVanishedProgram) {
  // The user (or a settings tool) turns the entry off in place.
  for (auto [from, to] :
       {std::pair{"Type=Application", "Type=Application\nHidden=true"},
        std::pair{"X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"}}) {
    ASSERT_TRUE(LoginItem::set(true, place));
    std::ifstream in(entry());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text.replace(text.find(from), std::strlen(from), to);
    std::ofstream(entry(), std::ios::trunc) << text;
    EXPECT_FALSE(LoginItem::isEnabled(place)) << to;
  }
  ASSERT_TRUE(LoginItem::set(true, place));
  fs::remove(program);
  EXPECT_FALSE(LoginItem::isEnabled(place));
}

// A line break in the program's path would end the Exec line and begin another of the path's
// choosing ("Exec=\"/x\nHidden=true"): such a path is refused before anything is written,
// and an entry already there stays as it was.
TEST_F(Login, APathWithALineBreakIsRefusedAndNothingIsWritten) {
  for (const char* cut : {"\n", "\r", "\r\n", "\t", "\x7f"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(cut)));
    LoginItem::Place broken = place;
    broken.program = QString::fromStdString(dir.file(std::string("bin/x") + cut + "Hidden=true"));
    auto r = LoginItem::set(true, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), LoginItem::kControlInPath);
    EXPECT_FALSE(fs::exists(dir.file("config")));
  }
  ASSERT_TRUE(LoginItem::set(true, place));
  std::ifstream in(entry());
  std::string before((std::istreambuf_iterator<char>(in)), {});
  LoginItem::Place broken = place;
  broken.program += "\nHidden=true";
  EXPECT_FALSE(LoginItem::set(true, broken));
  std::ifstream again(entry());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
  EXPECT_FALSE(fs::exists(entry() + ".tmp"));
  EXPECT_TRUE(LoginItem::isEnabled(place));
}

// The entry as the desktop's own checker reads it (desktop-file-utils; scripts/setup installs
// it), with the awkward path's quoting.
TEST_F(Login, TheEntryPassesDesktopFileValidate) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "desktop-file-validate is not installed (package desktop-file-utils)";
  }
  ASSERT_TRUE(LoginItem::set(true, place));
  std::string out = dir.file("validate.out");
  int status = std::system(("desktop-file-validate '" + entry() + "' >'" + out + "' 2>&1").c_str());
  std::ifstream in(out);
  std::string said((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
}

TEST_F(Login, UnwritableFolderLeavesNoEntry) {
  std::ofstream(dir.file("config")) << "a file where the folder should be";
  auto r = LoginItem::set(true, place);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
  EXPECT_FALSE(LoginItem::isEnabled(place));
}

}  // namespace
}  // namespace qmr::app
