// account_client.h: the core's client of the account service: the one JSON request every
// account call makes, the service's base address, the e-mail normalisation and password
// verifier, and the request bodies of the e-mail sign-in calls.
//
// The account service turns a proof of identity into an account token for this device. Each
// call is one small HTTP request with a flat JSON object as body; each answer is decoded into
// AccountAnswer whatever the call. Transport failures all read as errNoConnection; a refusal by
// the service is a serviceError carrying the service's own text, so the caller can show it
// unchanged or match an exact text ("signed out").
//
// Everything here is stateless and runs on the caller's thread; no lock is taken. The token
// cache and the token loop belong to the App (core/bridge).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"

namespace qmr {

// The built-in base addresses, used when QMR_ACCOUNT is not set.
inline constexpr std::string_view kProductionAccountBase = "https://account.quillmere.app";
inline constexpr std::string_view kStagingAccountBase = "https://account.staging.quillmere.app";

// Bytes of an answer body that are read; the rest is received and dropped.
inline constexpr size_t kMaxAccountAnswer = 1 << 20;

// The one answer record of every call. Every field is optional (empty when absent or not
// text); other keys are ignored.
struct AccountAnswer {
  std::string token;      // "token": an account token
  std::string account;    // "account": the account ID
  std::string device;     // "device": the device ID as the service knows it
  std::string challenge;  // "challenge": a challenge to sign
  std::string error;      // "error": the service's error text
};

// A request body: a flat object of text values. std::map keeps the keys in byte order, the
// order they are written in.
using AccountBody = std::map<std::string, std::string>;

// Unavailable "No connection. Try again when you're online.": the request could not be sent
// or no answer came (no network, name resolution, TLS, the deadline, cancelled). The
// underlying cause is dropped on purpose: the user can do nothing with it. When the caller's
// context was cancelled the same error comes with Code::Cancelled, so a stopping caller can
// stay quiet.
extern const Error errNoConnection;

// The account service's own refusal: an error whose message is exactly `msg` (the service's
// "error" text, or the status line such as "401 Unauthorized"). `code` tells the caller whether
// a retry may help: Invalid for a refusal, Unavailable for a service in trouble (5xx, 429).
Error serviceError(std::string msg, Code code = Code::Invalid);
// True when `e` or a cause in its chain is a serviceError.
bool isServiceError(const Error& e);
// The text of the first serviceError in the chain of `e`, or none.
std::optional<std::string> serviceErrorText(const Error& e);

// The base address of the account service, decided at each call: $QMR_ACCOUNT when set and
// not empty, with every trailing "/" removed; else the staging address when `serviceAddress`
// (the coordination service the core was opened with) contains "staging"; else production.
std::string accountBase(const std::string& serviceAddress);

// Decodes an answer body; a body that is not a JSON object, or is nested deeper than the JSON
// reader allows, leaves every field empty. Never throws.
AccountAnswer decodeAccountAnswer(std::string_view body);

// One request: `method` to base + path, with Content-Type "application/json" on every
// request (also a DELETE without a body), Authorization "Bearer <token>" when `token` is not
// empty, and `body` written as a JSON object when given. No redirect is followed: a 3xx is an
// answer like any other status. Blocks until the answer, ctx's deadline (the only time limit)
// or ctx's cancellation. Reads at most kMaxAccountAnswer bytes of the body.
// Returns the answer for status 200. Errors:
//   Invalid: the request cannot be built, with the builder's own text (a malformed QMR_ACCOUNT:
//     "invalid address \"URL\": <reason>"; see httpExchange); nothing was sent;
//   errNoConnection: nothing was sent or no answer came back, including deadline and cancel;
//   serviceError: any other status, with the answer's "error", or else the status line
//     (httpStatusText, http_client.h).
Result<AccountAnswer> accountRequest(const std::shared_ptr<Context>& ctx, std::string_view method,
                                     const std::string& base, std::string_view path,
                                     const std::optional<AccountBody>& body,
                                     std::string_view token);

// The e-mail address with white space trimmed at both ends and lower-cased, both by Unicode's
// rules (White_Space; simple lower-case mapping per code point), so that every device of an
// account derives the same salt from any spelling. Bytes that are not UTF-8 are kept as typed.
std::string NormaliseEmail(std::string_view email);

// The verifier sent instead of the password, so the password never leaves the device:
// Argon2id (t=3, m=64 MiB, p=4, 32 bytes) of the password's bytes exactly as typed, salted with
// the first 16 bytes of SHA-256("qmr-pw-v1|" + NormaliseEmail(email)); 43 characters of
// unpadded base64url. Costs 64 MiB and about a second of the calling thread.
// Errors: Unavailable "cannot compute the password verifier: <argon2's text>", for one when the
// 64 MiB cannot be had ("... Memory allocation error").
Result<std::string> passwordVerifier(std::string_view email, std::string_view password);

// The salt of passwordVerifier for this address.
std::array<uint8_t, 16> passwordSalt(std::string_view email);

// What the e-mail sign-in sends about this device.
struct DeviceFields {
  std::string pub;       // the device's public key as text (43 characters)
  std::string name;      // the device name from the configuration
  std::string platform;  // platformName()
};

// Body of POST "/v1/app/email/code": {"email": normalised address}.
AccountBody emailCodeBody(std::string_view email);

// Body of POST "/v1/app/email/signin": "app" ("quillmere"), "pub", "email" (normalised),
// "name", "platform", and
//   code and password given: "code" (trimmed) and "new_verifier" (verifier of the password);
//     a password of fewer than 8 Unicode code points fails with Invalid "Use a password of at
//     least 8 characters." before any verifier is computed;
//   only a code: "code";
//   no code: "verifier" (verifier of the password).
// A code of white space alone counts as no code.
// Blocks for the verifier's cost when a password is used; its error is returned.
Result<AccountBody> emailSignInBody(const DeviceFields& device, std::string_view email,
                                    std::string_view code, std::string_view password);

}  // namespace qmr
