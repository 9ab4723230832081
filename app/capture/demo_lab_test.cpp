// The demo recorder against a real setting: qmr-lan-demo builds its network lab, two devices
// sign in to the demo account (one also setting its password) and share a folder, and the app
// then runs headless on a third device with "--record", signs in by password, adds a folder,
// joins the offered one, deletes a file on the other device, restores it, renames itself and
// deletes the account. One recording run, on a small screen at scale 1, to keep its cost down.
// Needs root (network namespaces) and iproute2; exits 77 (skipped) without them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command to its end with its standard output and error together.
Ran run(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The value of "key=" among ffprobe's "key=value" lines; empty when absent.
std::string fact(const std::string& facts, const std::string& key) {
  for (const auto& l : lines(facts)) {
    if (l.starts_with(key + "=")) return l.substr(key.size() + 1);
  }
  return "";
}

TEST(DemoRecorderLab, PlaysTheWholeScriptAndLeavesAPlayableMovie) {
  TempDir dir;
  // The app runs as the user who started the lab program, who must be able to write here.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string movie = dir.file("demo.mov");
  // No display: the app runs headless even on a developer's desktop.
  Ran demo = run("env -u DISPLAY -u WAYLAND_DISPLAY " QMR_LAN_DEMO " --app " QMR_APP " --record " +
                 movie + " --screen 1280x800@1");
  ASSERT_EQ(demo.status, 0) << demo.out;

  // The recorder's own lines, as the lab program repeats them.
  std::vector<std::string> rec;
  for (const auto& l : lines(demo.out)) {
    auto at = l.find("app| record: ");
    if (at != std::string::npos) rec.push_back(l.substr(at + 13));
  }
  ASSERT_GE(rec.size(), 3u) << demo.out;
  EXPECT_EQ(rec.front(), "screen: desk 1280x800 at 1.0x") << demo.out;
  EXPECT_EQ(rec.back(), "done") << demo.out;
  EXPECT_EQ(rec[rec.size() - 2], "wrote " + movie) << demo.out;
  for (const auto& l : rec) {
    for (const char* miss :
         {"not found:", "no field:", "no editor:", "could not press:", "error:", "no open panel"}) {
      EXPECT_FALSE(l.starts_with(miss)) << l << "\n" << demo.out;
    }
  }
  for (const char* seen : {"selected Computers", "deleted on the other device: notes.txt",
                           "selected Recovered Files", "selected Account"}) {
    EXPECT_NE(std::find(rec.begin(), rec.end(), seen), rec.end()) << seen << "\n" << demo.out;
  }
  // What the script did shows on the other devices.
  EXPECT_NE(demo.out.find("notes.txt is back on Beta"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("the account is gone"), std::string::npos) << demo.out;

  Ran probe =
      run("ffprobe -v error -select_streams v:0 -show_entries "
          "stream=codec_name,width,height,r_frame_rate:format=format_name,duration "
          "-of default=nw=1 " +
          movie);
  ASSERT_EQ(probe.status, 0) << probe.out;
  EXPECT_EQ(fact(probe.out, "codec_name"), "h264") << probe.out;
  EXPECT_TRUE(fact(probe.out, "format_name").starts_with("mov,")) << probe.out;
  int w = std::atoi(fact(probe.out, "width").c_str());
  int h = std::atoi(fact(probe.out, "height").c_str());
  EXPECT_EQ(w, 1280) << probe.out;
  EXPECT_EQ(h, 800) << probe.out;
  EXPECT_EQ(w % 2, 0);
  EXPECT_EQ(h % 2, 0);
  int num = 0, den = 0;
  ASSERT_EQ(std::sscanf(fact(probe.out, "r_frame_rate").c_str(), "%d/%d", &num, &den), 2)
      << probe.out;
  ASSERT_GT(den, 0);
  EXPECT_LE(double(num) / den, 30.0) << probe.out;
  EXPECT_GT(std::atof(fact(probe.out, "duration").c_str()), 30.0) << probe.out;

  Ran decode = run("ffmpeg -nostdin -v error -i " + movie + " -f null -");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.out, "");
}

}  // namespace
}  // namespace qmr

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (::geteuid() != 0) {
    std::printf("demo_lab_test: needs root to create network namespaces; skipped\n");
    return 77;
  }
  if (std::system("ip -V >/dev/null 2>&1") != 0) {
    std::printf("demo_lab_test: needs iproute2's ip command; skipped\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}
