/*
 * Turns bytes into base32, base64 and hex text, and reads two base64 forms back. One encoder and
 * one decoder serve both base64 alphabets, which are passed in as lookup strings. The padded
 * decoder settles characters and padding first and hands the bare text on; the shared decoder then
 * checks length and leftover bits. No state outlives a call.
 */
#include "core/account/encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qmr {
namespace {

constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes form 24 bits, cut from the top into four 6-bit indexes, so `alphabet` must hold 64
// characters. "foo" is 0x666f6f, giving 25, 38, 61, 47, or "Zm9v".
std::string encode64(std::span<const uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Error illegalAt(size_t pos) {
  return fail(Code::Invalid, fmt::format("illegal base64 data at input byte {}", pos));
}

// Decodes `text`, whose padding (if any) has already been checked and removed.
Result<std::vector<uint8_t>> decode64(std::string_view text, std::string_view alphabet) {
  std::array<int8_t, 256> value;
  value.fill(-1);
  // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
  for (size_t i = 0; i < alphabet.size(); i++) value[uint8_t(alphabet[i])] = int8_t(i);

  // A lone last character brings 6 bits, too few for a byte. This runs before the characters are
  // looked up, so it wins over a bad character earlier in the text.
  if (text.size() % 4 == 1) return illegalAt(text.size() - 1);
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    int8_t v = value[uint8_t(text[i])];
    if (v < 0) return illegalAt(i);
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      // Drops the bits already written, so what remains after the loop is just the unused tail.
      // "Zh" gives 0x66 and leaves 0001, which is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // The leftover low bits of the last character are padding and must be zero, so that one
  // byte string has one spelling.
  if (acc != 0) return illegalAt(text.size() - 1);
  return out;
}

}  // namespace

std::string base32LowerNoPad(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Lower[acc >> bits & 31];
    }
    acc &= (1u << bits) - 1;
  }
  // "f" is 01100 110: the first five bits give "m", and the last three are shifted left to 11000,
  // giving "y".
  if (bits > 0) out += kBase32Lower[acc << (5 - bits) & 31];
  return out;
}

std::string base64Std(std::span<const uint8_t> data) { return encode64(data, kStd, true); }

Result<std::vector<uint8_t>> decodeBase64Std(std::string_view text) {
  // Errors name the first byte that cannot be part of the canonical form; a missing "=" is
  // reported where it should have been.
  size_t data = 0;
  while (data < text.size() && text[data] != '=') {
    if (kStd.find(text[data]) == std::string_view::npos) return illegalAt(data);
    data++;
  }
  size_t pad = text.size() - data;
  size_t need = data % 4 == 2 ? 2 : data % 4 == 3 ? 1 : 0;
  if (pad == 0) {
    if (data % 4 != 0) return illegalAt(data);
  } else {
    for (size_t i = data; i < text.size(); i++) {
      if (text[i] != '=') return illegalAt(i);
    }
    if (need == 0) return illegalAt(data);  // nothing to pad, or one character alone
    // Names the first missing or surplus "=". With six data characters two are needed: one "="
    // gives byte 7, three give byte 8.
    if (pad != need) return illegalAt(data + std::min(pad, need));
  }
  return decode64(text.substr(0, data), kStd);
}

std::string base64UrlNoPad(std::span<const uint8_t> data) { return encode64(data, kUrl, false); }

Result<std::vector<uint8_t>> decodeBase64UrlNoPad(std::string_view text) {
  return decode64(text, kUrl);
}

std::string hexLower(std::span<const uint8_t> data) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace qmr
