// birthday_sockets.h: the hard side's extra sockets for the birthday method, and the gate that
// lets one session at a time hold them: each set is up to 256 descriptors, and two sets at
// once would crowd out the folders, index files and links that share the process's limit.
//
// The gate is owned by the UDP transport; a session holds it (`bdayHold`) for as long as it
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

class bdayGate;

// The right to hold extra sockets; released on destruction. Move-only.
class bdayHold {
 public:
  bdayHold() = default;
  ~bdayHold() { reset(); }
  bdayHold(bdayHold&& o) noexcept : gate(std::exchange(o.gate, nullptr)) {}
  bdayHold& operator=(bdayHold&& o) noexcept {
    if (this != &o) {
      reset();
      gate = std::exchange(o.gate, nullptr);
    }
    return *this;
  }
  bdayHold(const bdayHold&) = delete;
  bdayHold& operator=(const bdayHold&) = delete;
  explicit operator bool() const { return gate != nullptr; }
  void reset();

 private:
  friend class bdayGate;
  explicit bdayHold(bdayGate* g) : gate(g) {}
  bdayGate* gate = nullptr;  // the transport's gate, which outlives every session
};

class bdayGate {
 public:
  // A hold, or an empty one while another is out. Never blocks.
  bdayHold tryHold();

 private:
  friend class bdayHold;
  Mutex mu{"leaf"};
  bool held QMR_GUARDED_BY(mu) = false;
};

struct bdaySockets {
  bdayHold hold;
  std::vector<Fd> socks;  // IPv4 UDP, any address, an ephemeral port each, TTL 3, non-blocking
};

// Takes the gate and opens up to `max` sockets, stopping at the first that fails (so a low
// descriptor limit gives fewer). Errors: errNoSockets. Never blocks.
Result<bdaySockets> openBirthdaySockets(bdayGate& gate, size_t max = kBdaySockets);

}  // namespace qmr
