/*
 * Runs Store against a real SQLite database in a temporary directory, with times passed in as
 * small fixed numbers so that expiry and ordering come out the same on each run. The StoreTest
 * fixture opens a store before the test body and closes it afterwards; reopen() closes and opens
 * it midway to see what reached the disk. The two tests outside the fixture prepare their own
 * directory, one with a database of an older schema and one under a fixed umask. Where a Result is
 * dereferenced at once, as in `*store->accountExists(a)`, the test counts on the call having
 * succeeded.
 */
#include "services/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/base/state_file.h"
#include "services/account_store.h"
#include "tests/support/temp_dir.h"

namespace qmr::svc {
namespace {

// Two valid key texts (any 32 bytes are a key text; the store does not derive IDs).
const std::string kPubA = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
const std::string kPubB = "Pzb2mIAfYk9VNRP2Gmq7zTqN_i1HhqEoaS5eJZ7Oq9E";

class StoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can use `store`
  // without checking it for null.
  void SetUp() override {
    auto s = Store::open(dir.path());
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  void reopen() {
    // The old handle must go first: otherwise the second open would run beside a live connection
    // instead of starting from what a closed store left behind.
    store.reset();
    auto s = Store::open(dir.path());
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  // Uses EXPECT with an empty fallback because ASSERT macros can only be used in functions
  // returning void.
  std::string account(const std::string& id = "") {
    auto a = store->createAccount(id, 1000);
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : "";
  }

  // Declared before `store` so that it is destroyed after it: the database is closed before its
  // directory object goes.
  TempDir dir;
  std::unique_ptr<Store> store;
};

TEST_F(StoreTest, AccountsGetRandomIdsOrTheGivenOneOnce) {
  std::string a = account();
  std::string b = account();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(account("acct-1"), "acct-1");
  auto again = store->createAccount("acct-1", 2000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Code::Invalid);
  EXPECT_EQ(again.error().message, "the account already exists");
  EXPECT_TRUE(*store->accountExists(a));
  EXPECT_FALSE(*store->accountExists("nobody"));
}

TEST_F(StoreTest, JoinAddsThenUpdatesKeepingCreation) {
  std::string a = account();
  auto first = store->joinDevice(a, DeviceRow{"dev1", "Laptop", kPubA, "linux-laptop"}, 5000, 10);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->created, 5000);
  // Moves lastSeen to 6000 between the two joins, so the checks below can tell a kept value from
  // one reset to either join's time, 5000 or 9000.
  ASSERT_TRUE(store->touchDevice(a, "dev1", 6000));
  auto second =
      store->joinDevice(a, DeviceRow{"dev1", "Renamed", kPubA, "linux-desktop"}, 9000, 10);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->created, 5000);
  EXPECT_EQ(second->lastSeen, 6000);
  auto list = store->devices(a);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Renamed");
  EXPECT_EQ((*list)[0].platform, "linux-desktop");
  EXPECT_EQ((*list)[0].lastSeen, 6000);
}

TEST_F(StoreTest, JoinRefusals) {
  std::string a = account();
  // With a limit of 1 this join fills the account. A second ID would make two and is refused,
  // while joining dev1 again adds no row.
  ASSERT_TRUE(store->joinDevice(a, DeviceRow{"dev1", "One", kPubA, ""}, 1, 1));
  auto full = store->joinDevice(a, DeviceRow{"dev2", "Two", kPubB, ""}, 2, 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, Code::Invalid);
  EXPECT_EQ(full.error().message, "the account has too many devices");
  // A device already there may still update itself when the account is full.
  EXPECT_TRUE(store->joinDevice(a, DeviceRow{"dev1", "One again", kPubA, ""}, 3, 1));
  auto none = store->joinDevice("nobody", DeviceRow{"dev1", "One", kPubA, ""}, 1, 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Code::NotFound);
}

TEST_F(StoreTest, DevicesAreListedOldestFirst) {
  std::string a = account();
  ASSERT_TRUE(store->joinDevice(a, DeviceRow{"zz", "Z", kPubA, ""}, 100, 10));
  ASSERT_TRUE(store->joinDevice(a, DeviceRow{"bb", "B", kPubB, ""}, 300, 10));
  // Joined after "bb" but with the same time, 300. Order of insertion would give zz, bb, aa and
  // order by ID alone aa, bb, zz; only time first and then ID gives zz, aa, bb.
  ASSERT_TRUE(store->joinDevice(a, DeviceRow{"aa", "A", kPubB, ""}, 300, 10));
  auto list = store->devices(a);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (auto& d : *list) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"zz", "aa", "bb"}));
  EXPECT_TRUE(store->devices("nobody")->empty());
}

TEST_F(StoreTest, TokensAreBoundAndExpire) {
  std::string a = account();
  auto token = store->issueToken(a, kPubA, 10'000, 1000);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->size(), 43u);
  // The last millisecond at which the token is good: `expires` itself is already too late, as the
  // first case below shows with 10'000.
  auto grant = store->findToken(*token, 9'999);
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->account, a);
  EXPECT_EQ(grant->pub, kPubA);
  EXPECT_EQ(grant->expires, 10'000);

  // Two cases use the real token at and after its expiry, two use texts that were never issued.
  // They share one error code, so a caller cannot tell an expired token from an unknown one by it.
  struct Case {
    std::string token;
    int64_t now;
  } gone[] = {{*token, 10'000}, {*token, 20'000}, {"unknown", 1}, {"", 1}};
  for (const auto& c : gone) {
    auto g = store->findToken(c.token, c.now);
    ASSERT_FALSE(g) << c.token << " at " << c.now;
    EXPECT_EQ(g.error().code, Code::NotFound);
  }
  auto noAccount = store->issueToken("nobody", kPubA, 10'000, 1000);
  ASSERT_FALSE(noAccount);
  EXPECT_EQ(noAccount.error().code, Code::NotFound);
}

TEST_F(StoreTest, TheDatabaseHoldsNoUsableToken) {
  std::string a = account();
  auto token = store->issueToken(a, kPubA, 10'000, 1000);
  ASSERT_TRUE(token);
  // Closes the database so that the files are complete when they are read.
  store.reset();
  for (const char* name : {"qmr-service.db", "qmr-service.db-wal"}) {
    auto bytes = readRegularFile(dir.file(name));
    // SQLite normally deletes the write-ahead log when the last connection closes, so a file that
    // cannot be read is passed over rather than failed.
    if (!bytes) continue;
    EXPECT_EQ(bytes->find(*token), std::string::npos) << name;
  }
}

TEST_F(StoreTest, IssuingDropsExpiredTokens) {
  std::string a = account();
  auto old = store->issueToken(a, kPubA, 2000, 1000);
  ASSERT_TRUE(old);
  // Issued at 5000, when the first token (good until 2000) has expired, so one row of the two
  // should be left.
  ASSERT_TRUE(store->issueToken(a, kPubA, 90'000, 5000));
  // Counts rows through the raw handle because findToken answers NotFound for an expired token
  // whether or not its row is still stored.
  auto n = store->handle();
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(n, "SELECT count(*) FROM tokens", -1, &raw, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(raw, 0), 1);
  // A statement left open would keep the connection alive past sqlite3_close_v2.
  sqlite3_finalize(raw);
}

TEST_F(StoreTest, RemovingADeviceRevokesItsTokens) {
  std::string a = account();
  ASSERT_TRUE(store->joinDevice(a, DeviceRow{"dev1", "One", kPubA, ""}, 1, 10));
  ASSERT_TRUE(store->joinDevice(a, DeviceRow{"dev2", "Two", kPubB, ""}, 1, 10));
  auto t1 = store->issueToken(a, kPubA, 10'000, 1);
  // The second token belongs to the other key, which shows that removal picks tokens by key and
  // not by account alone. Both are looked up at time 2, long before 10'000, so expiry cannot
  // explain the missing one.
  auto t2 = store->issueToken(a, kPubB, 10'000, 1);
  ASSERT_TRUE(t1 && t2);
  EXPECT_TRUE(*store->removeDevice(a, "dev1"));
  // A repeated removal is a successful call with the answer false, not an error.
  EXPECT_FALSE(*store->removeDevice(a, "dev1"));
  EXPECT_FALSE(store->findToken(*t1, 2));
  EXPECT_TRUE(store->findToken(*t2, 2));
  EXPECT_FALSE(store->device(a, "dev1")->has_value());
  EXPECT_TRUE(store->device(a, "dev2")->has_value());
}

TEST_F(StoreTest, RenameOnlyTouchesDevicesOnTheAccount) {
  std::string a = account();
  ASSERT_TRUE(store->joinDevice(a, DeviceRow{"dev1", "One", kPubA, ""}, 1, 10));
  EXPECT_TRUE(*store->renameDevice(a, "dev1", "Uno"));
  EXPECT_FALSE(*store->renameDevice(a, "dev9", "Nine"));
  // The device ID exists, but on another account; the name read back below shows that this call
  // changed nothing there.
  EXPECT_FALSE(*store->renameDevice("other", "dev1", "Nine"));
  EXPECT_EQ((*store->device(a, "dev1"))->name, "Uno");
}

TEST_F(StoreTest, DeletingAnAccountTakesItsDevicesAndTokens) {
  std::string a = account();
  std::string b = account();
  ASSERT_TRUE(store->joinDevice(a, DeviceRow{"dev1", "One", kPubA, ""}, 1, 10));
  // The same device ID and key as on the first account: a delete that matched by device or key
  // alone would also take this row and the token issued next to it.
  ASSERT_TRUE(store->joinDevice(b, DeviceRow{"dev1", "One", kPubA, ""}, 1, 10));
  auto ta = store->issueToken(a, kPubA, 10'000, 1);
  auto tb = store->issueToken(b, kPubA, 10'000, 1);
  ASSERT_TRUE(store->deleteAccount(a));
  EXPECT_FALSE(*store->accountExists(a));
  EXPECT_TRUE(store->devices(a)->empty());
  EXPECT_FALSE(store->findToken(*ta, 2));
  EXPECT_TRUE(store->findToken(*tb, 2));
  EXPECT_EQ(store->devices(b)->size(), 1u);
  auto again = store->deleteAccount(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Code::NotFound);
}

TEST_F(StoreTest, EverythingSurvivesReopening) {
  std::string a = account();
  ASSERT_TRUE(store->joinDevice(a, DeviceRow{"dev1", "One", kPubA, "p"}, 7, 10));
  auto token = store->issueToken(a, kPubA, 10'000, 1);
  ASSERT_TRUE(token);
  reopen();
  EXPECT_TRUE(*store->accountExists(a));
  auto d = store->device(a, "dev1");
  ASSERT_TRUE(d && d->has_value());
  EXPECT_EQ((*d)->name, "One");
  EXPECT_EQ((*d)->created, 7);
  // Finding the token after a reopen shows that the lookup needs nothing the first store held in
  // memory.
  EXPECT_TRUE(store->findToken(*token, 2));
}

TEST_F(StoreTest, OpenFailures) {
  store.reset();
  auto missing = Store::open(dir.file("no/such/dir"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::Io);
  // Only the start is compared, since the rest is the reason for the failure and not fixed by this
  // test.
  EXPECT_TRUE(missing.error().message.starts_with("open the state database " +
                                                  dir.file("no/such/dir") + "/qmr-service.db: "))
      << missing.error().message;

  // A database written by a later schema is not touched.
  reopen();
  // user_version is an integer SQLite keeps in the database file for the application's use; the
  // store reads it as its schema number, hence "schema 99" in the message.
  ASSERT_EQ(sqlite3_exec(store->handle(), "PRAGMA user_version=99", nullptr, nullptr, nullptr),
            SQLITE_OK);
  store.reset();
  auto newer = Store::open(dir.path());
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().code, Code::Invalid);
  EXPECT_EQ(newer.error().message, "the state database is from a newer qmr-service (schema 99)");
}

// A device key signed in under an older schema (one record per key) keeps answering for its
// account: its record becomes the key's current one.
TEST(StoreMigration, SignedInKeysOfAnOlderDatabaseStayCurrent) {
  TempDir dir;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("qmr-service.db").c_str(), &raw), SQLITE_OK);
    // Takes ownership of the handle, so the connection closes at the end of this block, before the
    // store opens the same file.
    SqliteDb db(raw);
    // A database at schema 2 with one key signed in and one signed out, so the checks below show
    // that opening carries the flag over for both and not just a default.
    const char* older =
        "CREATE TABLE app_devices(dev TEXT PRIMARY KEY, account TEXT NOT NULL, pub TEXT NOT "
        "NULL, name TEXT NOT NULL, platform TEXT NOT NULL, signed_out INTEGER NOT NULL, "
        "updated INTEGER NOT NULL);"
        "INSERT INTO app_devices VALUES('dev-a', 'acct-1', 'pub-a', 'Laptop', 'linux', 0, 5);"
        "INSERT INTO app_devices VALUES('dev-b', 'acct-2', 'pub-b', 'Desk', 'linux', 1, 6);"
        "PRAGMA user_version=2;";
    ASSERT_EQ(sqlite3_exec(raw, older, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store) << store.error().text();
  AccountStore rows(**store);
  auto a = rows.appDevice("dev-a");
  // The first half checks that the lookup worked, the second that it found a record.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->account, "acct-1");
  EXPECT_EQ((*a)->pub, "pub-a");
  EXPECT_FALSE((*a)->signedOut);
  auto b = rows.appDevice("dev-b");
  ASSERT_TRUE(b && *b);
  EXPECT_TRUE((*b)->signedOut);
}

// The database holds password verifier hashes and token hashes: only the service's user may
// read it, its log and its shared memory, whatever the umask, also when an older run made them
// with the umask's mode.
TEST(StoreFiles, TheDatabaseAndItsLogAreTheOwnersOnly) {
  // Under 022 a file created with the usual 0666 would end up 0644, so a result of 600 can only
  // come from the store's own handling. The umask belongs to the whole process and is put back at
  // the end.
  mode_t oldMask = ::umask(022);
  TempDir dir;
  // Gives one line of text per file, such as "qmr-service.db 600", so a failed comparison shows
  // which file is wrong and whether it is missing. The 0777 mask drops the file type bits.
  auto modes = [&] {
    std::vector<std::string> out;
    for (const char* name : {"qmr-service.db", "qmr-service.db-wal", "qmr-service.db-shm"}) {
      struct stat st {};
      out.push_back(::stat(dir.file(name).c_str(), &st) == 0
                        ? fmt::format("{} {:o}", name, st.st_mode & 0777)
                        : fmt::format("{} missing", name));
    }
    return out;
  };
  const std::vector<std::string> ownerOnly = {"qmr-service.db 600", "qmr-service.db-wal 600",
                                              "qmr-service.db-shm 600"};
  {
    // Stays open for the whole block, because the log and shared memory files normally disappear
    // with the last connection.
    auto s = Store::open(dir.path());
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE((*s)->createAccount("", 1000));
    EXPECT_EQ(modes(), ownerOnly);
    // Plays the older run that left the files readable by others; the second open, made while the
    // first is still connected, has to bring existing files back to 0600.
    for (const char* name : {"qmr-service.db", "qmr-service.db-wal", "qmr-service.db-shm"}) {
      ASSERT_EQ(::chmod(dir.file(name).c_str(), 0644), 0);
    }
    auto again = Store::open(dir.path());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(modes(), ownerOnly);
  }
  ::umask(oldMask);
}

}  // namespace
}  // namespace qmr::svc
