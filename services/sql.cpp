/*
 * Stmt::make prepares and binds a statement, step() or run() executes it, and columns are read
 * while step() has given true. Tx brackets such calls on the same handle. Failures pass through
 * dbError, which reads the handle's latest message and so must run before another call on it.
 */
#include "services/sql.h"

#include <fmt/format.h>

namespace qmr::svc {

Error dbError(sqlite3* db, std::string_view what) {
  return fail(Code::Io, fmt::format("state database: {}: {}", what, sqlite3_errmsg(db)));
}

Result<Stmt> Stmt::make(sqlite3* db, std::string_view sql, std::initializer_list<SqlArg> args) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return dbError(db, "prepare");
  }
  Stmt s(db, raw);
  // SQLite numbers parameters from 1.
  int i = 1;
  for (const SqlArg& a : args) {
    int rc;
    if (auto* n = std::get_if<int64_t>(&a)) {
      rc = sqlite3_bind_int64(raw, i, *n);
    } else {
      auto text = std::get<std::string_view>(a);
      // SQLITE_TRANSIENT makes SQLite copy the text, as the view may point at a temporary that is
      // gone before step().
      rc = sqlite3_bind_text(raw, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return dbError(db, "bind");
    ++i;
  }
  return s;
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return dbError(db, "step");
}

Result<> Stmt::run() {
  // One step completes a statement that yields no rows.
  auto r = step();
  if (!r) return r.error();
  return {};
}

std::string Stmt::text(int col) {
  // Null for an SQL NULL, which becomes an empty string.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), col));
  return p ? std::string(p, size_t(sqlite3_column_bytes(stmt.get(), col))) : std::string();
}

int64_t Stmt::integer(int col) { return sqlite3_column_int64(stmt.get(), col); }

Result<> exec(sqlite3* db, std::string_view sql, std::initializer_list<SqlArg> args) {
  auto s = Stmt::make(db, sql, args);
  if (!s) return s.error();
  return s->run();
}

Result<> execScript(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return dbError(db, "exec");
  return {};
}

Result<Tx> Tx::begin(sqlite3* db) {
  // IMMEDIATE takes the write lock now, so a busy database fails here and not midway.
  auto r = execScript(db, "BEGIN IMMEDIATE");
  if (!r) return r.error();
  return Tx(db);
}

Tx::~Tx() {
  if (db) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<> Tx::commit() {
  auto r = execScript(db, "COMMIT");
  // Cleared only on success, so after a failed COMMIT the destructor still rolls back.
  if (r) db = nullptr;
  return r;
}

}  // namespace qmr::svc
