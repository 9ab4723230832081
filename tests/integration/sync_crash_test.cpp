// A device killed (SIGKILL) at each point of receiving a file that replaces its own version,
// then started again on the same data directory: the target is always the whole old or the
// whole new file, at most a temporary file is left, the restart removes it, and both devices
// end up with the new version. Alpha runs in this process; Bravo is qmr-sync-peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "core/base/fd.h"
#include "core/base/state_file.h"
#include "core/base/tcp_conn.h"
#include "core/sync/confined_fs.h"
#include "core/sync/index_file.h"
#include "tests/integration/sync_device.h"
#include "tests/support/hang_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

extern char** environ;

namespace qmr {
namespace {

using namespace std::chrono_literals;
using synctest::SyncDevice;

constexpr int64_t kSecond = 1'000'000'000;
constexpr uint8_t kAlphaSeed = 61, kBravoSeed = 62;

bool setMTime(const std::string& path, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ns / kSecond;
  ts[0].tv_nsec = ns % kSecond;
  ts[1] = ts[0];
  return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

// The peer program, started with its standard input on a pipe the test holds.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    Fd readEnd(fds[0]);
    input = Fd(fds[1]);
    std::vector<std::string> all{QMR_SYNC_PEER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
    if (posix_spawn(&pid, QMR_SYNC_PEER, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PeerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)wait();
    }
  }
  bool started() const { return pid > 0; }
  // Ends its input: it stops cleanly.
  void finish() { input.reset(); }
  // Waits for its end; the raw wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
  pid_t id() const { return pid; }

 private:
  pid_t pid = -1;
  Fd input;
};

class SyncCrash : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(A.folderPath));
    ASSERT_TRUE(makeDirs(bFolder));
    old = realClock().wallNanos() - 1000 * kSecond;
    oldText = std::string(1 << 20, 'o');
    newText = std::string(4 << 20, 'n');
    for (size_t i = 0; i < newText.size(); i += 4096) newText[i] = static_cast<char>('a' + i % 23);
    // Bravo's own version, older; Alpha's newer one replaces it.
    ASSERT_TRUE(writeFile(bFolder + "/big.bin", oldText));
    ASSERT_TRUE(setMTime(bFolder + "/big.bin", old));
    ASSERT_TRUE(writeFile(A.folderPath + "/big.bin", newText));
    ASSERT_TRUE(setMTime(A.folderPath + "/big.bin", old + 10 * kSecond));

    ASSERT_TRUE(A.start());
    A.eng->SetDevices({A.device(), synctest::SyncDevice(kBravoSeed, "Bravo", "", "").device()});
    auto l = TcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text();
    listener = std::move(*l);
    accepting = std::thread([this] {
      for (;;) {
        auto c = listener->accept();
        if (!c) return;
        (void)A.linkOver(*c, false, "");
      }
    });
  }
  void TearDown() override {
    if (listener) listener->close();
    if (accepting.joinable()) accepting.join();
    A.stop();
  }
  std::vector<std::string> peerArgs() {
    return {bData, bFolder, std::to_string(kBravoSeed), std::to_string(kAlphaSeed),
            std::to_string(listener->port())};
  }
  std::vector<std::string> temps() {
    std::vector<std::string> out;
    for (const auto& n : listDir(bFolder)) {
      if (n.starts_with(kTempPrefix)) out.push_back(n);
    }
    return out;
  }

  TempDir tmp;
  SyncDevice A{kAlphaSeed, "Alpha", tmp.file("a-data"), tmp.file("a-folder")};
  const std::string bData = tmp.file("b-data");
  const std::string bFolder = tmp.file("b-folder");
  int64_t old = 0;
  std::string oldText, newText;
  std::unique_ptr<TcpListener> listener;
  std::thread accepting;
};

TEST_P(SyncCrash, KilledAndRestarted) {
  const std::string point = GetParam();
  {
    auto args = peerArgs();
    args.push_back(point);
    args.push_back("big.bin");
    PeerProcess peer(args);
    ASSERT_TRUE(peer.started());
    HangGuard guard([&] { ::kill(peer.id(), SIGTERM); }, 120s);
    int status = peer.wait();
    ASSERT_FALSE(guard.fired()) << "the kill point was never reached";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  // Whole old or whole new, and at most the temporary file beside it.
  std::string target = readFile(bFolder + "/big.bin");
  const bool renamed = point == std::string("renamed");
  EXPECT_TRUE(target == (renamed ? newText : oldText))
      << "target holds " << target.size() << " bytes";
  auto left = temps();
  EXPECT_EQ(left.size(), renamed ? 0u : 1u);
  std::vector<std::string> want{"big.bin"};
  want.insert(want.end(), left.begin(), left.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(bFolder), want);

  // Started again on the same data: the leftover goes and both converge on the new version.
  {
    PeerProcess peer(peerArgs());
    ASSERT_TRUE(peer.started());
    HangGuard guard([&] { ::kill(peer.id(), SIGTERM); }, 120s);
    EXPECT_TRUE(eventually(
        [&] {
          return temps().empty() && readFile(bFolder + "/big.bin") == newText &&
                 A.eng->Status("f1") == "Up to date";
        },
        60s));
    peer.finish();
    int status = peer.wait();
    ASSERT_FALSE(guard.fired());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(listDir(bFolder), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(readFile(A.folderPath + "/big.bin"), newText);
  EXPECT_EQ(listDir(A.dataDir + "/trash"), std::vector<std::string>{});
  // Bravo's index knows the new version, and its own old one is in its trash.
  auto saved = readRegularFile(bData + "/index/f1.json");
  ASSERT_TRUE(saved);
  auto idx = decodeIndexFile(*saved);
  ASSERT_TRUE(idx);
  const Entry& e = idx->files.at("big.bin");
  EXPECT_FALSE(e.Deleted);
  EXPECT_EQ(e.Size, static_cast<int64_t>(newText.size()));
  EXPECT_EQ(e.MTime, old + 10 * kSecond);
  auto kept = listDir(bData + "/trash/f1");
  ASSERT_FALSE(kept.empty());
  for (const auto& n : kept) EXPECT_EQ(readFile(bData + "/trash/f1/" + n), oldText) << n;
}

INSTANTIATE_TEST_SUITE_P(Points, SyncCrash,
                         ::testing::Values("body", "received", "flushed", "kept", "renamed"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qmr
