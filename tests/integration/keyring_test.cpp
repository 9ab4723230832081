// The device key in the desktop's keyring, as the app sees it: libqmrcore.so through
// include/qmr.h, with gnome-keyring-daemon on a private session bus.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nettle/base64.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "qmr.h"
#include "tests/support/scoped_env.h"
#include "tests/support/secret_service_rig.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kQuiet[] = R"({"no_listen":true})";
// Compared as whole text with what qmr_call returns, so the key order and the spacing of the reply
// count too.
constexpr char kNotStarted[] = R"({"error":"not started","ok":false})";

// Copies a string the core handed out and gives the original back through qmr_free. A null pointer
// becomes "<null>", which is the value the tests expect from a qmr_open that worked.
std::string take(char* p) {
  std::string s = p ? p : "<null>";
  qmr_free(p);
  return s;
}

// A file that cannot be opened reads as an empty string, so a missing key file shows up as a
// failed prefix check in the tests.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// An error reply has no "result", so at() throws and the running test fails there.
std::string nonce() {
  auto reply = json::parse(take(qmr_call("apple_nonce", nullptr)));
  return reply.at("result").at("nonce").get<std::string>();
}

// The nonce a device with this 32-byte seed answers: base64url(SHA-256(public key)), unpadded.
std::string nonceOfSeed(const std::string& seed) {
  // A seed of the wrong length gives a text no nonce can equal, and the key derivation below,
  // which reads 32 bytes, is not reached. An undecodable key file thus shows as "<seed of 0
  // bytes>".
  if (seed.size() != 32) return "<seed of " + std::to_string(seed.size()) + " bytes>";
  uint8_t pub[ED25519_KEY_SIZE];
  ed25519_sha512_public_key(pub, reinterpret_cast<const uint8_t*>(seed.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_ctx sha;
  sha256_init(&sha);
  sha256_update(&sha, sizeof pub, pub);
  sha256_digest(&sha, sizeof digest, digest);
  char out[BASE64_ENCODE_LENGTH(SHA256_DIGEST_SIZE) + BASE64_ENCODE_FINAL_LENGTH];
  base64_encode_ctx enc;
  base64url_encode_init(&enc);
  size_t n = base64_encode_update(&enc, out, sizeof digest, digest);
  // The update writes 42 characters for the 32 digest bytes and holds back 4 bits; the final call
  // adds the last character and one '=', 44 in all, 43 once trimmed.
  n += base64_encode_final(&enc, out + n);
  std::string text(out, n);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string base64(const std::string& bytes, bool url) {
  std::string out(BASE64_ENCODE_LENGTH(bytes.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
  base64_encode_ctx enc;
  url ? base64url_encode_init(&enc) : base64_encode_init(&enc);
  size_t n = base64_encode_update(&enc, out.data(), bytes.size(),
                                  reinterpret_cast<const uint8_t*>(bytes.data()));
  n += base64_encode_final(&enc, out.data() + n);
  out.resize(n);
  if (url) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// No qmrbox.log under `root` holds a seed in any form a line of text could show it.
void expectNoSeedInLogs(const std::string& root, const std::vector<std::string>& seeds) {
  std::string logs;
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() != "qmrbox.log") continue;
    files++;
    logs += readAll(e.path());
  }
  // Without at least one log found, the searches below would pass while proving nothing.
  EXPECT_GT(files, 0);
  for (const auto& seed : seeds) {
    // An empty seed would be "found" at position 0 of any log, so the length is checked before
    // searching.
    ASSERT_EQ(seed.size(), 32u);
    std::string hex;
    for (unsigned char c : seed) hex += fmt::format("{:02x}", c);
    for (const auto& form : {seed, hex, base64(seed, false), base64(seed, true)}) {
      EXPECT_EQ(logs.find(form), std::string::npos) << form;
    }
  }
}

// The seed of a "plain1:" key file.
std::string plainSeed(const std::string& content) {
  std::string text = content.substr(7);
  uint8_t seed[64];
  size_t len = sizeof seed;
  base64_decode_ctx dec;
  base64_decode_init(&dec);
  if (base64_decode_update(&dec, &len, seed, text.size(), text.data()) != 1) return "";
  // Fails when the text stops in the middle of a group or lacks its padding, so a cut-off key file
  // gives "" rather than a shorter seed.
  if (base64_decode_final(&dec) != 1) return "";
  return std::string(reinterpret_cast<char*>(seed), len);
}

// The core's log lines about the key store.
std::vector<std::string> keychainLines(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir + "/qmrbox.log");
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("keychain");
    // Drops the front of the line through the first space at or after index 11; an earlier space
    // falls inside the dropped part. If there is no such space, npos + 1 wraps to 0 and the whole
    // line is kept.
    if (at != std::string::npos) out.push_back(line.substr(line.find(' ', 11) + 1));
  }
  return out;
}

// A first open that keeps the key in a file; the core answers with that key's nonce.
void expectPlainFirstOpen(const std::string& dir, const std::vector<std::string>& log) {
  ASSERT_EQ(take(qmr_open(dir.c_str(), kQuiet)), "<null>");
  std::string got = nonce();
  qmr_close();
  std::string content = readAll(dir + "/device.key");
  ASSERT_TRUE(content.starts_with("plain1:")) << content;
  // 7 characters of "plain1:" and 44 of padded base64 for 32 bytes, so not even a trailing newline
  // fits.
  EXPECT_EQ(content.size(), 51u);
  // Ties the file to the running core: the seed on disk must give the nonce the core answered
  // while open.
  EXPECT_EQ(got, nonceOfSeed(plainSeed(content)));
  EXPECT_EQ(keychainLines(dir), log);
}

// An open of a key kept in the keyring that the keyring cannot answer: nothing changes.
void expectRefusedOpen(const std::string& dir, int32_t status) {
  std::string content = readAll(dir + "/device.key");
  auto names = listDir(dir);
  // The ")" after "OSStatus " only ends the raw string; the message's own parenthesis comes from
  // the last piece. For -71001 the text ends in (OSStatus -71001)"}.
  EXPECT_EQ(take(qmr_open(dir.c_str(), kQuiet)),
            R"({"error":"the device key could not be read: keychain item not readable (OSStatus )" +
                std::to_string(status) + ")\"}");
  // A refused open leaves no core running, so the next open needs no qmr_close first.
  EXPECT_EQ(take(qmr_call("apple_nonce", nullptr)), kNotStarted);
  EXPECT_EQ(readAll(dir + "/device.key"), content);
  // Catches a new key or a leftover written beside device.key, which comparing that file alone
  // would miss.
  EXPECT_EQ(listDir(dir), names);
}

// The steps build on each other: `kept` and `account` come from the first keyring and are used
// again after it, and the second keyring is filled, locked and then ended, in that order.
TEST(Keyring, TheCoreKeepsItsKeyInTheDesktopKeyringWhenThereIsOne) {
  SecretServiceRig rig;
  if (!rig.missing().empty()) GTEST_SKIP() << rig.missing();
  ASSERT_EQ(rig.failure(), "");
  TempDir tmp;
  std::vector<std::string> seeds;  // every seed the core made, for the check of its logs

  {
    SCOPED_TRACE("no session bus: the key goes into the file, silently");
    // XDG_RUNTIME_DIR goes too, because D-Bus clients fall back to the socket "bus" in that
    // directory when no address is set.
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
    expectPlainFirstOpen(tmp.file("no-bus"), {});
    seeds.push_back(plainSeed(readAll(tmp.file("no-bus") + "/device.key")));
  }

  std::string kept = tmp.file("kept");
  std::string account;
  {
    SCOPED_TRACE("a keyring: the file names the item, the item holds the seed");
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", rig.busAddress()}});
    ASSERT_EQ(take(qmr_open(kept.c_str(), kQuiet)), "<null>") << rig.keyringLog();
    std::string first = nonce();
    qmr_close();
    std::string content = readAll(kept + "/device.key");
    ASSERT_TRUE(content.starts_with("keychain1:device-")) << content;
    // 10 characters of "keychain1:" and 31 of item name: "device-" and 24 more.
    EXPECT_EQ(content.size(), 41u);
    account = content.substr(10);
    auto seed = rig.lookup(account);
    ASSERT_TRUE(seed);
    EXPECT_EQ(first, nonceOfSeed(*seed));
    seeds.push_back(*seed);
    EXPECT_EQ(keychainLines(kept), std::vector<std::string>{});

    // The second open must fetch the stored seed: a newly made key would change the nonce.
    ASSERT_EQ(take(qmr_open(kept.c_str(), kQuiet)), "<null>");
    EXPECT_EQ(nonce(), first);
    qmr_close();
    EXPECT_EQ(readAll(kept + "/device.key"), content);
  }

  {
    SCOPED_TRACE("the same key file without a session bus: refused, nothing replaced");
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
    expectRefusedOpen(kept, -71001);
  }

  // A second keyring, so that locking and ending it leaves the item in `rig` readable for the last
  // step.
  SecretServiceRig locked;
  ASSERT_EQ(locked.failure(), "");
  std::string lockedKept = tmp.file("locked-kept");
  {
    SCOPED_TRACE("a locked keyring: a new key goes into the file, with a log line");
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", locked.busAddress()}});
    ASSERT_EQ(take(qmr_open(lockedKept.c_str(), kQuiet)), "<null>") << locked.keyringLog();
    qmr_close();
    // The key has to be in the keyring before it is locked, or the refusals below would have
    // nothing to refuse.
    ASSERT_TRUE(readAll(lockedKept + "/device.key").starts_with("keychain1:"));
    ASSERT_TRUE(locked.lockDefault());
    // A directory without a key file may fall back to a file even here; one whose file names a
    // keyring item may not.
    expectPlainFirstOpen(
        tmp.file("locked-new"),
        {"keychain: SecItemAdd failed (OSStatus -71003); keeping the device key in a file"});
    seeds.push_back(plainSeed(readAll(tmp.file("locked-new") + "/device.key")));
  }
  {
    SCOPED_TRACE("a locked keyring: a key kept in it is refused");
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", locked.busAddress()}});
    expectRefusedOpen(lockedKept, -71003);
  }
  {
    SCOPED_TRACE("the keyring left the bus: refused");
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", locked.busAddress()}});
    // Comes after the locked case, which needs the daemon still answering. The status is now the
    // one seen without any bus.
    locked.endKeyring();
    expectRefusedOpen(lockedKept, -71001);
  }
  {
    SCOPED_TRACE("the item was deleted: refused, and no new key is made");
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", rig.busAddress()}});
    ASSERT_TRUE(rig.clear(account));
    expectRefusedOpen(kept, -25300);
    // The refused open stored no replacement item in the keyring either.
    EXPECT_EQ(rig.search(), "");
  }
  // Runs last, so the logs of the refused opens are searched as well.
  expectNoSeedInLogs(tmp.path(), seeds);
}

}  // namespace
}  // namespace qmr
