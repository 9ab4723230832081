// encoding.h: the binary-to-text forms that device IDs, public keys, nonces and "device.key"
// use. The decoders are strict on purpose: a key text has exactly one spelling, so nothing is
// trimmed, no whitespace or line break is skipped, and the unused low bits of the last
// character must be zero. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace qmr {

// RFC 4648 base32, standard alphabet, no padding, lower-cased (the device ID's form).
std::string base32LowerNoPad(std::span<const uint8_t> data);

// RFC 4648 section 4 base64 with padding ("plain1:" content).
std::string base64Std(std::span<const uint8_t> data);
// Invalid "illegal base64 data at input byte N" for anything but the canonical padded form.
Result<std::vector<uint8_t>> decodeBase64Std(std::string_view text);

// RFC 4648 section 5 base64url without padding (public keys and nonces as text).
std::string base64UrlNoPad(std::span<const uint8_t> data);
// Invalid "illegal base64 data at input byte N" for anything but the canonical unpadded form.
Result<std::vector<uint8_t>> decodeBase64UrlNoPad(std::string_view text);

// Lower-case hexadecimal.
std::string hexLower(std::span<const uint8_t> data);

}  // namespace qmr
