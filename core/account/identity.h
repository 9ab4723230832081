// identity.h: this device's Ed25519 key pair, its device ID and the self-signed certificate
// it presents in every TLS 1.3 handshake with another device, plus the text forms of IDs, keys
// and nonces and the TLS settings with the peer check.
// An Identity is made once per open (LoadIdentity) and shared read-only (shared_ptr<const>) by
// every task; it takes no lock. The peer check calls the engine's TrustFunc, which takes
// Engine.mu itself: no caller of a handshake may hold Engine.mu.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/wipe.h"
#include "core/base/error.h"

namespace qmr {

class KeyStore;

using PubKey = std::array<uint8_t, 32>;

// Whether a device of this ID with this public key belongs to the account.
using TrustFunc = std::function<bool(const std::string& deviceID, const PubKey& pub)>;

// "device is not on this account": the peer check's refusal when the trust function says no.
extern const Error errUntrusted;

struct Identity {
  std::array<uint8_t, 64> priv{};  // seed followed by the public key (RFC 8032)
  PubKey pub{};
  std::string id;                // device ID: 16 lower-case base32 characters
  std::vector<uint8_t> certDer;  // the self-signed certificate, DER

  ~Identity() { wipe(priv); }

  // Ed25519 signature of `message` with priv.
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;
};

// Loads "device.key" from `dataDir` through `store`, or makes a new key there when the file
// does not exist. Failures reading an existing file are "the device key could not be read"
// wrapping the read's error, and never lead to a new key.
Result<std::shared_ptr<const Identity>> LoadIdentity(const std::string& dataDir, KeyStore& store);
// Builds the record and a fresh certificate from a 64-byte private key.
Result<std::shared_ptr<const Identity>> NewIdentity(std::span<const uint8_t, 64> priv);
// Builds from a 32-byte seed (derives the public key; never trusts one from input).
Result<std::shared_ptr<const Identity>> IdentityFromSeed(std::span<const uint8_t, 32> seed);

std::string DeviceIDFromPub(const PubKey& pub);
Result<PubKey> ParsePub(std::string_view text);  // "bad public key" unless 32 bytes base64url
std::string PubText(const PubKey& pub);          // unpadded base64url, 43 characters
std::string DeviceNonce(const PubKey& pub);      // base64url(SHA-256(pub)), 43 characters

}  // namespace qmr
