// The core as the app sees it: libqmrcore.so through include/qmr.h.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nettle/base64.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "qmr.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace qmr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kQuiet[] = R"({"no_listen":true})";
// Compared as text, so key order and spacing count too.
constexpr char kNotStarted[] = R"({"error":"not started","ok":false})";

// Copies a string the library returned and hands the original back through qmr_free. A null
// pointer becomes "<null>", which no JSON reply can equal; it is what a successful qmr_open gives.
std::string take(char* p) {
  std::string s = p ? p : "<null>";
  qmr_free(p);
  return s;
}

// A file that cannot be opened reads as "", so a missing file and an empty one look the same to
// the caller.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The temporary stream closes at the end of the statement, so the data is in the file before the
// next call opens it.
void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The mode of the entry itself, as lstat does not follow a link. A missing file gives 0, which
// matches no mode expected here, and the mask keeps the setuid, setgid and sticky bits so that a
// stray one fails the comparison.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Needs an open core: the "not started" reply has no "result", so at() would throw and fail the
// test.
std::string nonce() {
  auto reply = json::parse(take(qmr_call("apple_nonce", nullptr)));
  return reply.at("result").at("nonce").get<std::string>();
}

// The defined symbols of the library's dynamic symbol table, read from the ELF file.
std::set<std::string> exportedSymbols(const std::string& path) {
  std::string elf = readAll(path);
  std::set<std::string> names;
  if (elf.size() < sizeof(Elf64_Ehdr)) return names;
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
  // The 64-bit structures fit only a file of this class; for anything else the empty set makes the
  // comparison fail.
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) {
    return names;
  }
  auto* sections = reinterpret_cast<const Elf64_Shdr*>(elf.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; i++) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // A symbol table's sh_link is the index of the section that holds its names, and st_name is an
    // offset into that section.
    const Elf64_Shdr& strtab = sections[sections[i].sh_link];
    auto* syms = reinterpret_cast<const Elf64_Sym*>(elf.data() + sections[i].sh_offset);
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; k++) {
      // Undefined entries are what the library imports from others, not what it offers.
      if (syms[k].st_shndx == SHN_UNDEF) continue;
      int bind = ELF64_ST_BIND(syms[k].st_info);
      // Weak symbols pass along with global ones, so an inline function that leaks out of the
      // library shows up as well.
      if (bind == STB_LOCAL) continue;
      names.insert(elf.data() + strtab.sh_offset + syms[k].st_name);
    }
  }
  return names;
}

// What qmr-drive printed and how it ended.
struct DriveRun {
  std::string out;
  // Stays -1 when the program could not be started or was ended by a signal.
  int status = -1;
};

// Runs qmr-drive to its end with empty input and collects its standard output; standard error
// stays the test's own.
DriveRun runDrive(const std::vector<std::string>& args) {
  DriveRun run;
  int pipeFds[2];
  // Close-on-exec keeps both pipe descriptors out of the child, while the duplicate made at
  // descriptor 1 survives the exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv = {QMR_DRIVE};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into argv's strings, so argv must stay unchanged until the spawn.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  int err = posix_spawn(&pid, QMR_DRIVE, &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The parent's write end is closed by now, so read reports the end once the child's copy is
  // gone. Reading comes before waitpid because a child that fills the pipe would block and never
  // exit.
  if (err == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) run.out.append(buf, size_t(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipeFds[0]);
  return run;
}

// Comparing whole sets catches a symbol exported by accident as well as a missing function.
TEST(CoreLibrary, ExportsExactlyTheFiveFunctions) {
  std::set<std::string> want = {"qmr_open", "qmr_call", "qmr_wait", "qmr_free", "qmr_close"};
  EXPECT_EQ(exportedSymbols(QMR_CORE_LIBRARY), want);
}

TEST(CoreLibrary, FreshDirectory) {
  TempDir tmp;
  ::umask(022);
  // None of the three levels exists yet, so the open has to create the parents too. The umask set
  // above makes the expected directory mode definite, whatever the test was started with.
  std::string dir = tmp.file("a/b/data");
  ASSERT_EQ(take(qmr_open(dir.c_str(), kQuiet)), "<null>");
  EXPECT_EQ(modeOf(tmp.file("a")), 0755u);
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(modeOf(dir + "/device.key"), 0600u);
  EXPECT_EQ(modeOf(dir + "/config.json"), 0600u);
  EXPECT_EQ(modeOf(dir + "/qmrbox.log"), 0600u);
  EXPECT_EQ(modeOf(dir + "/qmrbox.lock"), 0600u);
  for (const auto& name : listDir(dir)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  std::string log = readAll(dir + "/qmrbox.log");
  // The inner replace puts a backslash before each regex metacharacter of the path ($& stands for
  // the match), so a dot in the directory's name matches a dot and nothing else.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} Quillmere core started \()" +
                  std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                  R"(\)\n)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  auto cfg = json::parse(readAll(dir + "/config.json"));
  EXPECT_EQ(cfg.at("device_id").get<std::string>().size(), 16u);
  qmr_close();
}

// Works the nonce out again from the key file, independently of the core: the file holds a base64
// seed, the seed gives the Ed25519 public key, and the nonce is the SHA-256 of that key in
// unpadded base64url.
TEST(CoreLibrary, AppleNonceMatchesTheDeviceKey) {
  TempDir tmp;
  ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  std::string got = nonce();
  qmr_close();

  std::string key = readAll(tmp.file("device.key"));
  ASSERT_TRUE(key.starts_with("plain1:")) << key;
  // 7 is the length of "plain1:".
  std::string text = key.substr(7);
  uint8_t seed[64];
  size_t seedLen = sizeof seed;
  base64_decode_ctx dec;
  base64_decode_init(&dec);
  ASSERT_EQ(base64_decode_update(&dec, &seedLen, seed, text.size(), text.data()), 1);
  // Fails on text cut short, where bits or padding are still outstanding.
  ASSERT_EQ(base64_decode_final(&dec), 1);
  ASSERT_EQ(seedLen, 32u);
  uint8_t pub[ED25519_KEY_SIZE];
  ed25519_sha512_public_key(pub, seed);
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_ctx sha;
  sha256_init(&sha);
  sha256_update(&sha, sizeof pub, pub);
  sha256_digest(&sha, sizeof digest, digest);
  char out[BASE64_ENCODE_LENGTH(SHA256_DIGEST_SIZE) + BASE64_ENCODE_FINAL_LENGTH];
  base64_encode_ctx enc;
  base64url_encode_init(&enc);
  size_t n = base64_encode_update(&enc, out, sizeof digest, digest);
  n += base64_encode_final(&enc, out + n);
  // 32 bytes encode to 43 characters and one '=', which the nonce leaves out.
  std::string want(out, n);
  while (!want.empty() && want.back() == '=') want.pop_back();
  EXPECT_EQ(got, want);
}

// The second open reports success but must change nothing: its directory is not created, and the
// nonce still comes from the first one's key.
TEST(CoreLibrary, SecondOpenElsewhereIsIgnored) {
  TempDir tmp;
  ASSERT_EQ(take(qmr_open(tmp.file("one").c_str(), kQuiet)), "<null>");
  std::string first = nonce();
  EXPECT_EQ(take(qmr_open(tmp.file("two").c_str(), "{}")), "<null>");
  EXPECT_FALSE(fs::exists(tmp.file("two")));
  EXPECT_EQ(nonce(), first);
  qmr_close();
}

TEST(CoreLibrary, CloseSavesThePeerCache) {
  TempDir tmp;
  ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  EXPECT_FALSE(fs::exists(tmp.file("peers.json")));  // nothing changed while open
  qmr_close();
  std::string text = readAll(tmp.file("peers.json"));
  // Pins the exact form: one space of indentation, and null rather than an empty list when there
  // are no devices.
  EXPECT_EQ(text, "{\n \"devices\": null,\n \"states\": {}\n}");
  EXPECT_TRUE(json::parse(text).at("devices").is_null());
  EXPECT_EQ(modeOf(tmp.file("peers.json")), 0600u);
  EXPECT_FALSE(fs::exists(tmp.file("peers.json.tmp")));
  // The next open reads it back without complaint, and closing writes the same text.
  ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  qmr_close();
  EXPECT_EQ(readAll(tmp.file("peers.json")), text);
}

// The core is one per process, so the first call here gets "not started" only if the tests before
// it closed theirs. The identity lives in the directory, hence the same nonce and device id after
// reopening.
TEST(CoreLibrary, CloseAndReopen) {
  TempDir tmp;
  EXPECT_EQ(take(qmr_call("apple_nonce", nullptr)), kNotStarted);
  ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  std::string first = nonce();
  std::string id = json::parse(readAll(tmp.file("config.json"))).at("device_id");
  qmr_close();
  EXPECT_EQ(take(qmr_call("apple_nonce", nullptr)), kNotStarted);
  EXPECT_EQ(qmr_wait(0), 0);
  ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  EXPECT_EQ(nonce(), first);
  EXPECT_EQ(json::parse(readAll(tmp.file("config.json"))).at("device_id"), id);
  qmr_close();
  // Each open logged its start; nothing is written after the close.
  std::string log = readAll(tmp.file("qmrbox.log"));
  size_t starts = 0;
  for (size_t at = log.find("Quillmere core started"); at != std::string::npos;
       at = log.find("Quillmere core started", at + 1)) {
    starts++;
  }
  EXPECT_EQ(starts, 2u);
}

// A damaged key must stop the open before config.json is written, and the core must neither
// replace the file nor count as started.
TEST(CoreLibrary, DamagedKeyFailsTheOpenAndStaysUntouched) {
  struct Case {
    std::string content;
    std::string error;
  };
  // The first text is wrong only in the capitals of its prefix. The second has 44 good characters,
  // so the newline after them is at index 44, counted from 0. The third decodes well but is too
  // short.
  const Case cases[] = {
      {"PLAIN1:nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=", "unknown key format"},
      {"plain1:nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=\n",
       "illegal base64 data at input byte 44"},
      {"plain1:AAECAwQFBgcICQoLDA0ODw==", "wrong key length (16 bytes)"},
      {"garbage", "unknown key format"},
      {"", "unknown key format"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    writeAll(tmp.file("device.key"), c.content);
    EXPECT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)),
              R"({"error":"the device key could not be read: )" + c.error + R"("})");
    EXPECT_EQ(readAll(tmp.file("device.key")), c.content);
    EXPECT_FALSE(fs::exists(tmp.file("config.json")));
    EXPECT_EQ(take(qmr_call("apple_nonce", nullptr)), kNotStarted);
  }
}

TEST(CoreLibrary, LogRotatesAboveFourMebibytes) {
  struct Case {
    size_t size;
    bool rotated;
  };
  // 4 * 1024 * 1024 = 4194304 bytes is the largest log still appended to; one byte more rotates
  // it.
  const Case cases[] = {{4194304, false}, {4194305, true}};
  for (const auto& c : cases) {
    TempDir tmp;
    writeAll(tmp.file("qmrbox.log"), std::string(c.size, 'x'));
    // An older rotated log is present in both cases: rotation must replace it, and no rotation
    // must leave it alone.
    writeAll(tmp.file("qmrbox.log.old"), "earlier");
    ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
    qmr_close();
    std::string log = readAll(tmp.file("qmrbox.log"));
    std::string old = readAll(tmp.file("qmrbox.log.old"));
    SCOPED_TRACE(c.size);
    if (c.rotated) {
      EXPECT_EQ(old.size(), c.size);
      EXPECT_EQ(log.find(std::string(64, 'x')), std::string::npos);  // a fresh log
      EXPECT_NE(log.find("Quillmere core started"), std::string::npos);
    } else {
      EXPECT_EQ(old, "earlier");
      EXPECT_EQ(log.substr(0, c.size), std::string(c.size, 'x'));  // appended to
      // The search starts behind the old content, so the start line has to come after it.
      EXPECT_NE(log.find("Quillmere core started", c.size), std::string::npos);
    }
  }
}

// Takes a real second process, because another qmr_open in this one is ignored instead of refused.
// The refused process must leave the folder's names and contents as they were.
TEST(CoreLibrary, AnotherProcessIsKeptOut) {
  TempDir tmp;
  ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  auto before = listDir(tmp.path());
  std::map<std::string, std::string> contents;
  for (const auto& name : before) contents[name] = readAll(tmp.file(name));

  // Without ports: a core with the default ones would broadcast on this machine's networks.
  DriveRun other = runDrive({"--data", tmp.path(), "--options", kQuiet, "--show"});
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(other.out, R"({"error":"Another copy of Quillmere+ is using this data folder."})"
                       "\n");
  EXPECT_EQ(listDir(tmp.path()), before);
  for (const auto& [name, data] : contents) EXPECT_EQ(readAll(tmp.file(name)), data) << name;

  qmr_close();
  // The same command now succeeds, which shows that the close released the folder.
  DriveRun after = runDrive({"--data", tmp.path(), "--options", kQuiet, "--show"});
  EXPECT_EQ(after.status, 0) << after.out;
  std::string id = json::parse(readAll(tmp.file("config.json"))).at("device_id");
  EXPECT_TRUE(after.out.starts_with("device " + id + "\n")) << after.out;
}

// Eight threads call into the library while this one closes and reopens it 30 times. Whatever the
// timing, a reply must be one of two complete texts: the right nonce or "not started".
TEST(CoreLibrary, CallsWhileClosingAndReopening) {
  TempDir tmp;
  ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  // Holds for all rounds, since each reopen reads the same key.
  const std::string want = nonce();
  const std::string okReply = R"({"ok":true,"result":{"nonce":")" + want + R"("}})";
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, notStarted{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        // Spreads the waits over the threads: thread 3 waits at i = 5, 13 and so on, while others
        // are calling.
        if ((i + t) % 8 == 0) qmr_wait(0);
        std::string r = take(qmr_call("apple_nonce", nullptr));
        if (r == okReply) {
          ok++;
        } else if (r == kNotStarted) {
          notStarted++;
        } else {
          other++;
        }
      }
    });
  }
  for (int round = 0; round < 30; round++) {
    qmr_close();
    ASSERT_EQ(take(qmr_open(tmp.path().c_str(), kQuiet)), "<null>");
  }
  stop = true;
  for (auto& th : threads) th.join();
  qmr_close();
  EXPECT_EQ(other, 0);
  // How the replies divide depends on timing, so just their sum is checked, as proof that the
  // threads did call.
  EXPECT_GT(ok + notStarted, 0);
}

}  // namespace
}  // namespace qmr
