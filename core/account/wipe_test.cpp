// Wiping key material: the helpers, and a check that loading or creating the device key leaves
// no copy of the seed in memory the program has given back. The check replaces the program's
// global operator new/delete so that every block freed while it watches is copied aside before
// it goes; sanitizer builds keep their own allocator and skip it.
#include "core/account/wipe.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/account/encoding.h"
#include "core/account/identity.h"
#include "core/account/key_store.h"
#include "core/account/secret_service_store.h"
#include "core/base/state_file.h"
#include "tests/support/fake_key_store.h"
#include "tests/support/scoped_env.h"
#include "tests/support/secret_service_rig.h"
#include "tests/support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QMR_WATCH_FREED 0
#else
#define QMR_WATCH_FREED 1
#endif

namespace {

// What was freed while the watch was on. Plain C memory: operator delete must not allocate.
std::atomic<bool> watching{false};
std::atomic_flag freedLock = ATOMIC_FLAG_INIT;
constexpr size_t kFreedCap = 16 << 20;
char* freedBytes = nullptr;
size_t freedLen = 0;
bool freedOverflow = false;

[[maybe_unused]] void keepFreed(void* p, size_t n) {
  if (p == nullptr || !watching.load(std::memory_order_relaxed)) return;
  while (freedLock.test_and_set(std::memory_order_acquire)) {
  }
  if (freedLen + n <= kFreedCap) {
    std::memcpy(freedBytes + freedLen, p, n);
    freedLen += n;
  } else {
    freedOverflow = true;
  }
  freedLock.clear(std::memory_order_release);
}

}  // namespace

#if QMR_WATCH_FREED
void* operator new(size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
// Unsized deletes do not know the size the caller asked for: take what malloc handed out.
void operator delete(void* p) noexcept {
  keepFreed(p, p != nullptr ? malloc_usable_size(p) : 0);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t n) noexcept {
  keepFreed(p, n);
  std::free(p);
}
void operator delete[](void* p, size_t n) noexcept { operator delete(p, n); }
#endif

namespace qmr {
namespace {

TEST(Wipe, ClearsEveryKindOfBufferWhenItsScopeEndsHoweverItEnds) {
  std::array<uint8_t, 32> array;
  std::vector<uint8_t> vector(40, 0xab);
  std::string text(50, 's');
  array.fill(0x5a);
  auto leaveEarly = [&](bool early) {
    WipeOnExit a(array);
    WipeOnExit v(vector);
    WipeOnExit t(text);
    if (early) return 1;
    return 2;
  };
  for (bool early : {true, false}) {
    SCOPED_TRACE(early);
    array.fill(0x5a);
    std::fill(vector.begin(), vector.end(), 0xab);
    std::fill(text.begin(), text.end(), 's');
    leaveEarly(early);
    EXPECT_EQ(array, (std::array<uint8_t, 32>{}));
    EXPECT_EQ(vector, std::vector<uint8_t>(40, 0));
    EXPECT_EQ(text, std::string(50, '\0'));  // the size stays; only the bytes go
  }
  std::vector<uint8_t> empty;
  wipe(empty);  // nothing to do, and no crash on a null buffer
  EXPECT_TRUE(empty.empty());
}

// Starts copying freed blocks aside; stop() ends it and answers whether `secret` is among them.
class FreedWatch {
 public:
  FreedWatch() {
    if (freedBytes == nullptr) freedBytes = static_cast<char*>(std::malloc(kFreedCap));
    freedLen = 0;
    freedOverflow = false;
    watching = true;
  }
  ~FreedWatch() { watching = false; }
  void stop() { watching = false; }
  bool overflowed() const { return freedOverflow; }
  size_t bytes() const { return freedLen; }
  bool holds(const void* secret, size_t n) const {
    return ::memmem(freedBytes, freedLen, secret, n) != nullptr;
  }
};

// Neither the seed (whole, or its first half) nor its base64 is among the freed blocks.
void expectNotFreed(const FreedWatch& watch, const std::array<uint8_t, 32>& seed) {
  ASSERT_FALSE(watch.overflowed());
  EXPECT_GT(watch.bytes(), 0u);  // the watch saw the frees
  EXPECT_FALSE(watch.holds(seed.data(), seed.size())) << "the raw seed";
  EXPECT_FALSE(watch.holds(seed.data(), 16)) << "half the seed";
  std::string encoded = base64Std(seed);
  EXPECT_FALSE(watch.holds(encoded.data(), encoded.size())) << "the plain form's base64";
  wipe(encoded);
}

// Not any test vector: a copy left over by another test in the same process must not count.
std::array<uint8_t, 32> knownSeed() {
  std::array<uint8_t, 32> s;
  for (size_t i = 0; i < s.size(); i++) s[i] = uint8_t(0xc3 ^ (i * 29 + 7));
  return s;
}

TEST(Wipe, LoadingOrCreatingTheDeviceKeyLeavesNoCopyOfTheSeedInFreedMemory) {
  if (!QMR_WATCH_FREED) GTEST_SKIP() << "the sanitizer's allocator cannot be watched";
  enum class Start { Fresh, PlainFile, StoreFile };
  struct Case {
    std::string name;
    Start start;
    int32_t addStatus;
    std::string form;  // the prefix of "device.key" afterwards
  } cases[] = {
      {"new key, the store refuses: plain form", Start::Fresh, kStatusMissingEntitlement,
       "plain1:"},
      {"new key, the store takes it", Start::Fresh, 0, "keychain1:"},
      {"plain form read back", Start::PlainFile, 0, "plain1:"},
      {"store item read back", Start::StoreFile, 0, "keychain1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeKeyStore store;
    store.addStatus = c.addStatus;
    const auto seed = knownSeed();
    if (c.start == Start::PlainFile) {
      // Written from a buffer that is wiped, so that nothing of it is left lying around.
      std::string content = "plain1:" + base64Std(seed);
      ASSERT_TRUE(writeStateFile(dir.file("device.key"), content, 0600));
      wipe(content);
    } else if (c.start == Start::StoreFile) {
      store.items["device-00000000000000000000c0de"] =
          std::vector<uint8_t>(seed.begin(), seed.end());
      ASSERT_TRUE(writeStateFile(dir.file("device.key"),
                                 "keychain1:device-00000000000000000000c0de", 0600));
    }

    std::array<uint8_t, 32> used{};
    FreedWatch watch;
    {
      auto id = LoadIdentity(dir.path(), store);
      ASSERT_TRUE(id) << id.error().text();
      std::copy((*id)->priv.begin(), (*id)->priv.begin() + 32, used.begin());
      // The identity goes too: it wipes its private key before its memory is given back.
    }
    watch.stop();
    if (c.start != Start::Fresh) {
      EXPECT_EQ(used, seed);
    }
    expectNotFreed(watch, used);

    std::string content;
    {
      auto read = readRegularFile(dir.file("device.key"));
      ASSERT_TRUE(read);
      content = *read;
    }
    EXPECT_TRUE(content.starts_with(c.form)) << content;
    wipe(content);
  }

  // The same through the desktop's keyring: made and kept there, then read back.
  SecretServiceRig rig;
  if (!rig.missing().empty()) GTEST_SKIP() << "the keyring cases: " << rig.missing();
  ASSERT_EQ(rig.failure(), "");
  ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", rig.busAddress()}});
  TempDir dir;
  SecretServiceStore store;
  for (std::string step : {"made in the keyring", "read back from the keyring"}) {
    SCOPED_TRACE(step);
    std::array<uint8_t, 32> used{};
    FreedWatch watch;
    {
      auto id = LoadIdentity(dir.path(), store);
      ASSERT_TRUE(id) << id.error().text() << "\n" << rig.keyringLog();
      std::copy((*id)->priv.begin(), (*id)->priv.begin() + 32, used.begin());
    }
    watch.stop();
    expectNotFreed(watch, used);
    auto read = readRegularFile(dir.file("device.key"));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->starts_with("keychain1:")) << *read;
  }
}

}  // namespace
}  // namespace qmr
