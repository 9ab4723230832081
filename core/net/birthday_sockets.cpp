/*
 * Opens the extra UDP sockets under a gate that has one holder at a time. openBirthdaySockets
 * takes the hold before it opens anything and passes it on inside the result, so the caller drops
 * hold and sockets together. An error return destroys the partial result and so frees the gate.
 */
#include "core/net/birthday_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/net/udp_ttl.h"

namespace qmr {

const Error errNoSockets = sentinel(Code::Unavailable, "cannot open sockets");

void BirthdayHold::reset() {
  if (!gate) return;
  Lock l(gate->mu);
  gate->held = false;
  // Cleared so that a later reset, the destructor's included, cannot free the gate under its next
  // holder.
  gate = nullptr;
}

BirthdayHold BirthdayGate::tryHold() {
  Lock l(mu);
  if (held) return {};
  held = true;
  return BirthdayHold(this);
}

namespace {

Result<Fd> openOne() {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Code::Io, "socket");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return fail(Code::Io, "bind");
  }
  if (auto r = setTTL(fd.get(), kPrimeTTL); !r) return r.error();
  return fd;
}

}  // namespace

Result<BirthdaySockets> openBirthdaySockets(BirthdayGate& gate, size_t max) {
  BirthdaySockets out;
  out.hold = gate.tryHold();
  if (!out.hold) return errNoSockets;
  out.socks.reserve(max);
  while (out.socks.size() < max) {
    auto fd = openOne();
    if (!fd) break;
    out.socks.push_back(std::move(*fd));
  }
  if (out.socks.empty()) return errNoSockets;
  return out;
}

}  // namespace qmr
