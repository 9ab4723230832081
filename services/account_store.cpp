/*
 * Reads and writes account rows through SQL on the one SQLite handle the Store holds. A lookup has
 * three outcomes: an error, an empty optional when no row matches, or the row's values in a
 * struct. Codes and challenges that have expired are purged when a new one is put, while their
 * readers return a row whatever its expiry, so the caller has to compare it. The device methods
 * share app_device_accounts: registerDevice adds or refreshes a record, proveKey moves the current
 * mark, and signOutKey and closeAccount set signed_out but leave that mark in place.
 */
#include "services/account_store.h"

#include "core/account/encoding.h"
#include "core/account/secure_random.h"
#include "services/sql.h"

namespace qmr::svc {

Result<std::optional<AccountStore::Link>> AccountStore::link(const std::string& kind,
                                                             const std::string& subject) {
  auto s = Stmt::make(store.handle(),
                      "SELECT account, verifier FROM identities WHERE kind = ? AND subject = ?",
                      {kind, subject});
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  // No row is an ordinary result here, not an error: linkOrCreate goes on to create an account,
  // and the password sign-in refuses.
  if (!*row) return std::optional<Link>();
  return std::optional<Link>(Link{s->text(0), s->text(1)});
}

// The lookup and both inserts share one transaction, so a new account and its link are committed
// together. A failure at the link insert returns before the commit, rather than leaving an account
// that no identity leads to.
Result<std::string> AccountStore::linkOrCreate(const std::string& kind, const std::string& subject,
                                               int64_t now) {
  auto tx = Tx::begin(store.handle());
  if (!tx) return tx.error();
  auto have = link(kind, subject);
  if (!have) return have.error();
  // Nothing has been written at this point, so an existing link returns without a commit.
  if (*have) return (*have)->account;
  auto account = store.createAccount("", now);
  if (!account) return account.error();
  auto r = exec(store.handle(), "INSERT INTO identities(kind, subject, account) VALUES(?, ?, ?)",
                {kind, subject, *account});
  if (!r) return r.error();
  if (auto c = tx->commit(); !c) return c.error();
  return *account;
}

// This is an UPDATE, so it changes nothing when the identity has no row. The code sign-in
// therefore calls linkOrCreate first.
Result<> AccountStore::setVerifier(const std::string& kind, const std::string& subject,
                                   const std::string& verifierHash) {
  return exec(store.handle(), "UPDATE identities SET verifier = ? WHERE kind = ? AND subject = ?",
              {verifierHash, kind, subject});
}

Result<> AccountStore::closeAccount(const std::string& account) {
  auto tx = Tx::begin(store.handle());
  if (!tx) return tx.error();
  // Device records are marked rather than deleted: appDevice still finds the current one, and the
  // device's next renewal is told "signed out" instead of being treated as a computer that was
  // never signed in.
  for (const char* sql :
       {"DELETE FROM identities WHERE account = ?", "DELETE FROM tokens WHERE account = ?",
        "UPDATE app_device_accounts SET signed_out = 1 WHERE account = ?"}) {
    if (auto r = exec(store.handle(), sql, {account}); !r) return r;
  }
  return tx->commit();
}

Result<> AccountStore::putEmailCode(const std::string& email, const EmailCode& code, int64_t now) {
  // The purge covers every address, not just this one. A code whose expiry equals now counts as
  // expired, the same boundary the sign-in uses.
  if (auto r = exec(store.handle(), "DELETE FROM email_codes WHERE expires <= ?", {now}); !r) {
    return r;
  }
  // The tries column is left from when each code counted its own; tries are counted per
  // address now (addTry), so that a new code gives none back.
  return exec(store.handle(),
              "INSERT OR REPLACE INTO email_codes(email, code, expires, tries) VALUES(?, ?, ?, 0)",
              {email, code.code, code.expires});
}

// An expired code can still come back from here, since rows are purged only when a new code is
// put; the caller checks the expiry.
Result<std::optional<EmailCode>> AccountStore::emailCode(const std::string& email) {
  auto s =
      Stmt::make(store.handle(), "SELECT code, expires FROM email_codes WHERE email = ?", {email});
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return std::optional<EmailCode>();
  return std::optional<EmailCode>(EmailCode{s->text(0), s->integer(1)});
}

Result<> AccountStore::dropEmailCode(const std::string& email) {
  return exec(store.handle(), "DELETE FROM email_codes WHERE email = ?", {email});
}

namespace {

// These texts are stored in the kind column and matched again by tries. Changing one would leave
// the rows already counted under the old text out of the tally.
std::string_view kindText(TryKind kind) {
  switch (kind) {
    case TryKind::WrongCode:
      return "wrong-code";
    case TryKind::WrongPassword:
      return "wrong-password";
    case TryKind::WrongFrom:
      return "wrong-from";
    case TryKind::CodeAsked:
      return "code-asked";
    case TryKind::CodeAskedFrom:
      return "code-asked-from";
  }
  return "unknown";
}

// readRecord reads these columns by position, so the order here and the indexes there must change
// together.
constexpr const char* kRecordColumns = "dev, account, pub, name, platform, signed_out";

AppDevice readRecord(Stmt& s) {
  return AppDevice{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.integer(5) != 0};
}

// Makes the dev's record for `account` its only current one.
Result<> makeCurrent(sqlite3* db, const std::string& dev, const std::string& account) {
  // Two steps: the unique index on current records would refuse a moment with two.
  if (auto r = exec(db, "UPDATE app_device_accounts SET current = 0 WHERE dev = ? AND current = 1",
                    {dev});
      !r) {
    return r;
  }
  return exec(db, "UPDATE app_device_accounts SET current = 1 WHERE dev = ? AND account = ?",
              {dev, account});
}

}  // namespace

Result<> AccountStore::addTry(TryKind kind, const std::string& subject, int64_t at) {
  // A try exactly 24 hours old is deleted. The limit checks look back the same 24 hours and ask
  // for times strictly after that point, so the purge takes nothing they would still count.
  if (auto r = exec(store.handle(), "DELETE FROM tries WHERE at <= ?", {at - kDayMs}); !r) {
    return r;
  }
  return exec(store.handle(), "INSERT INTO tries(kind, subject, at) VALUES(?, ?, ?)",
              {kindText(kind), subject, at});
}

// With max = 3 and five matching tries, the three latest come back in descending order. The caller
// picks max large enough for its limits, so older rows are not read.
Result<std::vector<int64_t>> AccountStore::tries(TryKind kind, const std::string& subject,
                                                 int64_t since, size_t max) {
  auto s = Stmt::make(store.handle(),
                      "SELECT at FROM tries WHERE kind = ? AND subject = ? AND at > ? "
                      "ORDER BY at DESC LIMIT ?",
                      {kindText(kind), subject, since, int64_t(max)});
  if (!s) return s.error();
  std::vector<int64_t> out;
  for (;;) {
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(s->integer(0));
  }
}

Result<bool> AccountStore::registerDevice(const AppDevice& d, int64_t now) {
  auto tx = Tx::begin(store.handle());
  if (!tx) return tx.error();
  // A new record starts with current = 0, so it cannot collide with another record of the dev that
  // is current. On conflict the current column is left alone: signing in again to the current
  // account keeps it current.
  auto put = exec(store.handle(),
                  "INSERT INTO app_device_accounts(dev, account, pub, name, platform, "
                  "signed_out, current, updated) VALUES(?, ?, ?, ?, ?, 0, 0, ?) "
                  "ON CONFLICT(dev, account) DO UPDATE SET pub = excluded.pub, "
                  "name = excluded.name, platform = excluded.platform, signed_out = 0, "
                  "updated = excluded.updated",
                  {d.dev, d.account, d.pub, d.name, d.platform, now});
  if (!put) return put.error();
  // Read inside the transaction and after the upsert, so when this account's record was already
  // current, it comes back here with signed_out just cleared.
  auto current = appDevice(d.dev);
  if (!current) return current.error();
  // The new record may take over when the dev has no current one, when the current one is this
  // same account, or when the current one is signed out. For example, if the dev is live on
  // account A and signs in to B, B's record is stored with current = 0 and the result is false
  // until proveKey is called for B.
  bool take = !*current || (*current)->account == d.account || (*current)->signedOut;
  if (!take) {
    // The last case that lets the record take over: the current record is not signed out, but its
    // account no longer exists.
    auto exists = store.accountExists((*current)->account);
    if (!exists) return exists.error();
    take = !*exists;
  }
  if (take) {
    if (auto r = makeCurrent(store.handle(), d.dev, d.account); !r) return r.error();
  }
  // Committed even when the record did not become current, because the record itself must be there
  // for proveKey to find later.
  if (auto c = tx->commit(); !c) return c.error();
  return take;
}

Result<std::optional<AppDevice>> AccountStore::appDevice(const std::string& dev) {
  auto s = Stmt::make(store.handle(),
                      std::string("SELECT ") + kRecordColumns +
                          " FROM app_device_accounts WHERE dev = ? AND current = 1",
                      {dev});
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return std::optional<AppDevice>();
  return std::optional<AppDevice>(readRecord(*s));
}

Result<bool> AccountStore::proveKey(const std::string& dev, const std::string& account,
                                    int64_t now) {
  auto tx = Tx::begin(store.handle());
  if (!tx) return tx.error();
  auto s = Stmt::make(store.handle(),
                      "SELECT signed_out, current FROM app_device_accounts WHERE dev = ? AND "
                      "account = ?",
                      {dev, account});
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  // False covers three cases: no record for this account, a signed-out record, and one that is
  // already current. Nothing has been written yet, so leaving without a commit loses nothing.
  if (!*row || s->integer(0) != 0 || s->integer(1) != 0) return false;
  if (auto r = makeCurrent(store.handle(), dev, account); !r) return r.error();
  if (auto r = exec(store.handle(),
                    "UPDATE app_device_accounts SET updated = ? WHERE dev = ? AND account = ?",
                    {now, dev, account});
      !r) {
    return r.error();
  }
  if (auto c = tx->commit(); !c) return c.error();
  return true;
}

// Both statements run in one transaction, so the key's records are not left signed out with its
// tokens still stored, or the reverse. Records of the same key under other accounts are untouched,
// as are this account's other keys.
Result<> AccountStore::signOutKey(const std::string& account, const std::string& pub, int64_t now) {
  auto tx = Tx::begin(store.handle());
  if (!tx) return tx.error();
  if (auto r = exec(store.handle(),
                    "UPDATE app_device_accounts SET signed_out = 1, updated = ? WHERE "
                    "account = ? AND pub = ?",
                    {now, account, pub});
      !r) {
    return r;
  }
  if (auto r =
          exec(store.handle(), "DELETE FROM tokens WHERE account = ? AND pub = ?", {account, pub});
      !r) {
    return r;
  }
  return tx->commit();
}

Result<> AccountStore::putChallenge(const std::string& challenge, const Challenge& c, int64_t now) {
  if (auto r = exec(store.handle(), "DELETE FROM challenges WHERE expires <= ?", {now}); !r) {
    return r;
  }
  return exec(store.handle(), "INSERT INTO challenges(challenge, dev, expires) VALUES(?, ?, ?)",
              {challenge, c.dev, c.expires});
}

// Looks the row up, copies it out and deletes it before returning. The expiry and the dev are not
// compared here; the token handler does that after the challenge is already used up.
Result<std::optional<Challenge>> AccountStore::takeChallenge(const std::string& challenge) {
  auto s = Stmt::make(store.handle(), "SELECT dev, expires FROM challenges WHERE challenge = ?",
                      {challenge});
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return std::optional<Challenge>();
  Challenge c{s->text(0), s->integer(1)};
  // If the delete fails, the caller gets the error and not the challenge, so a challenge whose row
  // may still be there is not accepted.
  if (auto r = exec(store.handle(), "DELETE FROM challenges WHERE challenge = ?", {challenge});
      !r) {
    return r.error();
  }
  return std::optional<Challenge>(c);
}

Result<> AccountStore::recordSignIn(const SignInRecord& r, int64_t now) {
  return exec(store.handle(),
              "INSERT INTO signins(account, dev, method, apple_code, apple_redirect, at) "
              "VALUES(?, ?, ?, ?, ?, ?)",
              {r.account, r.dev, r.method, r.appleCode, r.appleRedirect, now});
}

// Ordered by seq, not by the at column, so a change of the wall clock does not reorder the list.
// The time is stored but not returned.
Result<std::vector<SignInRecord>> AccountStore::signIns() {
  auto s = Stmt::make(store.handle(),
                      "SELECT account, dev, method, apple_code, apple_redirect FROM signins "
                      "ORDER BY seq",
                      {});
  if (!s) return s.error();
  std::vector<SignInRecord> out;
  for (;;) {
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(SignInRecord{s->text(0), s->text(1), s->text(2), s->text(3), s->text(4)});
  }
}

Result<> AccountStore::putOidcCode(const OidcCode& c, int64_t now) {
  if (auto r = exec(store.handle(), "DELETE FROM oidc_codes WHERE expires <= ?", {now}); !r) {
    return r;
  }
  return exec(store.handle(),
              "INSERT INTO oidc_codes(code, client_id, redirect_uri, challenge, nonce, sub, "
              "email, preferred, expires) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {c.code, c.clientId, c.redirectUri, c.challenge, c.nonce, c.user.sub, c.user.email,
               c.user.preferredUsername, c.expires});
}

// Single use in the same way as takeChallenge: the row is deleted before the code is handed out,
// and a failed delete returns an error instead. The caller checks the expiry.
Result<std::optional<OidcCode>> AccountStore::takeOidcCode(const std::string& code) {
  auto s = Stmt::make(store.handle(),
                      "SELECT code, client_id, redirect_uri, challenge, nonce, sub, email, "
                      "preferred, expires FROM oidc_codes WHERE code = ?",
                      {code});
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return std::optional<OidcCode>();
  // The indexes follow the SELECT list, which follows the field order of OidcCode; 5 to 7 fill the
  // nested user. A new column has to be fitted into all three.
  OidcCode c{s->text(0),   s->text(1), s->text(2),
             s->text(3),   s->text(4), OidcUser{s->text(5), s->text(6), s->text(7)},
             s->integer(8)};
  if (auto r = exec(store.handle(), "DELETE FROM oidc_codes WHERE code = ?", {code}); !r) {
    return r.error();
  }
  return std::optional<OidcCode>(c);
}

Result<std::array<uint8_t, 32>> AccountStore::oidcSeed() {
  std::array<uint8_t, 32> seed{};
  auto s = Stmt::make(store.handle(), "SELECT seed FROM oidc_key WHERE one = 1", {});
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  if (*row) {
    // The length is checked before the copy because seed has room for exactly 32 bytes. A damaged
    // value is an error and is not replaced: a fresh seed would mean a different signing key, and
    // tokens signed with the old one would no longer verify.
    auto raw = decodeBase64UrlNoPad(s->text(0));
    if (!raw || raw->size() != seed.size()) {
      return fail(Code::Invalid, "state database: the test provider's key is damaged");
    }
    std::copy(raw->begin(), raw->end(), seed.begin());
    return seed;
  }
  // Reached when the table has no row yet. The seed is returned only after the insert succeeded,
  // so a key that would be gone at the next start is not put to use.
  if (auto r = secureRandom(seed); !r) return r.error();
  auto r =
      exec(store.handle(), "INSERT INTO oidc_key(one, seed) VALUES(1, ?)", {base64UrlNoPad(seed)});
  if (!r) return r.error();
  return seed;
}

}  // namespace qmr::svc
