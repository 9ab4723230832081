// birthday_sockets.h: the hard side's extra sockets for the birthday method, and the gate that
// lets one session at a time hold them: each set is up to 256 descriptors, and two sets at
// once would crowd out the folders, index files and links that share the process's limit.
//
// The gate is owned by the UDP transport; a session holds it (`BirthdayHold`) for as long as it
// keeps extra sockets, and releases it by dropping the hold. Any thread; one leaf lock.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/mutex.h"
#include "core/net/birthday_rules.h"

namespace qmr {

// "cannot open sockets" (Code::Unavailable): another session holds the extra sockets, or not
// one could be opened.
extern const Error errNoSockets;

class BirthdayGate;

// The right to hold extra sockets; released on destruction. Move-only.
class BirthdayHold {
 public:
  BirthdayHold() = default;
  ~BirthdayHold() { reset(); }
  BirthdayHold(BirthdayHold&& o) noexcept : gate(std::exchange(o.gate, nullptr)) {}
  BirthdayHold& operator=(BirthdayHold&& o) noexcept {
    if (this != &o) {
      reset();
      gate = std::exchange(o.gate, nullptr);
    }
    return *this;
  }
  BirthdayHold(const BirthdayHold&) = delete;
  BirthdayHold& operator=(const BirthdayHold&) = delete;
  explicit operator bool() const { return gate != nullptr; }
  void reset();

 private:
  friend class BirthdayGate;
  explicit BirthdayHold(BirthdayGate* g) : gate(g) {}
  BirthdayGate* gate = nullptr;  // the transport's gate, which outlives every session
};

class BirthdayGate {
 public:
  // A hold, or an empty one while another is out. Never blocks.
  BirthdayHold tryHold();

 private:
  friend class BirthdayHold;
  Mutex mu{"leaf"};
  bool held QMR_GUARDED_BY(mu) = false;
};

struct BirthdaySockets {
  BirthdayHold hold;
  std::vector<Fd> socks;  // IPv4 UDP, any address, an ephemeral port each, TTL 3, non-blocking
};

// Takes the gate and opens up to `max` sockets, stopping at the first that fails (so a low
// descriptor limit gives fewer). Errors: errNoSockets. Never blocks.
Result<BirthdaySockets> openBirthdaySockets(BirthdayGate& gate, size_t max = kBdaySockets);

}  // namespace qmr
