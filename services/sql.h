// sql.h: the small SQLite helpers qmr-service's stores share: a prepared statement with its
// arguments bound, one-shot statements and scripts, and a write transaction that rolls back
// unless committed. Errors are Io "state database: <step>: <why>".
// Not thread-safe: one thread per database handle (the server's loop thread).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/base/error.h"

namespace qmr::svc {

Error dbError(sqlite3* db, std::string_view what);

using SqlArg = std::variant<int64_t, std::string_view>;

class Stmt {
 public:
  static Result<Stmt> make(sqlite3* db, std::string_view sql, std::initializer_list<SqlArg> args);

  // True while there is a row.
  Result<bool> step();
  Result<> run();
  std::string text(int col);
  int64_t integer(int col);

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Stmt(sqlite3* db, sqlite3_stmt* s) : db(db), stmt(s) {}
  sqlite3* db;  // kept alive by the store
  std::unique_ptr<sqlite3_stmt, Finalize> stmt;
};

Result<> exec(sqlite3* db, std::string_view sql, std::initializer_list<SqlArg> args = {});
Result<> execScript(sqlite3* db, const char* sql);

// One write transaction: BEGIN IMMEDIATE now, ROLLBACK unless commit() succeeded.
class Tx {
 public:
  static Result<Tx> begin(sqlite3* db);
  Tx(Tx&& o) noexcept : db(std::exchange(o.db, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Result<> commit();

 private:
  explicit Tx(sqlite3* db) : db(db) {}
  sqlite3* db;
};

}  // namespace qmr::svc
