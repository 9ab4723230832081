/*
 * Tries the text as IPv6 first; whatever fails to parse, plain IPv4 included, comes back
 * unchanged.
 */
#include "services/source_key.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace qmr::svc {

std::string sourceKey(std::string_view remote) {
  std::string text(remote);
  std::array<uint8_t, 16> raw{};
  if (inet_pton(AF_INET6, text.c_str(), raw.data()) != 1) return text;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN] = {};
  // Must come before the masking below, which would turn every IPv4-mapped address into "::/64".
  if (std::memcmp(raw.data(), kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, raw.data() + 12, out, sizeof out);
    return out;
  }
  std::fill(raw.begin() + 8, raw.end(), uint8_t(0));
  inet_ntop(AF_INET6, raw.data(), out, sizeof out);
  return std::string(out) + "/64";
}

}  // namespace qmr::svc
