// account_store.h: the account side's rows in qmr-service's state database (tables made by
// store.cpp's schema): the ways into an account (an e-mail address with its password verifier
// hash, a provider's subject), pending e-mail codes, counted tries (TryKind), the device keys
// that signed in (a record per "dev" and account with its signed-out mark, one of them the
// dev's current record), token challenges, the sign-in record, the test provider's
// authorization codes and its signing key. Every change is one statement or one transaction.
//
// A dev's current record is the account its token renewals answer for. A sign-in names a key
// without proving that it holds it, so it never takes the place of another account's live
// record (one not signed out, of an account that still exists): only proveKey does, called
// when the key's holder has signed in to that account over the WebSocket.
// Owned by the server beside the Store it reads through. Not thread-safe: loop thread only.
// Times are milliseconds since 1970, from the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "services/account_api.h"
#include "services/store.h"
#include "services/try_limits.h"

namespace qmr::svc {

struct EmailCode {
  std::string code;
  int64_t expires = 0;
};

struct AppDevice {
  std::string dev;
  std::string account;
  std::string pub;
  std::string name;
  std::string platform;
  bool signedOut = false;
};

struct Challenge {
  std::string dev;
  int64_t expires = 0;
};

struct OidcCode {
  std::string code;
  std::string clientId;
  std::string redirectUri;
  std::string challenge;  // S256 code challenge; empty in a relay flow
  std::string nonce;
  OidcUser user;
  int64_t expires = 0;
};

class AccountStore {
 public:
  explicit AccountStore(Store& store) : store(store) {}

  // The account linked to (kind, subject), with the stored verifier hash ("" when none).
  struct Link {
    std::string account;
    std::string verifier;
  };
  Result<std::optional<Link>> link(const std::string& kind, const std::string& subject);
  // The linked account, or a new account linked now.
  Result<std::string> linkOrCreate(const std::string& kind, const std::string& subject,
                                   int64_t now);
  Result<> setVerifier(const std::string& kind, const std::string& subject,
                       const std::string& verifierHash);
  // The account's ways in, its verifier and its tokens go; its devs answer "signed out".
  Result<> closeAccount(const std::string& account);

  // Stores a new code for the address (replacing one). Expired codes go on the way.
  Result<> putEmailCode(const std::string& email, const EmailCode& code, int64_t now);
  Result<std::optional<EmailCode>> emailCode(const std::string& email);
  Result<> dropEmailCode(const std::string& email);

  // Counts a try of `kind` by `subject` at `at`. Tries older than 24 hours go on the way.
  Result<> addTry(TryKind kind, const std::string& subject, int64_t at);
  // The times of the subject's tries of `kind` after `since`, newest first, at most `max`.
  Result<std::vector<int64_t>> tries(TryKind kind, const std::string& subject, int64_t since,
                                     size_t max);

  // Records the dev for its account and key, clearing that record's signed-out mark. It
  // becomes the dev's current record when the dev has none that is live (or it is that one
  // already); true when it is current now.
  Result<bool> registerDevice(const AppDevice& d, int64_t now);
  // The dev's current record; none for a dev never signed in.
  Result<std::optional<AppDevice>> appDevice(const std::string& dev);
  // The key's holder has signed in to `account` over the WebSocket: the dev's record for that
  // account, when there is one that is not signed out, becomes its current record. True when
  // it was not current before.
  Result<bool> proveKey(const std::string& dev, const std::string& account, int64_t now);
  // Marks the records of this account and key signed out and revokes the key's tokens there.
  Result<> signOutKey(const std::string& account, const std::string& pub, int64_t now);

  // Expired challenges go on the way.
  Result<> putChallenge(const std::string& challenge, const Challenge& c, int64_t now);
  // Removes and returns the challenge (single use); none when unknown.
  Result<std::optional<Challenge>> takeChallenge(const std::string& challenge);

  Result<> recordSignIn(const SignInRecord& r, int64_t now);
  Result<std::vector<SignInRecord>> signIns();

  // Expired codes go on the way.
  Result<> putOidcCode(const OidcCode& c, int64_t now);
  Result<std::optional<OidcCode>> takeOidcCode(const std::string& code);

  // The provider's signing key seed, made and stored at the first call.
  Result<std::array<uint8_t, 32>> oidcSeed();

 private:
  Store& store;  // kept alive by the server
};

}  // namespace qmr::svc
