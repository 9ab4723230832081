/*
 * Answers the HTTP requests by which a device signs in, renews its token, signs out or deletes its
 * account. http picks a handler by path; the e-mail and provider sign-ins all end in signedIn,
 * which records the device and issues a token. Renewal takes two requests: challenge stores a
 * random text for the dev, and token uses it up and checks the key's signature over it. The e-mail
 * handlers ask freeAt whether the sender, address or account is out of tries before they look at a
 * code or verifier, and count adds to those tallies.
 */
#include "services/accounts.h"

#include <fmt/format.h>
#include <nettle/eddsa.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include "core/account/encoding.h"
#include "core/account/identity.h"
#include "core/account/secure_random.h"
#include "core/base/form_encoding.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/name_chars.h"
#include "services/form.h"
#include "services/source_key.h"
#include "services/sql.h"

namespace qmr::svc {

namespace {

constexpr size_t kMaxEmail = 254;
constexpr size_t kMaxName = 64;
// The dev is this many leading characters of the key's DeviceNonce. It is stored in the device
// records, so another length would stop existing devices from matching theirs.
constexpr size_t kDevLength = 22;

const char* const kBadJson = "The request is not valid JSON.";
const char* const kBadApp = "This app is not known to the account service.";
const char* const kBadKey = "The device key is not valid.";
const char* const kBadEmail = "Enter a valid e-mail address.";
const char* const kNoProof = "Send a code or a password verifier.";
const char* const kBadVerifier = "The password verifier is not valid.";
const char* const kWrongCode = "That code is not right. Check the e-mail and try again.";
const char* const kStaleCode = "That code is no longer valid. Ask for a new code.";
const char* const kWrongPassword = "The e-mail address or password is not right.";
const char* const kNoIdToken = "The sign-in token is missing.";
const char* const kOtherIssuer = "The sign-in token is from another provider.";
const char* const kOtherAudience = "The sign-in token is for another app.";
const char* const kExpired = "The sign-in token has expired. Sign in again.";
const char* const kOtherDevice = "The sign-in token was made for another device.";
// Sent with a 401 by both renewal steps when the dev's current record is signed out or its account
// is gone. A dev without a current record gets kUnknownDev and a 404 instead.
const char* const kSignedOut = "signed out";
const char* const kUnknownDev = "This computer is not signed in to an account.";
const char* const kBadChallenge = "The challenge is not valid. Ask for a new one.";
const char* const kBadSig = "The signature is not valid.";
const char* const kBadToken = "The account token is not valid. Sign in again.";
const char* const kSaveFailed = "The service could not save the change. Try again later.";
const char* const kNoWindow = "The sign-in answer does not name a Quillmere window.";
const char* const kTooManyCodeTries = "Too many tries. Ask for a new code later.";
const char* const kTooManyPasswordTries = "Too many tries. Try again later.";
const char* const kTooManyCodes = "Too many codes were asked for. Ask again later.";

// The JSON answers are built here; relayReturn fills in its own plain-text answers.
HttpAnswer answer(int status, const json& j) {
  HttpAnswer a;
  a.status = status;
  a.body = dumpJson(j);
  return a;
}

HttpAnswer refuse(int status, std::string_view sentence) {
  return answer(status, json{{"error", sentence}});
}

HttpAnswer ok() { return answer(200, json::object()); }

// A member as text; anything that is not a string reads as "".
std::string text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Once a first character that is not a space is found, the search for the last one must succeed
// too, so the length is at least 1.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Checks the shape only: a single @ with something on both sides, and no spaces or control
// characters. A domain without a dot passes, and so do bytes from 0x80 up. The length limit counts
// bytes, not characters.
bool validEmail(std::string_view e) {
  if (e.empty() || e.size() > kMaxEmail) return false;
  auto at = e.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == e.size()) return false;
  if (e.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : e) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A verifier is 32 bytes in unpadded base64url, which makes 43 characters. Only the form is
// checked here; the comparison uses a hash of the text as sent.
bool validVerifier(std::string_view v) {
  auto raw = decodeBase64UrlNoPad(v);
  return raw && raw->size() == 32;
}

std::string sha256Hex(std::string_view s) {
  sha256_ctx ctx;
  nettle_sha256_init(&ctx);
  nettle_sha256_update(&ctx, s.size(), reinterpret_cast<const uint8_t*>(s.data()));
  std::array<uint8_t, 32> digest;
  nettle_sha256_digest(&ctx, digest.size(), digest.data());
  return hexLower(digest);
}

// Compares the bytes in constant time, so the time taken does not show how many leading characters
// matched. Only a difference in length returns early.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && nettle_memeql_sec(a.data(), b.data(), a.size()) != 0;
}

// Six decimal digits, uniform.
Result<std::string> drawCode() {
  for (;;) {
    std::array<uint8_t, 4> raw;
    if (auto r = secureRandom(raw); !r) return r.error();
    uint32_t n = uint32_t(raw[0]) << 24 | uint32_t(raw[1]) << 16 | uint32_t(raw[2]) << 8 | raw[3];
    // Values from 4294000000 up are drawn again. Taking them modulo 1000000 would make the 967296
    // lowest codes slightly more likely than the rest.
    if (n >= 4294000000u) continue;  // the largest multiple of 10^6 that fits
    // Padded with zeros, so 42 becomes "000042". The sign-in compares text, and the zeros have to
    // be typed as well.
    return fmt::format("{:06}", n % 1000000);
  }
}

std::string devOf(const PubKey& pub) { return DeviceNonce(pub).substr(0, kDevLength); }

// The scheme must be written exactly "Bearer " with that capital and space. With any other header
// the result is empty, and the callers look that up like a token.
std::string bearer(const std::string& authorization) {
  constexpr std::string_view prefix = "Bearer ";
  if (!authorization.starts_with(prefix)) return {};
  return std::string(trim(std::string_view(authorization).substr(prefix.size())));
}

}  // namespace

// Codes, links and tries are all keyed by this result, so two spellings that differ in ASCII case
// or outer spaces reach the same rows. Letters outside A to Z keep their case, whatever the
// locale.
std::string normaliseEmail(std::string_view email) {
  std::string out(trim(email));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

Accounts::Accounts(Store& store, AccountStore& rows, OidcProvider& provider, Clock& clock,
                   AccountLimits limits)
    : store(store), rows(rows), provider(provider), clock(clock), limits(limits) {}

// The cause goes to the log, while the client gets a 500 with a general sentence that shows
// nothing of the database error.
HttpAnswer Accounts::storeFailed(std::string_view what, const Error& e) {
  logf("qmr-service: {}: {}", what, e.text());
  return refuse(500, kSaveFailed);
}

// Paths match exactly, and the method is checked once the path is known: a known path with the
// wrong method gets 405, an unknown one 404. The two DELETE paths and the provider's return are
// handled before the table because they carry no JSON body to parse.
HttpAnswer Accounts::http(const HttpRequest& req) {
  auto path = pathOf(req.target);
  const bool post = req.method == "POST";
  const bool del = req.method == "DELETE";
  if (path == "/v1/app/device" || path == "/v1/app/me") {
    if (!del) return refuse(405, "Use DELETE for this address.");
    return path == "/v1/app/device" ? signOut(req) : deleteMe(req);
  }
  if (path == "/v1/app/apple/return") {
    if (!post) return refuse(405, "Use POST for this address.");
    return relayReturn(req);
  }
  using Handler = HttpAnswer (Accounts::*)(const HttpRequest&, const json&);
  static const std::pair<std::string_view, Handler> kJsonPosts[] = {
      {"/v1/app/email/code", &Accounts::emailCode},
      {"/v1/app/email/signin", &Accounts::emailSignIn},
      {"/v1/app/signin", &Accounts::providerSignIn},
      {"/v1/app/token/challenge", &Accounts::challenge},
      {"/v1/app/token", &Accounts::token},
  };
  for (const auto& [p, handler] : kJsonPosts) {
    if (path != p) continue;
    if (!post) return refuse(405, "Use POST for this address.");
    auto body = parseJson(req.body);
    // The handlers look members up by name, so a body that is valid JSON but not an object, such
    // as a list, is refused here as well.
    if (!body || !body->is_object()) return refuse(400, kBadJson);
    return (this->*handler)(req, *body);
  }
  return refuse(404, "There is nothing at this address.");
}

TryLimit Accounts::limitOf(TryKind kind) const {
  switch (kind) {
    case TryKind::WrongCode:
      return limits.wrongCodesPerAddress;
    case TryKind::WrongPassword:
      return limits.wrongPasswordsPerAccount;
    case TryKind::WrongFrom:
      return limits.wrongPerSource;
    case TryKind::CodeAsked:
      return limits.codesPerAddress;
    case TryKind::CodeAskedFrom:
      return limits.codesPerSource;
  }
  // Reached only for a value that is none of the enumerators; the switch returns for each of
  // those.
  return {};
}

// Zero means another try is allowed now; any other result is the time in milliseconds when one
// will be.
Result<int64_t> Accounts::freeAt(TryKind kind, const std::string& subject, int64_t now) {
  TryLimit limit = limitOf(kind);
  // No more rows are read than the larger of the two limits. With 5 per ten minutes and 20 per
  // day, the newest 20 times are enough to tell whether either is used up. The 1 keeps the count
  // positive when both limits are zero.
  size_t most = size_t(std::max({limit.perTenMinutes, limit.perDay, 1}));
  auto times = rows.tries(kind, subject, now - kDayMs, most);
  if (!times) return times.error();
  return svc::freeAt(*times, now, limit);
}

// The latest of the times wins, since every check has to be clear. If the sender is free (0) but
// the address is blocked until 5000, the result is 5000.
Result<int64_t> Accounts::freeAt(
    std::initializer_list<std::pair<TryKind, const std::string&>> checks, int64_t now) {
  int64_t until = 0;
  for (const auto& [kind, subject] : checks) {
    auto at = freeAt(kind, subject, now);
    if (!at) return at.error();
    until = std::max(until, *at);
  }
  return until;
}

// One transaction for the whole list, so a wrong guess is not counted against the account but
// missed for the sender. Callers turn a failure here into a 500, so the sender does not learn the
// outcome of a guess that went uncounted.
Result<> Accounts::count(std::initializer_list<std::pair<TryKind, const std::string&>> tries,
                         int64_t now) {
  auto tx = Tx::begin(store.handle());
  if (!tx) return tx.error();
  for (const auto& [kind, subject] : tries) {
    if (auto r = rows.addTry(kind, subject, now); !r) return r;
  }
  return tx->commit();
}

HttpAnswer Accounts::tooMany(Refusal why, const std::string& source, const std::string& subject,
                             int64_t until, int64_t now) {
  // The sentence the client shows, and what the log line says there were too many of.
  const auto [sentence, what] =
      why == Refusal::CodeTries       ? std::pair(kTooManyCodeTries, "code tries")
      : why == Refusal::PasswordTries ? std::pair(kTooManyPasswordTries, "password tries")
                                      : std::pair(kTooManyCodes, "code requests");
  int64_t left = until - now;
  // Only the log line depends on refusalLog; the 429 is sent either way. The source is the key, so
  // one sender's refusals do not hold back the line for another.
  if (refusalLog.due(source, now)) {
    logf("qmr-service: too many {} ({} from {}): refused for {} s", what, subject, source,
         (left + 999) / 1000);
  }
  HttpAnswer a = refuse(429, fmt::format("{} Time left: {}.", sentence, waitText(left)));
  // Rounded up to whole seconds: 1 ms left gives 1 and 1500 ms gives 2. Rounding down would invite
  // a retry that is still refused.
  a.retryAfter = (left + 999) / 1000;
  return a;
}

HttpAnswer Accounts::emailCode(const HttpRequest& req, const json& body) {
  std::string email = normaliseEmail(text(body, "email"));
  if (!validEmail(email)) return refuse(400, kBadEmail);
  std::string source = sourceKey(req.remote);
  int64_t now = clock.wallMillis();
  auto asked = freeAt({{TryKind::CodeAskedFrom, source}, {TryKind::CodeAsked, email}}, now);
  if (!asked) return storeFailed("e-mail code", asked.error());
  if (*asked) return tooMany(Refusal::CodeRequests, source, email, *asked, now);
  // A code that could not be used would only mislead: the address is out of tries for now.
  auto tried = freeAt({{TryKind::WrongFrom, source}, {TryKind::WrongCode, email}}, now);
  if (!tried) return storeFailed("e-mail code", tried.error());
  if (*tried) return tooMany(Refusal::CodeTries, source, email, *tried, now);
  auto code = drawCode();
  if (!code) return storeFailed("e-mail code", code.error());
  // Counted before the code is stored and printed, so a request whose code could not be saved
  // still uses up one of the allowed requests.
  if (auto r = count({{TryKind::CodeAskedFrom, source}, {TryKind::CodeAsked, email}}, now); !r) {
    return storeFailed("e-mail code", r.error());
  }
  // Replaces an earlier code for the address, so only the newest one works. The tally of wrong
  // tries is kept apart and is not reset by this.
  auto put = rows.putEmailCode(email, EmailCode{*code, now + limits.codeLifetimeMs}, now);
  if (!put) return storeFailed("e-mail code", put.error());
  // The local service has no mail to send: whoever runs it reads the code here.
  fmt::print(stderr, "qmr-service: e-mail code for {}: {}\n", email, *code);
  std::fflush(stderr);
  return ok();
}

// Checks the form of the request before any row is read, then chooses the way in. A code takes
// precedence: when both a code and a verifier are sent, the verifier is ignored. new_verifier
// matters only beside a code, so it is checked only then.
HttpAnswer Accounts::emailSignIn(const HttpRequest& req, const json& body) {
  if (text(body, "app") != "quillmere") return refuse(400, kBadApp);
  auto pub = ParsePub(text(body, "pub"));
  if (!pub) return refuse(400, kBadKey);
  std::string email = normaliseEmail(text(body, "email"));
  if (!validEmail(email)) return refuse(400, kBadEmail);
  std::string code(trim(text(body, "code")));
  std::string newVerifier = text(body, "new_verifier");
  std::string verifier = text(body, "verifier");
  if (code.empty() && verifier.empty()) return refuse(400, kNoProof);
  if (!code.empty() && !newVerifier.empty() && !validVerifier(newVerifier)) {
    return refuse(400, kBadVerifier);
  }
  if (code.empty() && !validVerifier(verifier)) return refuse(400, kBadVerifier);
  if (code.empty()) return passwordSignIn(req, body, *pub, email, verifier);
  return codeSignIn(req, body, *pub, email, code);
}

// The sender's limit is checked before the address is looked up, the account's limit after it,
// because wrong passwords are counted per account and the account is not known until then. An
// unknown address, an account without a password and a wrong password all get the same 401.
HttpAnswer Accounts::passwordSignIn(const HttpRequest& req, const json& body, const PubKey& pub,
                                    const std::string& email, const std::string& verifier) {
  std::string source = sourceKey(req.remote);
  int64_t now = clock.wallMillis();
  auto fromSource = freeAt({{TryKind::WrongFrom, source}}, now);
  if (!fromSource) return storeFailed("e-mail sign-in", fromSource.error());
  if (*fromSource) return tooMany(Refusal::PasswordTries, source, email, *fromSource, now);
  auto have = rows.link("email", email);
  if (!have) return storeFailed("e-mail sign-in", have.error());
  // An empty verifier means the account was signed in to by code and has no password set.
  if (!*have || (*have)->verifier.empty()) {
    // Nothing to guess here, but a sender trying addresses one after another is guessing.
    if (auto r = count({{TryKind::WrongFrom, source}}, now); !r) {
      return storeFailed("e-mail sign-in", r.error());
    }
    return refuse(401, kWrongPassword);
  }
  const std::string& account = (*have)->account;
  auto locked = freeAt({{TryKind::WrongPassword, account}}, now);
  if (!locked) return storeFailed("e-mail sign-in", locked.error());
  // Even the right password: an answer that differed would tell the guesser it had found it.
  if (*locked) return tooMany(Refusal::PasswordTries, source, email, *locked, now);
  // The stored value is the hex SHA-256 of the verifier text, so the text sent is hashed the same
  // way before the two are compared.
  if (!sameText((*have)->verifier, sha256Hex(verifier))) {
    if (auto r = count({{TryKind::WrongPassword, account}, {TryKind::WrongFrom, source}}, now);
        !r) {
      return storeFailed("e-mail sign-in", r.error());
    }
    return refuse(401, kWrongPassword);
  }
  return signedIn(account, pub, body, "email", "", "");
}

HttpAnswer Accounts::codeSignIn(const HttpRequest& req, const json& body, const PubKey& pub,
                                const std::string& email, const std::string& code) {
  std::string source = sourceKey(req.remote);
  int64_t now = clock.wallMillis();
  // Even a right code is refused while the address or the sender is out of tries: an answer
  // that differed would tell the guesser it had found it.
  auto locked = freeAt({{TryKind::WrongFrom, source}, {TryKind::WrongCode, email}}, now);
  if (!locked) return storeFailed("e-mail sign-in", locked.error());
  if (*locked) return tooMany(Refusal::CodeTries, source, email, *locked, now);
  auto sent = rows.emailCode(email);
  if (!sent) return storeFailed("e-mail sign-in", sent.error());
  // A missing or expired code is not counted as a wrong try, since there was nothing valid to
  // guess. The result of the drop is ignored: a leftover row is refused again by this check and
  // purged when the next code is put.
  if (!*sent || (*sent)->expires <= now) {
    if (*sent) (void)rows.dropEmailCode(email);
    return refuse(401, kStaleCode);
  }
  // A wrong guess leaves the code in place, so a mistyped digit can be corrected until the tries
  // run out.
  if (!sameText((*sent)->code, code)) {
    if (auto r = count({{TryKind::WrongCode, email}, {TryKind::WrongFrom, source}}, now); !r) {
      return storeFailed("e-mail sign-in", r.error());
    }
    return refuse(401, kWrongCode);
  }
  // The code is dropped before anything is granted, and a failure to drop it ends the sign-in. It
  // therefore works once; if a later step fails, a new code has to be asked for.
  if (auto r = rows.dropEmailCode(email); !r) return storeFailed("e-mail sign-in", r.error());
  auto account = rows.linkOrCreate("email", email, now);
  if (!account) return storeFailed("e-mail sign-in", account.error());
  std::string newVerifier = text(body, "new_verifier");
  // The code has proved the address, so the old password is not asked for; this also serves to set
  // a new one. Without new_verifier the stored hash stays as it is.
  if (!newVerifier.empty()) {
    if (auto r = rows.setVerifier("email", email, sha256Hex(newVerifier)); !r) {
      return storeFailed("e-mail sign-in", r.error());
    }
  }
  return signedIn(*account, pub, body, "email", "", "");
}

// The token's signature is checked first, and its claims are read only after that. Issuer,
// audience, expiry and nonce must then all fit before an account is looked up or created.
HttpAnswer Accounts::providerSignIn(const HttpRequest&, const json& body) {
  if (text(body, "app") != "quillmere") return refuse(400, kBadApp);
  auto pub = ParsePub(text(body, "pub"));
  if (!pub) return refuse(400, kBadKey);
  std::string idToken = text(body, "id_token");
  if (idToken.empty()) return refuse(400, kNoIdToken);
  auto claims = verifyIdToken(provider.key().pub, idToken);
  if (!claims) return refuse(401, claims.error().message);
  if (text(*claims, "iss") != provider.issuer()) return refuse(401, kOtherIssuer);
  bool audience = false;
  // The aud claim may be a single string or a list. With a list, one client known to the provider
  // is enough; entries that are not strings are skipped.
  if (auto aud = claims->find("aud"); aud != claims->end()) {
    if (aud->is_string()) {
      audience = provider.knowsClient(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) audience = audience || (a.is_string() && provider.knowsClient(a));
    }
  }
  if (!audience) return refuse(401, kOtherAudience);
  auto exp = claims->find("exp");
  auto seconds =
      exp == claims->end() ? Result<int64_t>(fail(Code::Invalid, "no exp")) : jsonInt(*exp);
  // exp is in seconds and the clock in milliseconds: 1700000000 becomes 1700000000000. A token
  // without a readable exp is treated as expired, as is one that expires at this very millisecond.
  if (!seconds || *seconds * 1000 <= clock.wallMillis()) return refuse(401, kExpired);
  // The nonce is derived from the device's public key, which ties the token to that key. A token
  // obtained for one device is refused when it is sent with the key of another.
  if (text(*claims, "nonce") != DeviceNonce(*pub)) return refuse(401, kOtherDevice);
  std::string sub = text(*claims, "sub");
  if (sub.empty()) return refuse(401, "The sign-in token is not valid.");
  // The issuer is part of the subject, so the same sub from another issuer would be a different
  // identity. Changing this format would cut existing accounts off from their links.
  auto account = rows.linkOrCreate("oidc", provider.issuer() + "|" + sub, clock.wallMillis());
  if (!account) return storeFailed("sign-in", account.error());
  return signedIn(*account, *pub, body, "oidc", text(body, "apple_code"),
                  text(body, "apple_redirect"));
}

// The shared last step of the sign-ins, called once the caller has settled which account it is.
// The three writes are separate: if a later one fails the client gets a 500, but the device record
// from the first stays.
HttpAnswer Accounts::signedIn(const std::string& account, const PubKey& pub, const json& body,
                              const std::string& method, const std::string& appleCode,
                              const std::string& appleRedirect) {
  int64_t now = clock.wallMillis();
  AppDevice d{devOf(pub),
              account,
              PubText(pub),
              cleanName(text(body, "name"), kMaxName),
              cleanName(text(body, "platform"), kMaxName),
              false};
  // Whether this record became the key's current one or waits for the key's holder to sign in
  // over the WebSocket (keyProven), the token is for this account and key only.
  if (auto r = rows.registerDevice(d, now); !r) return storeFailed("sign-in", r.error());
  auto token = store.issueToken(account, d.pub, now + limits.tokenLifetimeMs, now);
  if (!token) return storeFailed("sign-in", token.error());
  if (auto r =
          rows.recordSignIn(SignInRecord{account, d.dev, method, appleCode, appleRedirect}, now);
      !r) {
    return storeFailed("sign-in", r.error());
  }
  return answer(200,
                json{{"account", account}, {"device", DeviceIDFromPub(pub)}, {"token", *token}});
}

// First half of a renewal. It needs no proof yet: the challenge is useless without a signature by
// the recorded key, which token checks.
HttpAnswer Accounts::challenge(const HttpRequest&, const json& body) {
  std::string dev = text(body, "dev");
  auto d = rows.appDevice(dev);
  if (!d) return storeFailed("challenge", d.error());
  if (!*d) return refuse(404, kUnknownDev);
  // The account is checked as well as the mark, because a record can be live while its account no
  // longer exists.
  auto exists = store.accountExists((*d)->account);
  if (!exists) return storeFailed("challenge", exists.error());
  if ((*d)->signedOut || !*exists) return refuse(401, kSignedOut);
  std::array<uint8_t, 32> raw;
  if (auto r = secureRandom(raw); !r) return storeFailed("challenge", r.error());
  std::string c = base64UrlNoPad(raw);
  int64_t now = clock.wallMillis();
  // Stored with the dev it was made for, so that token can refuse it when it comes back with
  // another dev.
  if (auto r = rows.putChallenge(c, Challenge{dev, now + limits.challengeLifetimeMs}, now); !r) {
    return storeFailed("challenge", r.error());
  }
  return answer(200, json{{"challenge", c}});
}

HttpAnswer Accounts::token(const HttpRequest&, const json& body) {
  std::string dev = text(body, "dev");
  std::string challengeText = text(body, "challenge");
  // The record is read again and not carried over from the challenge, so a sign-out between the
  // two requests stops the renewal.
  auto d = rows.appDevice(dev);
  if (!d) return storeFailed("token", d.error());
  if (!*d) return refuse(404, kUnknownDev);
  auto exists = store.accountExists((*d)->account);
  if (!exists) return storeFailed("token", exists.error());
  if ((*d)->signedOut || !*exists) return refuse(401, kSignedOut);
  auto c = rows.takeChallenge(challengeText);  // used up whatever follows
  if (!c) return storeFailed("token", c.error());
  int64_t now = clock.wallMillis();
  if (!*c || (*c)->dev != dev || (*c)->expires <= now) return refuse(401, kBadChallenge);
  // The key comes from the stored record, not from the request. Otherwise the sender could name a
  // dev and sign with a key of its own.
  auto pub = ParsePub((*d)->pub);
  auto sig = decodeBase64UrlNoPad(text(body, "sig"));
  // The signature covers this prefix and the challenge text as sent, not its decoded bytes.
  // Clients build the same string, so a change here breaks their renewals. The prefix keeps a
  // signature made for something else from passing as a renewal.
  std::string signedText = "varnel-renew|" + challengeText;
  // The length has to be checked first, because the verify call takes a bare pointer and reads 64
  // bytes from it.
  if (!pub || !sig || sig->size() != 64 ||
      ed25519_sha512_verify(pub->data(), signedText.size(),
                            reinterpret_cast<const uint8_t*>(signedText.data()),
                            sig->data()) != 1) {
    return refuse(401, kBadSig);
  }
  auto token = store.issueToken((*d)->account, (*d)->pub, now + limits.tokenLifetimeMs, now);
  if (!token) return storeFailed("token", token.error());
  // The account too: a device whose later sign-in to another account failed half-way must be
  // able to tell a token of that account from one of its own.
  return answer(200, json{{"account", (*d)->account}, {"token", *token}});
}

// Not reached through http. There is no answer to carry an error, so a failure is only logged and
// the current record stays as it was; a key that does not parse is ignored.
void Accounts::keyProven(const std::string& account, const std::string& pub) {
  auto key = ParsePub(pub);
  if (!key) return;
  auto moved = rows.proveKey(devOf(*key), account, clock.wallMillis());
  if (!moved) logf("qmr-service: key proven: {}", moved.error().text());
}

HttpAnswer Accounts::signOut(const HttpRequest& req) {
  int64_t now = clock.wallMillis();
  auto grant = store.findToken(bearer(req.authorization), now);
  if (!grant) {
    // An unknown token is the client's matter and gets 401, while any other error is a storage
    // failure and gets 500, so that the client does not take it for a lost sign-in.
    if (grant.error().code == Code::NotFound) return refuse(401, kBadToken);
    return storeFailed("sign-out", grant.error());
  }
  // Account and key both come from the token, so a device can sign out only itself, and only from
  // the account the token was issued for.
  if (auto r = rows.signOutKey(grant->account, grant->pub, now); !r) {
    return storeFailed("sign-out", r.error());
  }
  return ok();
}

HttpAnswer Accounts::deleteMe(const HttpRequest& req) {
  auto grant = store.findToken(bearer(req.authorization), clock.wallMillis());
  if (!grant) {
    if (grant.error().code == Code::NotFound) return refuse(401, kBadToken);
    return storeFailed("delete account", grant.error());
  }
  // Ends the account's tokens on all its devices, including the one used for this request.
  if (auto r = rows.closeAccount(grant->account); !r) {
    return storeFailed("delete account", r.error());
  }
  return ok();
}

// Turns a provider's form POST into a redirect to a port on the user's own machine. The port is
// the part of state before the first dot: "49152.abc" leads to port 49152. The host is fixed to
// loopback, so the form can choose the port but not another machine.
HttpAnswer Accounts::relayReturn(const HttpRequest& req) {
  auto form = parseForm(req.body);
  auto field = [&](const char* k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  std::string state = field("state");
  auto dot = state.find('.');
  std::string_view port = std::string_view(state).substr(0, dot);
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
  // Refuses a state without a dot, an empty or non-numeric port, one too large for the number
  // type, and values outside 1 to 65535, such as 70000. The number is formatted afresh into the
  // address, so none of the raw text before the dot goes into the host part.
  if (dot == std::string::npos || !digits || ec != std::errc() ||
      end != port.data() + port.size() || n < 1 || n > 65535) {
    HttpAnswer a;
    a.status = 400;
    a.body = std::string(kNoWindow) + "\n";
    a.contentType = "text/plain; charset=utf-8";
    return a;
  }
  std::map<std::string, std::string> query;
  // Only these fields are passed on, and empty ones are left out. state goes through whole, port
  // included, so the receiver can compare it with the one it sent.
  for (const char* k : {"code", "error", "error_description", "id_token", "state"}) {
    if (std::string v = field(k); !v.empty()) query[k] = v;
  }
  HttpAnswer a;
  // 303 makes the browser follow with a GET, so the fields travel in the query and the form is not
  // posted again.
  a.status = 303;
  a.location = fmt::format("http://127.0.0.1:{}/?{}", n, formEncode(query));
  a.contentType = "text/plain; charset=utf-8";
  return a;
}

}  // namespace qmr::svc
