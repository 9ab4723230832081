#include "core/account/key_store.h"

#include <array>

#include "core/account/encoding.h"
#include "core/account/secret_service_store.h"
#include "core/account/secure_random.h"
#include "core/account/wipe.h"
#include "core/base/log.h"

namespace qmr {
namespace {

constexpr std::string_view kKeychainTag = "keychain1:";
constexpr std::string_view kPlainTag = "plain1:";
constexpr std::string_view kAccountPrefix = "device-";
constexpr size_t kGetBuffer = 64;  // bytes offered to the store when reading a seed back

}  // namespace

std::unique_ptr<KeyStore> makeDefaultKeyStore() { return std::make_unique<SecretServiceStore>(); }

Result<std::string> protectKey(KeyStore& store, std::span<const uint8_t> seed) {
  std::array<uint8_t, 12> name;
  auto drawn = secureRandom(name);
  if (!drawn) return drawn.error();
  std::string account = std::string(kAccountPrefix) + hexLower(name);
  int32_t status = store.add(account, seed);
  if (status == 0) return std::string(kKeychainTag) + account;
  if (status != kStatusMissingEntitlement) {
    logf("keychain: SecItemAdd failed (OSStatus {}); keeping the device key in a file", status);
  }
  // Built in place: a concatenation would free an unwiped copy of the encoded seed.
  std::string encoded = base64Std(seed);
  WipeOnExit wipeEncoded(encoded);
  std::string content;
  content.reserve(kPlainTag.size() + encoded.size());
  content.append(kPlainTag).append(encoded);
  return content;
}

Result<std::vector<uint8_t>> unprotectKey(KeyStore& store, std::string_view content) {
  if (content.starts_with(kPlainTag)) {
    content.remove_prefix(kPlainTag.size());
    return decodeBase64Std(content);
  }
  if (content.starts_with(kKeychainTag)) {
    content.remove_prefix(kKeychainTag.size());
    std::array<uint8_t, kGetBuffer> buf{};
    WipeOnExit wipeBuf(buf);
    size_t len = 0;
    int32_t status = store.get(std::string(content), buf, len);
    if (status != 0) {
      return fail(Code::Unavailable,
                  fmt::format("keychain item not readable (OSStatus {})", status));
    }
    // A store that claims more than it was given room for has broken its contract; answer as
    // the real one does for data that does not fit.
    if (len > buf.size()) {
      return fail(Code::Unavailable,
                  fmt::format("keychain item not readable (OSStatus {})", kStatusParam));
    }
    return std::vector<uint8_t>(buf.begin(), buf.begin() + len);
  }
  return fail(Code::Invalid, "unknown key format");
}

}  // namespace qmr
