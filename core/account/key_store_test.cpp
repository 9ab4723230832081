/*
 * Checks how a seed becomes the content of "device.key" and comes back from it. protectKey is run
 * against a fake store with preset status codes, and its result goes straight into unprotectKey,
 * so both forms are tested as a round trip. unprotectKey is then given handwritten contents to pin
 * down its exact errors. The log is captured where a fallback must be reported or must stay
 * silent.
 */
#include "core/account/key_store.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/account/encoding.h"
#include "tests/support/fails_with.h"
#include "tests/support/fake_key_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace qmr {
namespace {

using qmr::testing::FailsWith;

// Built by a lambda that runs once at start-up, so the seed can be const and still be filled in a
// loop.
const std::vector<uint8_t> kSeed = [] {
  // RFC 8032 section 7.1, test 1.
  std::string hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}();
// The exact content expected whenever the store does not take kSeed.
constexpr std::string_view kPlain = "plain1:nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";

// A store's refusal is not an error to the caller: the plain form is returned instead. Only the
// status -34018 passes without a log line.
TEST(KeyStore, ProtectKeyUsesTheStoreOrFallsBackToThePlainForm) {
  struct Case {
    std::string name;
    int32_t status;
    bool stored;
    std::vector<std::string> log;
  } cases[] = {
      {"added", 0, true, {}},
      {"no entitlement: silent", -34018, false, {}},
      {"duplicate item",
       -25299,
       false,
       {"keychain: SecItemAdd failed (OSStatus -25299); keeping the device key in a file"}},
      {"interaction not allowed",
       -25308,
       false,
       {"keychain: SecItemAdd failed (OSStatus -25308); keeping the device key in a file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeKeyStore store;
    store.addStatus = c.status;
    auto content = protectKey(store, kSeed);
    ASSERT_TRUE(content) << content.error().text();
    // One attempt whatever the status: a refused add is not repeated under another name.
    EXPECT_EQ(store.adds, 1);
    if (c.stored) {
      ASSERT_EQ(content->size(), 41u) << *content;
      EXPECT_TRUE(content->starts_with("keychain1:device-"));
      EXPECT_EQ(content->find_first_not_of("0123456789abcdef", 17), std::string::npos);
      // Looks the item up with count first, because operator[] on the next line would create a
      // missing one.
      ASSERT_EQ(store.items.count(content->substr(10)), 1u);
      EXPECT_EQ(store.items[content->substr(10)], kSeed);
    } else {
      EXPECT_EQ(*content, kPlain);
    }
    // Compares the whole list, so an unexpected extra message fails as well as a missing one.
    EXPECT_EQ(log.messages(), c.log);

    // Whichever form was chosen, the content alone, together with the same store, must give the
    // seed back.
    auto back = unprotectKey(store, *content);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, kSeed);
  }
}

// The name comes from 12 random bytes, not from the seed, so even the same seed stored twice gives
// two items and neither overwrites the other.
TEST(KeyStore, EachNewKeyGetsItsOwnItemName) {
  FakeKeyStore store;
  auto a = protectKey(store, kSeed);
  auto b = protectKey(store, kSeed);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(store.items.size(), 2u);
}

TEST(KeyStore, DefaultStoreWithoutASessionBusWritesThePlainFormSilently) {
  ScopedEnv noSessionBus(
      {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
  LogCapture log;
  auto store = makeDefaultKeyStore();
  auto content = protectKey(*store, kSeed);
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(*content, kPlain);
  EXPECT_TRUE(log.messages().empty());

  // A key kept in a secret store cannot be read where there is none.
  auto unreachable = unprotectKey(*store, "keychain1:device-000000000000000000000001");
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable,
              FailsWith(Code::Unavailable, "keychain item not readable (OSStatus -71001)"));
}

// A store that reports more bytes than it was given room for.
class OverclaimingStore final : public KeyStore {
 public:
  int32_t add(const std::string&, std::span<const uint8_t>) override { return 0; }
  int32_t get(const std::string&, std::span<uint8_t> buf, size_t& len) override {
    // Claims 65 bytes for a buffer of 64 and reports success, so only a check of the length can
    // catch it.
    len = buf.size() + 1;
    return 0;
  }
};

TEST(KeyStore, UnprotectKeyReadsEachContentForm) {
  FakeKeyStore store;
  store.items["device-000000000000000000000001"] = kSeed;
  // 64 and 65 bytes lie on either side of the buffer that unprotectKey offers: the first is
  // returned whole, the second is refused.
  store.items["device-000000000000000000000040"] = std::vector<uint8_t>(64, 4);
  store.items["device-000000000000000000000041"] = std::vector<uint8_t>(65, 5);
  std::vector<uint8_t> sixteen(16, 1);
  // Success here does not mean a usable seed: 16 bytes and even none decode without error, since
  // checking for 32 is left to the caller. Error positions count after the tag, so the '_' that
  // replaces '/' is byte 6 and the inserted space byte 20.
  struct Case {
    std::string name;
    std::string content;
    std::vector<uint8_t> seed;
    std::string error;  // "" for success
    Code code = Code::Invalid;
  } cases[] = {
      {"plain", std::string(kPlain), kSeed, ""},
      {"plain 16 bytes: the caller checks the length", "plain1:" + base64Std(sixteen), sixteen, ""},
      {"plain empty", "plain1:", {}, ""},
      {"plain trailing newline",
       std::string(kPlain) + "\n",
       {},
       "illegal base64 data at input byte 44"},
      {"plain with a space inside",
       "plain1:nWGxne/9WmC6hEr0kuws xERJxWl7MmkZcDusAxyuf2A=",
       {},
       "illegal base64 data at input byte 20"},
      {"plain URL alphabet",
       "plain1:nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=",
       {},
       "illegal base64 data at input byte 6"},
      {"keychain", "keychain1:device-000000000000000000000001", kSeed, ""},
      {"keychain 64 bytes", "keychain1:device-000000000000000000000040",
       std::vector<uint8_t>(64, 4), ""},
      {"keychain past 64 bytes",
       "keychain1:device-000000000000000000000041",
       {},
       "keychain item not readable (OSStatus -50)",
       Code::Unavailable},
      {"keychain missing",
       "keychain1:device-0000000000000000000000ff",
       {},
       "keychain item not readable (OSStatus -25300)",
       Code::Unavailable},
      {"upper-case plain tag", "PLAIN1:" + std::string(kPlain.substr(7)), {}, "unknown key format"},
      {"upper-case keychain tag",
       "KEYCHAIN1:device-000000000000000000000001",
       {},
       "unknown key format"},
      {"tag without colon", "plain1", {}, "unknown key format"},
      {"leading space", " " + std::string(kPlain), {}, "unknown key format"},
      {"empty", "", {}, "unknown key format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unprotectKey(store, c.content);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.seed);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // The room offered on the last call to the store, which sets the limit the two boundary cases
  // above depend on.
  EXPECT_EQ(store.lastGetCapacity, 64u);

  // The item does exist, so the error can only come from the status the store is told to give.
  store.getStatus = -25308;
  auto locked = unprotectKey(store, "keychain1:device-000000000000000000000001");
  ASSERT_FALSE(locked);
  EXPECT_THAT(locked, FailsWith(Code::Unavailable, "keychain item not readable (OSStatus -25308)"));

  OverclaimingStore liar;
  auto overclaim = unprotectKey(liar, "keychain1:device-000000000000000000000001");
  ASSERT_FALSE(overclaim);
  // Without the length check, 65 bytes would be copied out of a 64-byte array. The text is the
  // same as for a store that reports -50 itself.
  EXPECT_THAT(overclaim, FailsWith(Code::Unavailable, "keychain item not readable (OSStatus -50)"));
}

}  // namespace
}  // namespace qmr
