// account_api.h: qmr-service's account side as the core's account client sees it: every
// "/v1/app/…" endpoint, the relay page, the test OIDC provider ("/oidc/…"), and the types of
// the test API (server_testing.h) that configures the provider and the fault knobs.
// The account side shares the coordination service's listener and state database: the base
// address of the account service (QMR_ACCOUNT) is the server's url(), e.g.
// "http://127.0.0.1:PORT". Every answer of "/v1/app/…" is JSON with Content-Type
// "application/json"; a refusal is {"error": "<sentence>"} with the status given below.
// Request bodies are JSON objects of text values; unknown keys are ignored; a missing key reads
// as "". A body that is not a JSON object: 400 "The request is not valid JSON.".
// A wrong method on a known path: 405 "Use POST for this address." (DELETE: "Use DELETE …").
//
// Device naming: "pub" is the device's Ed25519 key (43 characters, unpadded base64url);
// "dev" = the first 22 characters of DeviceNonce(pub). A dev has a record per account it signed
// in to (pub, name, platform, a signed-out mark); one of them is its current record, the one
// its renewals ("/v1/app/token") answer for. A sign-in registers (or renews) the record for its
// account and clears that record's signed-out mark. Since a sign-in names a key without proving
// that it holds it, the record becomes current only when the dev has no live current record
// (none, signed out, or of a deleted account); otherwise it waits until the key's holder signs
// in to that account on "/v1/connect" (the proof of the WebSocket session). So nobody without
// the key can change which account a device's renewals answer for, nor sign it out.
// Removing a device from an account (the "remove" request) marks its record there signed out:
// its key alone gets no token until it signs in again.
// Account tokens: 32 random bytes as unpadded base64url (43 characters), bound to the account
// and the device key "pub", valid 1 h; "/v1/join" and the WebSocket "token" request accept
// them only with that key. Only their SHA-256 is stored.
//
// POST "/v1/app/email/code"  {"email"}
//   The address is trimmed and lower-cased. Draws a 6-digit code (valid 15 min; a new code
//   replaces the old one, and expired ones are dropped) and prints on stderr exactly
//     qmr-service: e-mail code for ADDR: 123456
//   200 {}.  400 "Enter a valid e-mail address." (no "@" with text on both sides, spaces,
//   over 254 bytes).
//   429 "Too many codes were asked for. Ask again later. Time left: N minutes." (5 codes per
//   address and 10 per source network in any 10 minutes, 20 and 50 in any 24 hours; see
//   AccountLimits); 429 "Too many tries. Ask for a new code later. Time left: …" while the
//   address or the source is out of code tries (below).
//   Every 429 carries Retry-After (seconds); the time left reads "1 minute", "N minutes" up to
//   59, then "N hours", rounded up.
//
// POST "/v1/app/email/signin"  {"app","pub","email","name","platform", and one of:
//     "code"+"new_verifier" (create the account, or reset its password),
//     "code" alone (create the account if new; an existing one keeps its password),
//     "verifier" (password sign-in)}
//   200 {"token","account","device"} ("device" = the device ID of pub).
//   400 "This app is not known to the account service." (app != "quillmere")
//   400 "The device key is not valid."          400 "Enter a valid e-mail address."
//   400 "Send a code or a password verifier."   400 "The password verifier is not valid."
//       (a verifier or new_verifier that is not 32 bytes of unpadded base64url)
//   401 "That code is not right. Check the e-mail and try again." (a wrong code uses a try)
//   401 "That code is no longer valid. Ask for a new code." (none sent, expired, or already
//       used; a right code is used up by the sign-in)
//   401 "The e-mail address or password is not right." (no such account, no password set,
//       wrong verifier)
//   429 "Too many tries. Ask for a new code later. Time left: N minutes." Tries are counted
//       per address, not per code (a new code gives none back): 5 wrong codes per address in
//       any 10 minutes and 20 in any 24 hours, 10 and 50 per source network (wrong codes and
//       passwords together). Past them even the right code is refused until the time left.
//   429 "Too many tries. Try again later. Time left: N minutes." Likewise for passwords: 5 and
//       20 wrong verifiers per account, the source's count as above (a verifier for an address
//       without an account or password counts for the source).
//   The counts are stored: a restart gives none back. A refusal is logged once per source
//   network a minute.
//
// POST "/v1/app/signin"  {"app","pub","id_token","name","platform"[,"apple_code"
//     [,"apple_redirect"]]}
//   Checks the ID token of the test provider: EdDSA (Ed25519) signature with the provider's
//   key, "iss" = Server::oidcIssuer(), "aud" = the ID of a client configured on the provider,
//   "exp" (seconds) in the future, "nonce" = DeviceNonce(pub) (all 43 characters), "sub" not
//   empty. The account is the one linked to (iss, sub); a new one is created on first use.
//   "apple_code" and "apple_redirect" are recorded (see SignInRecord).
//   200 {"token","account","device"}.
//   400 app / device key as above; 400 "The sign-in token is missing."
//   401 "The sign-in token is not valid." (format or signature)
//   401 "The sign-in token is from another provider."   401 "The sign-in token is for another app."
//   401 "The sign-in token has expired. Sign in again." 401 "The sign-in token was made for
//   another device."
//
// POST "/v1/app/token/challenge"  {"dev"}
//   200 {"challenge"} (43 characters; valid 60 s; one use, whether the signature is right or
//   not). 401 {"error":"signed out"} when the dev's current record was signed out (DELETE
//   "/v1/app/device", or the device removed from the account) or its account deleted (DELETE
//   "/v1/app/me", or {"t":"delete_account"}). 404 "This computer is not signed in to an
//   account." for a dev never signed in.
// POST "/v1/app/token"  {"dev","challenge","sig"}
//   sig = unpadded base64url Ed25519 signature of "varnel-renew|"+challenge by the key
//   registered for dev. 200 {"account","token"} (the account of the dev's current record).
//   401 {"error":"signed out"} as above;
//   401 "The challenge is not valid. Ask for a new one." (unknown, expired, used, other dev);
//   401 "The signature is not valid."; 404 as above.
//
// DELETE "/v1/app/device"  (Authorization "Bearer TOKEN", no body)
//   Signs the token's key out of the token's account: that record is marked signed out (its
//   dev answers "signed out" while it is the current one) and every token of that key on the
//   account is revoked. 200 {}.
//   401 "The account token is not valid. Sign in again." (missing, unknown, expired token).
// DELETE "/v1/app/me"  (Authorization "Bearer TOKEN", no body)
//   Deletes the account at the account service: its e-mail and provider links (a later
//   sign-in with the same address makes a new account), its password, every token; every dev
//   of the account answers "signed out". The coordination record (device list, sessions) stays
//   until a device's {"t":"delete_account"} request, which the core sends right after.
//   200 {}. 401 as above.
//
// POST "/v1/app/apple/return"  (the relay page; a form post, application/x-www-form-urlencoded,
//     keys "state","id_token","code" or "state","error","error_description")
//   303 with Location "http://127.0.0.1:PORT/?" + the non-empty ones of code, error,
//   error_description, id_token, state, form-encoded, keys in byte order. PORT = the digits
//   before the first "." of state, 1-65535. Anything else (no dot, not digits, 0, > 65535):
//   400 text/plain "The sign-in answer does not name a Quillmere window." Never another host.
//
// Test OIDC provider (issuer Server::oidcIssuer() = url() + "/oidc"):
// GET "/oidc/authorize"  query: client_id, response_type ("code" or "code id_token"),
//     response_mode ("form_post" or none), redirect_uri, scope, state, nonce,
//     code_challenge, code_challenge_method, prompt (ignored).
//   Approves at once the user set with setOidcUserForTest (no user: error "access_denied",
//   description "No user is signed in at the test provider.").
//   400 text/plain, no redirect: unknown client_id ("unknown client"), redirect_uri neither
//   a loopback address ("http://127.0.0.1:P/", "http://localhost:P/", "http://[::1]:P/",
//   any path) nor the relay page (url() + "/v1/app/apple/return"), or an unknown
//   response_type.
//   "code": needs code_challenge with code_challenge_method "S256" (else error
//     "invalid_request" to the redirect); 303 to redirect_uri?code=C&state=S (or
//     ?error=E[&error_description=D]&state=S).
//   "code id_token" (+ "form_post"): 200 text/html, an auto-submitting form that POSTs
//     code, id_token, state (or error, error_description, state) to redirect_uri. A scripted
//     browser finds, one per line:
//       <form method="post" action="REDIRECT_URI">
//       <input type="hidden" name="KEY" value="VALUE">   (keys in byte order)
//     with & < > " ' in REDIRECT_URI, KEY and VALUE written as &amp; &lt; &gt; &quot; &#39;.
//     Post the inputs form-encoded (Content-Type application/x-www-form-urlencoded).
//   "response_mode" other than "form_post": 303 as for "code", also for "code id_token".
//   Codes: 43 characters, single use, valid 5 min.
// POST "/oidc/token"  form: grant_type=authorization_code, code, redirect_uri, client_id,
//     code_verifier, client_secret (required exactly when the client has one).
//   200 {"access_token","expires_in":3600,"id_token","token_type":"Bearer"}.
//   401 {"error":"invalid_client"} (unknown client, wrong or missing secret).
//   400 {"error":"invalid_grant","error_description":...} (unknown, used or expired code;
//   other client or redirect_uri; S256(code_verifier) != code_challenge).
//   400 {"error":"unsupported_grant_type"}.
// GET "/oidc/keys"  {"keys":[{"alg":"EdDSA","crv":"Ed25519","kid","kty":"OKP","use":"sig",
//     "x"}]}: the provider's public key (unpadded base64url).
//
// ID tokens: JWT "B64(header).B64(claims).B64(sig)", unpadded base64url;
//   header {"alg":"EdDSA","kid":<kid>,"typ":"JWT"}; claims {"aud","email","email_verified":
//   true,"exp","iat","iss","nonce","preferred_username"(when set),"sub"}; exp = iat + 600 s;
//   sig = Ed25519 (RFC 8032) over the ASCII of the first two parts. The provider key is made
//   at first start and kept in the state database. nettle: ed25519_sha512_verify.
//
// Test API (server_testing.h): setOidcClientForTest, setOidcUserForTest, setOidcErrorForTest,
// mintIdTokenForTest, setHttpFaultsForTest, emailCodeForTest, signInsForTest; and
// Server::oidcIssuer().
// Provider clients, user, error and the fault knobs live in memory (a test sets them after
// each start); accounts, links, passwords, codes, counted tries, devs, challenges, provider
// codes and the provider key are in the state database and survive a restart.
// Fault knobs match by path on every plain HTTP request of the listener, so they also cover
// "/v1/join" (HttpFault::lacking("/v1/join"): 200 {} without "account") and "/oidc/token".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qmr::svc {

// The relay page's path, appended to the server's url().
inline constexpr const char* kRelayPath = "/v1/app/apple/return";

// A client registered with the test provider. An empty secret: a public client (PKCE only).
struct OidcClient {
  std::string id;
  std::string secret;
};

// The user the test provider approves at "/oidc/authorize". sub empty: nobody signed in.
struct OidcUser {
  std::string sub;
  std::string email;
  std::string preferredUsername;  // left out of the token when empty
};

// Claims of a token minted directly (mintIdTokenForTest), for "test_sign_in" and
// "apple_sign_in" and for the bad-token rows. Empty iss: oidcIssuer(); exp 0: now + 600 s.
struct IdTokenClaims {
  std::string iss;
  std::string aud;
  std::string sub;
  std::string email;
  std::string preferredUsername;
  std::string nonce;
  int64_t exp = 0;  // seconds since 1970
};

// One successful "/v1/app/signin" or "/v1/app/email/signin", as recorded.
struct SignInRecord {
  std::string account;
  std::string dev;
  std::string method;  // "oidc" or "email"
  std::string appleCode;
  std::string appleRedirect;
};

// A canned or slowed answer for one path, checked before the path's own handler. The first
// matching fault with uses left applies. status 0: the normal answer, after `delay`.
struct HttpFault {
  std::string path;  // exact path ("/v1/app/token", "/oidc/token", "/v1/join"); "" = any
  int status = 0;
  std::string contentType = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer (real time; the loop keeps running)
  int uses = -1;                       // requests it applies to; -1: every one

  // 401 {"error":"signed out"}
  static HttpFault signedOut(std::string path);
  // 400 {"error":"invalid_grant"} (no description)
  static HttpFault invalidGrant(std::string path = "/oidc/token");
  // 502 with an HTML body
  static HttpFault badGateway(std::string path);
  // 200 {} : the value the call needs ("token", "challenge", "id_token", "account") missing
  static HttpFault lacking(std::string path);
  // 500 with a body that is not JSON
  static HttpFault serverErrorText(std::string path);
  // the normal answer, `delay` late
  static HttpFault slow(std::string path, std::chrono::milliseconds delay);
};

// The test provider's refusal at "/oidc/authorize" (sent to the redirect, or posted to the
// relay page): error set, description optional. Empty error: approve.
struct OidcError {
  std::string error;
  std::string description;
};

}  // namespace qmr::svc
