// error.h: errors as values. Every fallible operation returns Result<T>; an Error carries a
// Code (what the caller should do), a message (the exact text users or logs see) and an
// optional cause, so that a check like "is this a timeout" walks the chain instead of
// comparing text. Immutable once built; copies share their cause chain.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace qmr {

enum class Code {
  Invalid,      // bad input: do not retry
  NotFound,     // the thing asked for does not exist
  Unavailable,  // transient: retry with back-off
  Cancelled,    // we are stopping: stay quiet
  Timeout,      // a deadline passed
  Io,           // the operating system or the peer failed
  Protocol,     // the other side broke the protocol
  Internal,     // our own fault
};

struct Error {
  Code code = Code::Internal;
  std::string message;
  std::shared_ptr<const Error> cause;  // what this error wraps, or null
  // Identity of a matchable error (see sentinel()); 0 for plain errors. Copies keep it.
  uint64_t kind = 0;

  // The whole chain: "a: b: c". Empty messages are skipped.
  std::string text() const;
  // True when this error or any cause in its chain was made from `sentinel` (same kind).
  bool is(const Error& sentinel) const;
  // True when this error or any cause has this code.
  bool has(Code c) const;
  // The first error of the chain (this one included) made from `sentinel`, or null: for a
  // matchable error that carries details of its own in its message. Points into this error,
  // which must outlive it.
  const Error* find(const Error& sentinel) const;
};

// Makes a plain error.
Error fail(Code code, std::string message);
// Adds context, keeping the cause's code: text() is "message: <cause text>".
Error wrap(std::string message, Error cause);
// Like wrap, with an explicit code.
Error wrap(Code code, std::string message, Error cause);
// Makes a matchable error: every copy, and every error wrapping a copy, answers is(it).
// Define them once, as namespace-scope constants: `extern const Error errUntrusted;`.
Error sentinel(Code code, std::string message);
// `sentinel` with `cause` behind it: is() matches both, text() reads "sentinel: cause", and
// the code is the sentinel's.
Error because(const Error& sentinel, Error cause);

template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}  // NOLINT: implicit on purpose
  Result(Base b) : Base(std::move(b)) {}                  // NOLINT
};

// Sentinels shared by every byte stream (Conn) and the code that inspects stream failures.
extern const Error errTimeout;  // "i/o timeout": a deadline passed
extern const Error errEOF;      // "EOF": the other side ended the stream cleanly
extern const Error errClosed;   // "use of closed network connection": closed on our side

// Wraps errno (or the given error number) as an Io error: "what: strerror".
Error sysError(std::string what, int err);
Error sysError(std::string what);  // uses errno

}  // namespace qmr
