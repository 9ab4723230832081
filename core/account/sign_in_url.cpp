#include "core/account/sign_in_url.h"

#include <nettle/sha2.h>

#include <array>
#include <vector>

#include "core/account/encoding.h"
#include "core/account/secure_random.h"

namespace qmr {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False on a malformed escape.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (s.size() - i < 3) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

Result<std::string> randToken(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  if (auto r = secureRandom(buf); !r) return r.error();
  return base64UrlNoPad(buf);
}

std::string codeChallenge(std::string_view verifier) {
  sha256_ctx ctx;
  nettle_sha256_init(&ctx);
  nettle_sha256_update(&ctx, verifier.size(), reinterpret_cast<const uint8_t*>(verifier.data()));
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest;
  nettle_sha256_digest(&ctx, digest.size(), digest.data());
  return base64UrlNoPad(digest);
}

std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string formEncode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += formEscape(k);
    out += '=';
    out += formEscape(v);
  }
  return out;
}

std::map<std::string, std::string> formDecode(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A ";" separator is ambiguous between parsers (a proxy may split where we do not), so
    // such a pair counts for nothing.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!unescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), value)) continue;
    out.try_emplace(std::move(key), std::move(value));
  }
  return out;
}

std::string authorizationURL(const Provider& provider, const AuthRequest& req) {
  std::map<std::string, std::string> q{
      {"client_id", provider.ClientID},
      {"redirect_uri", req.redirect},
      {"scope", joinScopes(provider.Scopes)},
      {"state", req.state},
      {"nonce", req.nonce},
  };
  if (provider.Relay) {
    q["response_type"] = "code id_token";
    q["response_mode"] = "form_post";
  } else {
    q["response_type"] = "code";
    q["code_challenge"] = codeChallenge(req.verifier);
    q["code_challenge_method"] = "S256";
    q["prompt"] = "select_account";
  }
  return provider.AuthURL + "?" + formEncode(q);
}

}  // namespace qmr
