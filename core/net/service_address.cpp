/*
 * Cuts a configured base address into the parts the socket dials, working on views of the string
 * and copying only at the end. Parsing narrows step by step: scheme, authority, user information,
 * then host and port, with the first failed check returning an error that quotes the whole base.
 * Path, query and fragment of the base are left out of the result.
 */
#include "core/net/service_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qmr {
namespace {

Error badBase(std::string_view base, std::string_view why) {
  return fail(Code::Invalid, fmt::format("parse {:?}: {}", base, why));
}

bool isSchemeChar(char c, bool first) {
  // The cast matters: the character functions are undefined for negative values, which a plain
  // char above 127 can have.
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Host characters allowed in a name or an IPv4 address (no percent-encoding).
bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

}  // namespace

std::string serviceBase(std::string_view configured) {
  // The default is chosen before the slashes go, so "/" ends up empty rather than as the default,
  // and connectAddress then refuses it.
  std::string base(configured.empty() ? kDefaultServiceAddress : configured);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Works byte by byte, so a UTF-8 letter gives several escapes: "é" becomes "%C3%A9".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<ConnectAddress> connectAddress(std::string_view base, std::string_view account,
                                      std::string_view device) {
  auto sep = base.find("://");
  if (sep == std::string_view::npos || sep == 0) return badBase(base, "missing protocol scheme");
  std::string_view scheme = base.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (!isSchemeChar(scheme[i], i == 0)) return badBase(base, "missing protocol scheme");
  }
  std::string_view rest = base.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" is the divider, so "u:p@w@h" leaves "h" even though the password contains one.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  ConnectAddress a;
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  a.tls = lower == "https";

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return badBase(base, "invalid IPv6 host");
    // For "[::1]:5" the host is "::1" and `after` is ":5", which gives port "5".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return badBase(base, "invalid IPv6 host");
      port = after.substr(1);
    }
    // Looks at the characters only, not at how the groups are arranged.
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != host.npos) {
      return badBase(base, "invalid IPv6 host");
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return badBase(base, "missing host");
  if (!authority.starts_with('[') && !std::all_of(host.begin(), host.end(), isHostChar)) {
    return badBase(base, "invalid character in host");
  }
  bool portOk = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                  return std::isdigit(static_cast<unsigned char>(c));
                });
  // The limit of five digits, tested first, keeps std::stoul from overflowing. "99999" passes that
  // test and fails here; an empty port is accepted and takes the scheme's default below.
  if (portOk && !port.empty()) portOk = std::stoul(std::string(port)) <= 65535;
  if (!portOk) {
    return badBase(base, fmt::format("invalid port {:?} after host", ":" + std::string(port)));
  }

  a.host = std::string(host);
  a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
  a.hostHeader = std::string(authority);
  a.target = "/v1/connect?account=" + queryEscape(account) + "&device=" + queryEscape(device);
  a.url = (a.tls ? "wss://" : "ws://") + a.hostHeader + a.target;
  return a;
}

}  // namespace qmr
