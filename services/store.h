// store.h: qmr-service's durable state in one SQLite database, "qmr-service.db" in the state
// directory: accounts, their devices and the account tokens issued for a device key.
// Write-ahead log with full sync, and every change is one transaction: once a call that
// changes something has returned success, a restart (even after kill -9 or power loss) sees
// the change. The account side of the service adds its own tables to the same database.
// Owned by the server. Not thread-safe: one thread at a time (the server's loop thread).
// Times are milliseconds since 1970, read from the caller.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace qmr::svc {

// One computer of an account as stored.
struct DeviceRow {
  std::string id;  // derived from pub
  std::string name;
  std::string pub;  // Ed25519 public key, unpadded base64url
  std::string platform;
  int64_t created = 0;   // ms
  int64_t lastSeen = 0;  // ms; the start or end of its latest session
};

// The account and key an unexpired token was issued for.
struct TokenGrant {
  std::string account;
  std::string pub;
  int64_t expires = 0;  // ms
};

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;

class Store {
 public:
  // Opens (creating when missing) the database in `dir`, which must exist. The database file
  // and its "-wal" and "-shm" files are made (or made again) 0600. Errors: Io "open the state
  // database <path>: <why>", or the failing setup step.
  static Result<std::unique_ptr<Store>> open(const std::string& dir);

  // A new account; `id` empty draws a random one (16 lower-case base32 characters).
  // Invalid "the account already exists" when `id` is taken.
  Result<std::string> createAccount(const std::string& id, int64_t now);
  Result<bool> accountExists(const std::string& account);
  // Removes the account with its devices and tokens. NotFound when there is no such account.
  Result<> deleteAccount(const std::string& account);

  // A fresh random token for `account` and the key `pub`, valid until `expires`. Expired
  // tokens of every account are dropped on the way. NotFound when the account does not exist.
  Result<std::string> issueToken(const std::string& account, const std::string& pub,
                                 int64_t expires, int64_t now);
  // The grant of an unexpired token; NotFound for an unknown or expired one. Only a hash of
  // each token is stored, so the database does not hand out working tokens.
  Result<TokenGrant> findToken(const std::string& token, int64_t now);

  // Adds the device to the account, or updates its name and platform when it is already
  // there (keeping its creation time). NotFound when the account does not exist;
  // Invalid "the account has too many devices" past `maxDevices`.
  Result<DeviceRow> joinDevice(const std::string& account, const DeviceRow& device, int64_t now,
                               size_t maxDevices);
  // The account's devices, oldest first (then by ID). Empty for an unknown account.
  Result<std::vector<DeviceRow>> devices(const std::string& account);
  Result<std::optional<DeviceRow>> device(const std::string& account, const std::string& id);
  // Removes the device and the tokens issued for its key on this account, and marks the key's
  // record for this account at the account side signed out: it gets no new token until it
  // signs in again. False when it was not there.
  Result<bool> removeDevice(const std::string& account, const std::string& id);
  // False when the device is not on the account.
  Result<bool> renameDevice(const std::string& account, const std::string& id,
                            const std::string& name);
  Result<> touchDevice(const std::string& account, const std::string& id, int64_t lastSeen);

  // The open handle, for the account side's own statements.
  sqlite3* handle() { return db.get(); }

 private:
  explicit Store(SqliteDb db) : db(std::move(db)) {}
  Result<> migrate();

  SqliteDb db;
};

}  // namespace qmr::svc
