// The device key in a real Secret Service: gnome-keyring-daemon on a private session bus.
#include "core/account/secret_service_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "core/account/encoding.h"
#include "core/account/identity.h"
#include "core/base/log.h"
#include "tests/support/fails_with.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/secret_service_rig.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;

// The core's open gives up on a store that does not answer (a locked keyring whose unlock
// prompt nobody takes) after ten seconds.
static_assert(SecretServiceStore::Options{}.deadline == std::chrono::seconds(10));

// For the cases where the keyring is certain never to answer: the outcome is the same for any
// deadline, so a short one keeps the test quick.
const SecretServiceStore::Options kNeverAnswers{.deadline = 200ms, .grace = 10s};

#define START_RIG(rig)                                             \
  do {                                                             \
    if (!(rig).missing().empty()) GTEST_SKIP() << (rig).missing(); \
    ASSERT_EQ((rig).failure(), "");                                \
  } while (0)

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeKeyFile(const std::string& dir, const std::string& content) {
  std::ofstream(dir + "/device.key", std::ios::binary | std::ios::trunc) << content;
  ::chmod((dir + "/device.key").c_str(), 0600);
}

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

std::string seedOf(const Identity& id) {
  return std::string(id.priv.begin(), id.priv.begin() + 32);
}

std::string plainFormOf(const Identity& id) {
  return "plain1:" + base64Std(std::span<const uint8_t>(id.priv.data(), 32));
}

bool isAccountName(const std::string& s) {
  return s.size() == 31 && s.starts_with("device-") &&
         s.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
}

// The environment of a process on the rig's bus.
std::vector<std::pair<std::string, std::optional<std::string>>> onBus(const SecretServiceRig& rig) {
  return {{"DBUS_SESSION_BUS_ADDRESS", rig.busAddress()}};
}

// The environment of a process that has no session bus at all.
std::vector<std::pair<std::string, std::optional<std::string>>> noBus() {
  return {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}};
}

TEST(SecretServiceStore, FirstOpenKeepsTheSeedInTheKeyringAndEveryLaterOpenFindsIt) {
  SecretServiceRig rig;
  START_RIG(rig);
  ScopedEnv env(onBus(rig));
  LogCapture log;
  TempDir a, b;

  SecretServiceStore store;
  auto first = LoadIdentity(a.path(), store);
  ASSERT_TRUE(first) << first.error().text() << "\n" << rig.keyringLog();
  std::string content = readAll(a.file("device.key"));
  ASSERT_TRUE(content.starts_with("keychain1:")) << content;
  std::string account = content.substr(10);
  EXPECT_TRUE(isAccountName(account)) << account;
  EXPECT_EQ(content.size(), 41u);

  // What another program sees: one item, our label, exactly our two attributes, the raw seed.
  auto secret = rig.lookup(account);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, seedOf(**first));
  std::string listing = rig.search();
  EXPECT_NE(listing.find("label = Quillmere+ device key\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.account = " + account + "\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.service = app.quillmere.plus.device-key\n"), std::string::npos)
      << listing;
  int attributes = 0;
  for (size_t at = 0; (at = listing.find("attribute.", at)) != std::string::npos; at++) {
    attributes++;
  }
  EXPECT_EQ(attributes, 2) << listing;

  // Later opens, through a new store and through the default one, find the same device.
  auto second = LoadIdentity(a.path(), store);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)->id, (*first)->id);
  EXPECT_EQ((*second)->priv, (*first)->priv);
  auto third = LoadIdentity(a.path(), *makeDefaultKeyStore());
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ((*third)->id, (*first)->id);
  EXPECT_EQ(readAll(a.file("device.key")), content);

  // Another data directory is another device: its own item, its own ID.
  auto other = LoadIdentity(b.path(), store);
  ASSERT_TRUE(other) << other.error().text();
  std::string otherContent = readAll(b.file("device.key"));
  ASSERT_TRUE(otherContent.starts_with("keychain1:")) << otherContent;
  EXPECT_NE(otherContent, content);
  EXPECT_NE((*other)->id, (*first)->id);
  auto otherAgain = LoadIdentity(b.path(), store);
  ASSERT_TRUE(otherAgain);
  EXPECT_EQ((*otherAgain)->id, (*other)->id);

  EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

// A store that answers, even with a refusal, is never waited on until the deadline. One that
// never answers (a paused keyring, an unlock prompt nobody takes) is let go at the deadline:
// the cancellation ends the call at once, long before the grace is out, and so long before
// D-Bus's own 25-second reply timeout could have ended it (an unanswered prompt has none).
// Generous bounds: they tell which mechanism ended the call, not how fast it was.
void expectBounded(std::chrono::steady_clock::duration took, bool neverAnswers) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
  if (neverAnswers) {
    EXPECT_GE(ms, kNeverAnswers.deadline);
    EXPECT_LT(ms, kNeverAnswers.grace);
  } else {
    EXPECT_LT(ms, SecretServiceStore::Options{}.deadline);
  }
}

// How the keyring can be missing or unusable at the first open.
enum class Situation {
  NoBus,              // no session bus configured at all
  BusDisabled,        // DBUS_SESSION_BUS_ADDRESS=disabled:
  NobodyListens,      // an address where no bus listens
  NoSecretService,    // a bus on which nobody serves the Secret Service
  KeyringEnded,       // the keyring left the bus
  ItemDeleted,        // the user deleted the item
  Locked,             // the default collection is locked and no prompter can unlock it
  LockedPromptHangs,  // locked, and the unlock prompt is never answered
  KeyringPaused,      // the keyring takes calls and never answers
};

struct Broken {
  std::unique_ptr<SecretServiceRig> rig;
  std::optional<ScopedEnv> env;
};

// Makes the situation; the test fails (and the rig reports why) when it cannot.
void makeBroken(Situation s, Broken& b, const TempDir& scratch) {
  switch (s) {
    case Situation::NoBus:
      b.env.emplace(noBus());
      return;
    case Situation::BusDisabled:
      b.env.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
      return;
    case Situation::NobodyListens:
      b.env.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + scratch.file("no-bus-here")}});
      return;
    default:
      break;
  }
  b.rig = std::make_unique<SecretServiceRig>(s == Situation::NoSecretService
                                                 ? SecretServiceRig::Store::None
                                                 : SecretServiceRig::Store::Keyring);
  b.env.emplace(onBus(*b.rig));
}

// Breaks a working rig the way `s` says (the bus-level setups need nothing more). `account`
// names the device's item.
bool breakRig(Situation s, SecretServiceRig& rig, const std::string& account = "") {
  switch (s) {
    case Situation::ItemDeleted:
      return rig.clear(account);
    case Situation::KeyringEnded:
      rig.endKeyring();
      return true;
    case Situation::Locked:
      return rig.lockDefault();
    case Situation::LockedPromptHangs:
      return rig.occupyPrompter() && rig.lockDefault();
    case Situation::KeyringPaused:
      rig.pauseKeyring();
      return true;
    default:
      return true;
  }
}

TEST(SecretServiceStore, FirstOpenWithoutAUsableKeyringWritesThePlainForm) {
  const std::string refused =
      "keychain: SecItemAdd failed (OSStatus -71003); keeping the device key in a file";
  struct Case {
    std::string name;
    Situation situation;
    bool neverAnswers;
    std::vector<std::string> log;
  } cases[] = {
      {"no session bus", Situation::NoBus, false, {}},
      {"session bus disabled", Situation::BusDisabled, false, {}},
      {"nobody listens at the bus address", Situation::NobodyListens, false, {}},
      {"no Secret Service on the bus", Situation::NoSecretService, false, {}},
      {"the keyring left the bus", Situation::KeyringEnded, false, {}},
      {"locked, nobody to unlock it", Situation::Locked, false, {refused}},
      {"locked, the prompt never answered", Situation::LockedPromptHangs, true, {}},
      {"the keyring never answers", Situation::KeyringPaused, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Broken b;
    makeBroken(c.situation, b, dir);
    if (b.rig) {
      START_RIG(*b.rig);
      ASSERT_TRUE(breakRig(c.situation, *b.rig)) << b.rig->keyringLog();
    }
    LogCapture log;
    SecretServiceStore store(c.neverAnswers ? kNeverAnswers : SecretServiceStore::Options{});
    auto began = std::chrono::steady_clock::now();
    auto first = LoadIdentity(dir.path(), store);
    expectBounded(std::chrono::steady_clock::now() - began, c.neverAnswers);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(readAll(dir.file("device.key")), plainFormOf(**first));
    EXPECT_EQ(log.messages(), c.log);

    auto again = LoadIdentity(dir.path(), store);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)->id, (*first)->id);
    if (b.rig) b.rig->resumeKeyring();
  }
}

TEST(SecretServiceStore, AKeyTheKeyringCannotHandBackFailsTheOpenAndChangesNothing) {
  struct Case {
    std::string name;
    Situation situation;
    bool neverAnswers;
    int32_t status;
    bool comesBack;  // the same device opens again once the keyring is back
  } cases[] = {
      {"the item was deleted", Situation::ItemDeleted, false, kStatusItemNotFound, false},
      {"no session bus", Situation::NoBus, false, kSecretStoreUnreachable, true},
      {"the keyring left the bus", Situation::KeyringEnded, false, kSecretStoreUnreachable, false},
      {"locked, nobody to unlock it", Situation::Locked, false, kSecretStoreLocked, false},
      {"locked, the prompt never answered", Situation::LockedPromptHangs, true,
       kSecretStoreTimedOut, false},
      {"the keyring never answers", Situation::KeyringPaused, true, kSecretStoreTimedOut, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretServiceRig rig;
    START_RIG(rig);
    TempDir dir;
    std::string id;
    {
      ScopedEnv env(onBus(rig));
      SecretServiceStore store;
      auto first = LoadIdentity(dir.path(), store);
      ASSERT_TRUE(first) << first.error().text() << "\n" << rig.keyringLog();
      id = (*first)->id;
    }
    std::string content = readAll(dir.file("device.key"));
    ASSERT_TRUE(content.starts_with("keychain1:")) << content;
    auto names = listDir(dir.path());

    std::optional<ScopedEnv> env;
    if (c.situation == Situation::NoBus) {
      env.emplace(noBus());
    } else {
      env.emplace(onBus(rig));
      ASSERT_TRUE(breakRig(c.situation, rig, content.substr(10))) << rig.keyringLog();
    }
    LogCapture log;
    SecretServiceStore store(c.neverAnswers ? kNeverAnswers : SecretServiceStore::Options{});
    auto began = std::chrono::steady_clock::now();
    auto got = LoadIdentity(dir.path(), store);
    expectBounded(std::chrono::steady_clock::now() - began, c.neverAnswers);
    ASSERT_FALSE(got) << "opened as " << (*got)->id;
    EXPECT_EQ(got.error().code, Code::Unavailable);
    EXPECT_EQ(got.error().text(),
              "the device key could not be read: keychain item not readable (OSStatus " +
                  std::to_string(c.status) + ")");
    EXPECT_EQ(readAll(dir.file("device.key")), content);
    EXPECT_EQ(listDir(dir.path()), names);
    EXPECT_EQ(log.messages(), std::vector<std::string>{});

    if (c.comesBack) {
      env.reset();
      rig.resumeKeyring();
      ScopedEnv back(onBus(rig));
      SecretServiceStore fresh;
      auto again = LoadIdentity(dir.path(), fresh);
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ((*again)->id, id);
    }
  }
}

TEST(SecretServiceStore, WhateverAnotherProgramLeftInTheItemIsCheckedBeforeUse) {
  SecretServiceRig rig;
  START_RIG(rig);
  ScopedEnv env(onBus(rig));
  std::string seed(32, '\0');
  for (size_t i = 0; i < seed.size(); i++) seed[i] = char(i * 7 + 1);
  struct Case {
    std::string name;
    std::string secret;
    std::string error;  // "" to open
    Code code = Code::Invalid;
  } cases[] = {
      {"32 bytes", seed, ""},
      {"empty", "", "wrong key length (0 bytes)"},
      {"16 bytes", std::string(16, 'x'), "wrong key length (16 bytes)"},
      {"31 bytes", seed.substr(0, 31), "wrong key length (31 bytes)"},
      {"33 bytes", seed + "!", "wrong key length (33 bytes)"},
      {"64 bytes", seed + seed, "wrong key length (64 bytes)"},
      {"65 bytes", seed + seed + "!", "keychain item not readable (OSStatus -50)",
       Code::Unavailable},
      {"4 KiB", std::string(4096, 'k'), "keychain item not readable (OSStatus -50)",
       Code::Unavailable},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string account = fmt::format("device-{:024x}", ++n);
    ASSERT_TRUE(rig.store(account, c.secret));
    TempDir dir;
    writeKeyFile(dir.path(), "keychain1:" + account);
    SecretServiceStore store;
    auto got = LoadIdentity(dir.path(), store);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      auto expected = IdentityFromSeed(
          std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(c.secret.data()), 32));
      ASSERT_TRUE(expected);
      EXPECT_EQ((*got)->id, (*expected)->id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got, FailsWith(c.code, "the device key could not be read: " + c.error));
    }
    EXPECT_EQ(readAll(dir.file("device.key")), "keychain1:" + account);
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"device.key"});
  }
}

TEST(SecretServiceStore, AKeyFileNamingNoPossibleItemIsRefusedAsMissing) {
  SecretServiceRig rig;
  START_RIG(rig);
  ScopedEnv env(onBus(rig));
  // An item whose name is the start of the corrupt names below, holding a good seed: it must
  // never be the one that opens.
  const std::string real = "device-00000000000000000000beef";
  ASSERT_TRUE(rig.store(real, std::string(32, 'r')));
  struct Case {
    std::string name;
    std::string account;
  } cases[] = {
      {"empty", ""},
      {"a NUL after a real name", real + std::string(1, '\0') + "tail"},
      {"a NUL first", std::string(1, '\0') + real},
      {"not UTF-8", real + "\xff\xfe"},
      {"a lone continuation byte", "\x80"},
      {"overlong encoding of '/'", "\xc0\xaf"},
      {"60,000 bytes", std::string(60000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeKeyFile(dir.path(), "keychain1:" + c.account);
    SecretServiceStore store;
    auto got = LoadIdentity(dir.path(), store);
    ASSERT_FALSE(got) << "opened as " << (*got)->id;
    EXPECT_THAT(
        got, FailsWith(
                 Code::Unavailable,
                 "the device key could not be read: keychain item not readable (OSStatus -25300)"));
    EXPECT_EQ(readAll(dir.file("device.key")), "keychain1:" + c.account);
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"device.key"});
  }
  // The store is fine afterwards, and the real item still there.
  std::vector<uint8_t> buf(64);
  size_t len = 0;
  SecretServiceStore store;
  EXPECT_EQ(store.get(real, buf, len), 0);
  EXPECT_EQ(len, 32u);
}

// Every form a secret could take in a line of text.
std::vector<std::string> formsOf(const std::string& secret) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  return {secret, hexLower(bytes), base64Std(bytes), base64UrlNoPad(bytes)};
}

TEST(SecretServiceStore, NoLogLineAndNoErrorEverShowsTheSecret) {
  SecretServiceRig rig;
  START_RIG(rig);
  ScopedEnv env(onBus(rig));
  bool debugWas = debugEnabled();
  setDebugEnabled(true);  // the store's debug lines too
  struct DebugBack {
    bool was;
    ~DebugBack() { setDebugEnabled(was); }
  } debugBack{debugWas};
  LogCapture log;
  std::vector<std::string> secrets, texts;

  TempDir kept;
  {
    SecretServiceStore store;
    auto first = LoadIdentity(kept.path(), store);
    ASSERT_TRUE(first) << first.error().text();
    secrets.push_back(seedOf(**first));
    ASSERT_TRUE(LoadIdentity(kept.path(), store));
  }
  // Items that hold garbage: refused, and the refusal does not quote them.
  int n = 0;
  for (std::string garbage : {std::string(33, 'G') + "arbage", std::string(70, 'Q') + "xyz"}) {
    std::string account = fmt::format("device-{:024x}", 0xbad0 + ++n);
    ASSERT_TRUE(rig.store(account, garbage));
    secrets.push_back(garbage);
    TempDir dir;
    writeKeyFile(dir.path(), "keychain1:" + account);
    SecretServiceStore store;
    auto got = LoadIdentity(dir.path(), store);
    ASSERT_FALSE(got);
    texts.push_back(got.error().text());
  }
  // Locked: a new key goes into the file with a log line; the kept one is refused.
  ASSERT_TRUE(rig.lockDefault());
  {
    TempDir dir;
    SecretServiceStore store;
    auto plain = LoadIdentity(dir.path(), store);
    ASSERT_TRUE(plain) << plain.error().text();
    ASSERT_EQ(readAll(dir.file("device.key")), plainFormOf(**plain));
    secrets.push_back(seedOf(**plain));
    auto refused = LoadIdentity(kept.path(), store);
    ASSERT_FALSE(refused);
    texts.push_back(refused.error().text());
  }

  auto lines = log.messages();
  // The refusal and the store's own words were written.
  EXPECT_EQ(log.count("keychain: SecItemAdd failed (OSStatus -71003)"), 1);
  EXPECT_GT(log.count("debug: secret service: "), 0);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  for (const auto& t : texts) all += t + "\n";
  for (const auto& secret : secrets) {
    for (const auto& form : formsOf(secret)) {
      EXPECT_EQ(all.find(form), std::string::npos) << form << " in:\n" << all;
    }
  }
}

TEST(SecretServiceStore, GetFillsOnlyABufferTheSecretFits) {
  SecretServiceRig rig;
  START_RIG(rig);
  ScopedEnv env(onBus(rig));
  const std::string account = "device-00000000000000000000abcd";
  ASSERT_TRUE(rig.store(account, std::string(32, 's')));
  SecretServiceStore store;
  struct Case {
    size_t capacity;
    int32_t status;
    size_t len;  // 999: not written
  } cases[] = {{64, 0, 32}, {32, 0, 32}, {31, kStatusParam, 999}, {0, kStatusParam, 999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    std::vector<uint8_t> buf(c.capacity, 0xee);
    size_t len = 999;
    EXPECT_EQ(store.get(account, buf, len), c.status);
    EXPECT_EQ(len, c.len);
    if (c.status == 0) {
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + 32), std::string(32, 's'));
    }
  }
  size_t len = 999;
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(store.get("device-000000000000000000000000", buf, len), kStatusItemNotFound);
  EXPECT_EQ(len, 999u);
}

TEST(SecretServiceStore, SessionBusIsTheConfiguredOneAndNeverStartedForUs) {
  TempDir noBusDir, busDir;
  std::ofstream(noBusDir.file("bus")) << "";  // a plain file is not a bus
  SecretServiceRig rig(SecretServiceRig::Store::None);
  START_RIG(rig);
  // The rig's bus socket, under another name: a runtime directory whose "bus" is a socket.
  std::string socket = rig.busAddress().substr(std::string("unix:path=").size());
  socket = socket.substr(0, socket.find(','));
  std::filesystem::create_symlink(socket, busDir.file("bus"));
  struct Case {
    std::string name;
    std::optional<std::string> address;
    std::optional<std::string> runtimeDir;
    std::string used;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, ""},
      {"an address", "unix:path=/nonexistent/bus", busDir.path(), "unix:path=/nonexistent/bus"},
      {"disabled", "disabled:", busDir.path(), ""},
      {"autolaunch only: no bus is started", "autolaunch:", busDir.path(), ""},
      {"autolaunch among others", "autolaunch:;unix:path=/a;;autolaunch:scope=x;unix:path=/b",
       busDir.path(), "unix:path=/a;unix:path=/b"},
      {"empty address: the runtime bus", "", busDir.path(), "unix:path=" + busDir.file("bus")},
      {"runtime bus", std::nullopt, busDir.path(), "unix:path=" + busDir.file("bus")},
      {"runtime directory whose bus is no socket", std::nullopt, noBusDir.path(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", c.address}, {"XDG_RUNTIME_DIR", c.runtimeDir}});
    EXPECT_EQ(sessionBusAddress(), c.used);
  }
  // A runtime bus is used: nobody serves the Secret Service on this one, so reads say so.
  ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", busDir.path()}});
  SecretServiceStore store;
  std::vector<uint8_t> buf(64);
  size_t len = 0;
  EXPECT_EQ(store.get("device-000000000000000000000001", buf, len), kSecretStoreUnreachable);
}

}  // namespace
}  // namespace qmr
