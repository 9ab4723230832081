/*
 * Turns an e-mail address, a password or a code into request bodies, sends them as JSON over HTTP
 * and sorts the outcome into an answer, a connection error or a refusal. The sign-in path runs
 * from the raw address through normalisation to a salt, then through Argon2id to the verifier that
 * goes into the body. A caller builds the body first and hands it to accountRequest with the base
 * address. The only shared values are constants and two sentinel errors, which are copied before
 * being changed.
 */
#include "core/account/account_client.h"

#include <argon2.h>
#include <fmt/format.h>
#include <nettle/sha2.h>
#include <stdlib.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <utility>
#include <vector>

#include "core/account/encoding.h"
#include "core/account/http_client.h"
#include "core/account/wipe.h"
#include "core/base/json.h"

namespace qmr {

const Error errNoConnection =
    sentinel(Code::Unavailable, "No connection. Try again when you're online.");

namespace {

// The mark by which service refusals are recognised: serviceError copies it and fills in code and
// message, and the two lookups search an error's chain for it.
const Error errServiceError = sentinel(Code::Invalid, "");

// Changing this prefix or any Argon2 number below gives a different verifier for the same address
// and password, so it would no longer equal one sent earlier.
constexpr std::string_view kSaltPrefix = "qmr-pw-v1|";
constexpr uint32_t kArgonTime = 3;
constexpr uint32_t kArgonMemoryKiB = 65536;
constexpr uint32_t kArgonLanes = 4;
constexpr size_t kMinPasswordCodePoints = 8;

// One step of UTF-8 text: a code point, or (cp < 0) bytes that are not UTF-8, kept as they are.
struct Step {
  UChar32 cp;
  size_t begin;
  size_t end;
};

// The steps cover the input in order without gaps, so their offsets can be used to cut the
// original bytes. "é" (C3 A9) gives one step from 0 to 2; a lone FF gives a step of one byte with
// a negative cp.
std::vector<Step> decodeUtf8(std::string_view s) {
  std::vector<Step> steps;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = int32_t(s.size());
  int32_t i = 0;
  while (i < length) {
    int32_t begin = i;
    UChar32 cp;
    // U8_NEXT moves i past what it read, at least one byte, so the start must be saved beforehand
    // and the loop always ends.
    U8_NEXT(bytes, i, length, cp);
    steps.push_back({cp, size_t(begin), size_t(i)});
  }
  return steps;
}

// Returns a view into `s`, valid only as long as the caller's bytes. Bytes that are not UTF-8 stop
// the trimming, as they have no white space property.
std::string_view trimUnicodeSpace(std::string_view s) {
  auto steps = decodeUtf8(s);
  size_t first = 0;
  size_t last = steps.size();
  while (first < last && steps[first].cp >= 0 && u_isUWhiteSpace(steps[first].cp)) ++first;
  while (last > first && steps[last - 1].cp >= 0 && u_isUWhiteSpace(steps[last - 1].cp)) --last;
  // Empty or all-blank input ends here; with no steps left, the indexing below would be out of
  // range.
  if (first == last) return {};
  return s.substr(steps[first].begin, steps[last - 1].end - steps[first].begin);
}

bool retryable(long status) { return status >= 500 || status == 429 || status == 408; }

}  // namespace

Error serviceError(std::string msg, Code code) {
  Error e = errServiceError;
  e.code = code;
  e.message = std::move(msg);
  return e;
}

bool isServiceError(const Error& e) { return e.is(errServiceError); }

std::optional<std::string> serviceErrorText(const Error& e) {
  if (const Error* c = e.find(errServiceError)) return c->message;
  return std::nullopt;
}

std::string accountBase(const std::string& serviceAddress) {
  if (const char* env = ::getenv("QMR_ACCOUNT"); env != nullptr && *env != '\0') {
    // Paths start with "/", so a slash kept here would be doubled in the request URL.
    std::string base(env);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  if (serviceAddress.find("staging") != std::string::npos) {
    return std::string(kStagingAccountBase);
  }
  return std::string(kProductionAccountBase);
}

AccountAnswer decodeAccountAnswer(std::string_view body) {
  AccountAnswer answer;
  auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) return answer;
  auto read = [&](const char* key, std::string& into) {
    auto it = parsed->find(key);
    // The type is checked before conversion, so {"token": 5} leaves the token empty and the other
    // fields are still read.
    if (it != parsed->end() && it->is_string()) into = it->get<std::string>();
  };
  read("token", answer.token);
  read("account", answer.account);
  read("device", answer.device);
  read("challenge", answer.challenge);
  read("error", answer.error);
  return answer;
}

Result<AccountAnswer> accountRequest(const std::shared_ptr<Context>& ctx, std::string_view method,
                                     const std::string& base, std::string_view path,
                                     const std::optional<AccountBody>& body,
                                     std::string_view token) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = base + std::string(path);
  request.headers.push_back("Content-Type: application/json");
  if (!token.empty()) request.headers.push_back(fmt::format("Authorization: Bearer {}", token));
  // An absent body leaves the request body unset, while an empty map is still written as an object
  // without members.
  if (body) {
    json object = json::object();  // json keeps its members in byte order of the keys
    for (const auto& [key, value] : *body) object[key] = value;
    request.body = dumpJson(object);
  }

  auto response = httpExchange(ctx, request, kMaxAccountAnswer);
  if (!response) {
    if (response.error().code == Code::Invalid) return response.error();
    Error e = errNoConnection;
    // Only the code changes; the message stays that of errNoConnection.
    if (response.error().is(errCanceled)) e.code = Code::Cancelled;
    return e;
  }
  // Decoded before the status is checked, because a refusal carries its text in the same record. A
  // 429 with "error" set to "slow down" becomes Unavailable "slow down"; a 401 without that text
  // becomes Invalid with the status line.
  AccountAnswer answer = decodeAccountAnswer(response->body);
  if (response->status == 200) return answer;
  std::string text = answer.error.empty() ? httpStatusText(response->status) : answer.error;
  return serviceError(std::move(text),
                      retryable(response->status) ? Code::Unavailable : Code::Invalid);
}

std::string NormaliseEmail(std::string_view email) {
  std::string_view trimmed = trimUnicodeSpace(email);
  std::string out;
  // Only a first guess at the size: lower-casing can change the byte count, as U+023A takes two
  // bytes and its lower case U+2C65 three.
  out.reserve(trimmed.size());
  for (const Step& step : decodeUtf8(trimmed)) {
    if (step.cp < 0) {
      out.append(trimmed.substr(step.begin, step.end - step.begin));
      continue;
    }
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, u_tolower(step.cp));  // a valid code point maps to a valid one
    out.append(reinterpret_cast<const char*>(buf), size_t(n));
  }
  return out;
}

std::array<uint8_t, 16> passwordSalt(std::string_view email) {
  std::string input = std::string(kSaltPrefix) + NormaliseEmail(email);
  sha256_ctx ctx;
  nettle_sha256_init(&ctx);
  nettle_sha256_update(&ctx, input.size(), reinterpret_cast<const uint8_t*>(input.data()));
  std::array<uint8_t, 32> digest;
  nettle_sha256_digest(&ctx, digest.size(), digest.data());
  std::array<uint8_t, 16> salt;
  std::copy_n(digest.begin(), salt.size(), salt.begin());
  return salt;
}

Result<std::string> passwordVerifier(std::string_view email, std::string_view password) {
  auto salt = passwordSalt(email);
  std::array<uint8_t, 32> hash;
  // Set up before hashing so that it covers the failure return as well as the successful one.
  WipeOnExit wipeHash(hash);
  int rc = argon2id_hash_raw(kArgonTime, kArgonMemoryKiB, kArgonLanes, password.data(),
                             password.size(), salt.data(), salt.size(), hash.data(), hash.size());
  if (rc != ARGON2_OK) {
    return fail(Code::Unavailable,
                fmt::format("cannot compute the password verifier: {}", argon2_error_message(rc)));
  }
  return base64UrlNoPad(hash);
}

AccountBody emailCodeBody(std::string_view email) { return {{"email", NormaliseEmail(email)}}; }

Result<AccountBody> emailSignInBody(const DeviceFields& device, std::string_view email,
                                    std::string_view code, std::string_view password) {
  AccountBody body{
      {"app", "quillmere"},  {"pub", device.pub},           {"email", NormaliseEmail(email)},
      {"name", device.name}, {"platform", device.platform},
  };
  std::string trimmedCode(trimUnicodeSpace(code));
  if (!trimmedCode.empty() && !password.empty()) {
    // Counts code points, not bytes: "пароль12" passes with 8, though it takes 14 bytes. Only a
    // new password is measured; the branch without a code sends the verifier whatever the length.
    if (decodeUtf8(password).size() < kMinPasswordCodePoints) {
      return fail(Code::Invalid, "Use a password of at least 8 characters.");
    }
    auto verifier = passwordVerifier(email, password);
    if (!verifier) return verifier.error();
    body["code"] = std::move(trimmedCode);
    // The separate key tells a password being set alongside a code from one offered as proof,
    // which goes under "verifier".
    body["new_verifier"] = std::move(*verifier);
  } else if (!trimmedCode.empty()) {
    body["code"] = std::move(trimmedCode);
  } else {
    auto verifier = passwordVerifier(email, password);
    if (!verifier) return verifier.error();
    body["verifier"] = std::move(*verifier);
  }
  return body;
}

}  // namespace qmr
