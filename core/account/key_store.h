// key_store.h: where the device's 32-byte Ed25519 seed is kept, and the content of
// "device.key" that refers to it: "keychain1:device-<24 hex>" (the seed lives in a secret
// store) or "plain1:<padded standard base64 of the seed>" (the seed itself).
// A KeyStore backend answers with keychain-style status codes (0 success, -50 data larger than
// the buffer, -34018 no store available, -25300 item not found, others as the store says).
// Used only by LoadIdentity, under the bridge lock: no other task touches it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace qmr {

// The keychain status codes every backend shares.
inline constexpr int32_t kStatusParam = -50;                  // get: larger than the buffer
inline constexpr int32_t kStatusItemNotFound = -25300;        // get: no such item
inline constexpr int32_t kStatusMissingEntitlement = -34018;  // add: no store here (silent)

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Stores `secret` under the account name. Returns a status code.
  virtual int32_t add(const std::string& account, std::span<const uint8_t> secret) = 0;
  // Copies the secret into `buf` and sets `len`. Returns a status code; -50 when it does not
  // fit `buf`, and then `len` is not written.
  virtual int32_t get(const std::string& account, std::span<uint8_t> buf, size_t& len) = 0;
};

// The store the core's open uses: the desktop's Secret Service (secret_service_store.h) when
// the session has one, which otherwise answers add with -34018, so that protectKey falls back
// to the plain form without a log line.
std::unique_ptr<KeyStore> makeDefaultKeyStore();

// The content of "device.key" for a new seed (tries the store, falls back to the plain form).
Result<std::string> protectKey(KeyStore& store, std::span<const uint8_t> seed);
// The seed back from a "device.key" content. The caller checks that it has 32 bytes.
Result<std::vector<uint8_t>> unprotectKey(KeyStore& store, std::string_view content);

}  // namespace qmr
