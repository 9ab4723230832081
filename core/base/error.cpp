/*
 * Builds and searches error chains in which each error holds its cause through a shared pointer to
 * const. Matching goes by the numeric kind, drawn once per sentinel and carried along by copies,
 * so two errors with equal text can still differ. Wrapping puts a new link of kind 0 in front, and
 * the lookups walk from there towards the root cause.
 */
#include "core/base/error.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qmr {

std::string Error::text() const {
  std::string out = message;
  for (const Error* e = cause.get(); e != nullptr; e = e->cause.get()) {
    if (e->message.empty()) continue;
    if (!out.empty()) out += ": ";
    out += e->message;
  }
  return out;
}

bool Error::is(const Error& sentinel) const {
  if (sentinel.kind == 0) return false;
  for (const Error* e = this; e != nullptr; e = e->cause.get()) {
    if (e->kind == sentinel.kind) return true;
  }
  return false;
}

const Error* Error::find(const Error& sentinel) const {
  if (sentinel.kind == 0) return nullptr;
  for (const Error* e = this; e != nullptr; e = e->cause.get()) {
    if (e->kind == sentinel.kind) return e;
  }
  return nullptr;
}

bool Error::has(Code c) const {
  for (const Error* e = this; e != nullptr; e = e->cause.get()) {
    if (e->code == c) return true;
  }
  return false;
}

Error fail(Code code, std::string message) { return Error{code, std::move(message), nullptr, 0}; }

Error wrap(std::string message, Error cause) {
  Code code = cause.code;
  return Error{code, std::move(message), std::make_shared<const Error>(std::move(cause)), 0};
}

Error wrap(Code code, std::string message, Error cause) {
  return Error{code, std::move(message), std::make_shared<const Error>(std::move(cause)), 0};
}

Error sentinel(Code code, std::string message) {
  // A function-local static is set up on first use, so sentinels that are namespace-scope
  // constants in other source files can draw from it during static initialisation. Starting at 1
  // leaves 0 for plain errors.
  static std::atomic<uint64_t> next{1};
  return Error{code, std::move(message), nullptr, next.fetch_add(1)};
}

Error because(const Error& sentinel, Error cause) {
  Error e = sentinel;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

const Error errTimeout = sentinel(Code::Timeout, "i/o timeout");
const Error errEOF = sentinel(Code::Io, "EOF");
const Error errClosed = sentinel(Code::Cancelled, "use of closed network connection");

Error sysError(std::string what, int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  Code code = Code::Io;
  // A missing file is told apart by its code, so has(Code::Io) is false for it.
  if (err == ENOENT) code = Code::NotFound;
  if (what.empty()) return fail(code, msg);
  return fail(code, what + ": " + msg);
}

// errno is read here, so call this before anything else can overwrite it.
Error sysError(std::string what) { return sysError(std::move(what), errno); }

}  // namespace qmr
