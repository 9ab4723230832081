#include "services/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nettle/sha2.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "core/account/encoding.h"
#include "core/account/secure_random.h"
#include "core/base/fd.h"
#include "services/sql.h"

namespace qmr::svc {

namespace {

constexpr const char* kFileName = "qmr-service.db";
constexpr int kBusyTimeoutMs = 5000;  // another process (a second server by mistake) holds it

std::string tokenHash(std::string_view token) {
  sha256_ctx ctx;
  nettle_sha256_init(&ctx);
  nettle_sha256_update(&ctx, token.size(), reinterpret_cast<const uint8_t*>(token.data()));
  std::array<uint8_t, 32> digest;
  nettle_sha256_digest(&ctx, digest.size(), digest.data());
  return hexLower(digest);
}

// Schema steps; user_version counts the steps applied. Append, never edit.
constexpr const char* kMigrations[] = {
    R"(CREATE TABLE accounts(
         id TEXT PRIMARY KEY,
         created INTEGER NOT NULL);
       CREATE TABLE devices(
         account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
         id TEXT NOT NULL,
         name TEXT NOT NULL,
         pub TEXT NOT NULL,
         platform TEXT NOT NULL,
         created INTEGER NOT NULL,
         last_seen INTEGER NOT NULL,
         PRIMARY KEY(account, id));
       CREATE TABLE tokens(
         hash TEXT PRIMARY KEY,
         account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
         pub TEXT NOT NULL,
         expires INTEGER NOT NULL);
       CREATE INDEX tokens_expires ON tokens(expires);)",
    // The account side: how one gets into an account, which device keys signed in, and the
    // short-lived codes and challenges. Rows keyed by account outlive nothing of it except
    // app_devices, which must still answer "signed out" after the account is gone.
    R"(CREATE TABLE identities(
         kind TEXT NOT NULL,
         subject TEXT NOT NULL,
         account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
         verifier TEXT NOT NULL DEFAULT '',
         PRIMARY KEY(kind, subject));
       CREATE INDEX identities_account ON identities(account);
       CREATE TABLE email_codes(
         email TEXT PRIMARY KEY,
         code TEXT NOT NULL,
         expires INTEGER NOT NULL,
         tries INTEGER NOT NULL);
       CREATE TABLE app_devices(
         dev TEXT PRIMARY KEY,
         account TEXT NOT NULL,
         pub TEXT NOT NULL,
         name TEXT NOT NULL,
         platform TEXT NOT NULL,
         signed_out INTEGER NOT NULL,
         updated INTEGER NOT NULL);
       CREATE TABLE challenges(
         challenge TEXT PRIMARY KEY,
         dev TEXT NOT NULL,
         expires INTEGER NOT NULL);
       CREATE TABLE signins(
         seq INTEGER PRIMARY KEY AUTOINCREMENT,
         account TEXT NOT NULL,
         dev TEXT NOT NULL,
         method TEXT NOT NULL,
         apple_code TEXT NOT NULL,
         apple_redirect TEXT NOT NULL,
         at INTEGER NOT NULL);
       CREATE TABLE oidc_codes(
         code TEXT PRIMARY KEY,
         client_id TEXT NOT NULL,
         redirect_uri TEXT NOT NULL,
         challenge TEXT NOT NULL,
         nonce TEXT NOT NULL,
         sub TEXT NOT NULL,
         email TEXT NOT NULL,
         preferred TEXT NOT NULL,
         expires INTEGER NOT NULL);
       CREATE TABLE oidc_key(
         one INTEGER PRIMARY KEY CHECK(one = 1),
         seed TEXT NOT NULL);)",
    // Counted tries (wrong codes and passwords, code requests), kept 24 hours, so that a
    // restart gives no guesses back.
    R"(CREATE TABLE tries(
         kind TEXT NOT NULL,
         subject TEXT NOT NULL,
         at INTEGER NOT NULL);
       CREATE INDEX tries_subject ON tries(kind, subject, at);
       CREATE INDEX tries_at ON tries(at);)",
    // A device key's records per account: a sign-in that names a key proves nothing about
    // holding it, so it may add a record for its account but only moves the key's current
    // record (what its renewals answer for) when the key has no live one; the key's holder
    // moves it by signing in over the WebSocket (AccountStore).
    R"(CREATE TABLE app_device_accounts(
         dev TEXT NOT NULL,
         account TEXT NOT NULL,
         pub TEXT NOT NULL,
         name TEXT NOT NULL,
         platform TEXT NOT NULL,
         signed_out INTEGER NOT NULL,
         current INTEGER NOT NULL,
         updated INTEGER NOT NULL,
         PRIMARY KEY(dev, account));
       CREATE UNIQUE INDEX app_device_accounts_current ON app_device_accounts(dev)
         WHERE current = 1;
       CREATE INDEX app_device_accounts_account ON app_device_accounts(account, pub);
       INSERT INTO app_device_accounts(dev, account, pub, name, platform, signed_out, current,
                                       updated)
         SELECT dev, account, pub, name, platform, signed_out, 1, updated FROM app_devices;
       DROP TABLE app_devices;)",
};

// Opens `path` (creating it 0600 when `create`) and makes it 0600. A missing file that is not
// to be created is fine.
Result<> ownerOnly(const std::string& path, bool create) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
  if (!fd && !create && errno == ENOENT) return {};
  if (!fd || ::fchmod(fd.get(), 0600) != 0) {
    return fail(Code::Io,
                fmt::format("open the state database {}: {}", path, std::strerror(errno)));
  }
  return {};
}

constexpr const char* kDeviceColumns = "id, name, pub, platform, created, last_seen";

DeviceRow readDevice(Stmt& s) {
  return DeviceRow{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4), s.integer(5)};
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& dir) {
  std::string path = dir + "/" + kFileName;
  // The database holds password verifier hashes and account token hashes: it is for the
  // service's own user only, like its directory. SQLite makes the "-wal" and "-shm" files with
  // the database file's mode, so creating that one 0600 covers them; files an older run made
  // with the umask's mode are narrowed here too.
  if (auto r = ownerOnly(path, true); !r) return r.error();
  for (const char* suffix : {"-wal", "-shm"}) {
    if (auto r = ownerOnly(path + suffix, false); !r) return r.error();
  }
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail(Code::Io, fmt::format("open the state database {}: {}", path, why));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // WAL keeps readers and the writer apart; FULL syncs the log at every commit, so an
  // acknowledged change survives a power cut, not only a killed process.
  auto setup = execScript(raw,
                          "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                          "PRAGMA foreign_keys=ON;");
  if (!setup) return setup.error();
  std::unique_ptr<Store> store(new Store(std::move(db)));
  auto migrated = store->migrate();
  if (!migrated) return migrated.error();
  return store;
}

Result<> Store::migrate() {
  int64_t have = 0;
  {
    // Finished before the steps: a statement still open would keep a step from dropping a
    // table ("database table is locked").
    auto version = Stmt::make(db.get(), "PRAGMA user_version", {});
    if (!version) return version.error();
    auto row = version->step();
    if (!row) return row.error();
    if (*row) have = version->integer(0);
  }
  constexpr int64_t want = int64_t(std::size(kMigrations));
  if (have > want) {
    return fail(Code::Invalid,
                fmt::format("the state database is from a newer qmr-service (schema {})", have));
  }
  for (int64_t step = have; step < want; ++step) {
    auto tx = Tx::begin(db.get());
    if (!tx) return tx.error();
    if (auto r = execScript(db.get(), kMigrations[step]); !r) return r;
    auto bump = execScript(db.get(), fmt::format("PRAGMA user_version={}", step + 1).c_str());
    if (!bump) return bump;
    if (auto r = tx->commit(); !r) return r;
  }
  return {};
}

Result<std::string> Store::createAccount(const std::string& id, int64_t now) {
  std::string account = id;
  if (account.empty()) {
    std::array<uint8_t, 10> raw;
    if (auto r = secureRandom(raw); !r) return r.error();
    account = base32LowerNoPad(raw);
  }
  auto exists = accountExists(account);
  if (!exists) return exists.error();
  if (*exists) return fail(Code::Invalid, "the account already exists");
  auto r = exec(db.get(), "INSERT INTO accounts(id, created) VALUES(?, ?)", {account, now});
  if (!r) return r.error();
  return account;
}

Result<bool> Store::accountExists(const std::string& account) {
  auto s = Stmt::make(db.get(), "SELECT 1 FROM accounts WHERE id = ?", {account});
  if (!s) return s.error();
  return s->step();
}

Result<> Store::deleteAccount(const std::string& account) {
  auto s = exec(db.get(), "DELETE FROM accounts WHERE id = ?", {account});
  if (!s) return s;
  if (sqlite3_changes(db.get()) == 0) return fail(Code::NotFound, "no such account");
  return {};
}

Result<std::string> Store::issueToken(const std::string& account, const std::string& pub,
                                      int64_t expires, int64_t now) {
  std::array<uint8_t, 32> raw;
  if (auto r = secureRandom(raw); !r) return r.error();
  std::string token = base64UrlNoPad(raw);
  auto tx = Tx::begin(db.get());
  if (!tx) return tx.error();
  auto exists = accountExists(account);
  if (!exists) return exists.error();
  if (!*exists) return fail(Code::NotFound, "no such account");
  if (auto r = exec(db.get(), "DELETE FROM tokens WHERE expires <= ?", {now}); !r) {
    return r.error();
  }
  auto r = exec(db.get(), "INSERT INTO tokens(hash, account, pub, expires) VALUES(?, ?, ?, ?)",
                {tokenHash(token), account, pub, expires});
  if (!r) return r.error();
  if (auto c = tx->commit(); !c) return c.error();
  return token;
}

Result<TokenGrant> Store::findToken(const std::string& token, int64_t now) {
  auto s = Stmt::make(db.get(), "SELECT account, pub, expires FROM tokens WHERE hash = ?",
                      {tokenHash(token)});
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  if (!*row || s->integer(2) <= now) return fail(Code::NotFound, "no such token");
  return TokenGrant{s->text(0), s->text(1), s->integer(2)};
}

Result<DeviceRow> Store::joinDevice(const std::string& account, const DeviceRow& device,
                                    int64_t now, size_t maxDevices) {
  auto tx = Tx::begin(db.get());
  if (!tx) return tx.error();
  auto exists = accountExists(account);
  if (!exists) return exists.error();
  if (!*exists) return fail(Code::NotFound, "no such account");
  auto old = this->device(account, device.id);
  if (!old) return old.error();
  DeviceRow row = device;
  if (*old) {
    row.created = (*old)->created;
    row.lastSeen = (*old)->lastSeen;
    auto r = exec(db.get(),
                  "UPDATE devices SET name = ?, pub = ?, platform = ? WHERE account = ? AND id = ?",
                  {row.name, row.pub, row.platform, account, row.id});
    if (!r) return r.error();
  } else {
    auto count = Stmt::make(db.get(), "SELECT count(*) FROM devices WHERE account = ?", {account});
    if (!count) return count.error();
    if (auto c = count->step(); !c) return c.error();
    if (size_t(count->integer(0)) >= maxDevices) {
      return fail(Code::Invalid, "the account has too many devices");
    }
    row.created = now;
    row.lastSeen = 0;
    auto r = exec(db.get(),
                  "INSERT INTO devices(account, id, name, pub, platform, created, last_seen) "
                  "VALUES(?, ?, ?, ?, ?, ?, ?)",
                  {account, row.id, row.name, row.pub, row.platform, row.created, row.lastSeen});
    if (!r) return r.error();
  }
  if (auto c = tx->commit(); !c) return c.error();
  return row;
}

Result<std::vector<DeviceRow>> Store::devices(const std::string& account) {
  auto s = Stmt::make(
      db.get(),
      fmt::format("SELECT {} FROM devices WHERE account = ? ORDER BY created, id", kDeviceColumns),
      {account});
  if (!s) return s.error();
  std::vector<DeviceRow> out;
  for (;;) {
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) break;
    out.push_back(readDevice(*s));
  }
  return out;
}

Result<std::optional<DeviceRow>> Store::device(const std::string& account, const std::string& id) {
  auto s = Stmt::make(
      db.get(), fmt::format("SELECT {} FROM devices WHERE account = ? AND id = ?", kDeviceColumns),
      {account, id});
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return std::optional<DeviceRow>();
  return std::optional<DeviceRow>(readDevice(*s));
}

Result<bool> Store::removeDevice(const std::string& account, const std::string& id) {
  auto tx = Tx::begin(db.get());
  if (!tx) return tx.error();
  auto old = device(account, id);
  if (!old) return old.error();
  if (!*old) return false;
  if (auto r = exec(db.get(), "DELETE FROM devices WHERE account = ? AND id = ?", {account, id});
      !r) {
    return r.error();
  }
  // A removed device must sign in again; its old tokens would let it rejoin unasked, and so
  // would a fresh one from the account side, which therefore answers "signed out" from now on.
  for (const char* sql : {"DELETE FROM tokens WHERE account = ? AND pub = ?",
                          "UPDATE app_device_accounts SET signed_out = 1 WHERE account = ? AND "
                          "pub = ?"}) {
    if (auto r = exec(db.get(), sql, {account, (*old)->pub}); !r) return r.error();
  }
  if (auto c = tx->commit(); !c) return c.error();
  return true;
}

Result<bool> Store::renameDevice(const std::string& account, const std::string& id,
                                 const std::string& name) {
  auto r = exec(db.get(), "UPDATE devices SET name = ? WHERE account = ? AND id = ?",
                {name, account, id});
  if (!r) return r.error();
  return sqlite3_changes(db.get()) > 0;
}

Result<> Store::touchDevice(const std::string& account, const std::string& id, int64_t lastSeen) {
  return exec(db.get(), "UPDATE devices SET last_seen = ? WHERE account = ? AND id = ?",
              {lastSeen, account, id});
}

}  // namespace qmr::svc
