// stun_message.h: the few STUN messages the core exchanges with public STUN servers to learn
// how the world sees its shared UDP socket: a Binding request without attributes, and the
// mapped address in a Binding success response (XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS).
//
// Pure functions; any thread, no lock. A reply comes from anyone on the internet: parsing
// checks every length against the datagram, never reads past it and never keeps a pointer
// into it. The transaction ID is not checked here: the reader matches it to a waiting query.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/base/error.h"
#include "core/base/sock_addr.h"

namespace qmr {

inline constexpr uint32_t kStunCookie = 0x2112A442;
inline constexpr size_t kStunHeader = 20;

using StunTxID = std::array<uint8_t, 12>;

struct StunRequest {
  std::array<uint8_t, kStunHeader> bytes;  // type 0x0001, length 0, cookie, transaction ID
  StunTxID id;
};

// A Binding request with a fresh transaction ID from the secure random source. Should the
// source fail, the ID is whatever it holds (all zero at worst): a reply still finds its query.
StunRequest stunRequest();

// The mapped address of a Binding success response: the first XOR-MAPPED-ADDRESS that
// decodes, else the last MAPPED-ADDRESS that does. Errors (Code::Protocol):
//   "not a binding success"  under 20 bytes, a top bit of the first byte set, a wrong cookie,
//                            or a message type other than 0x0101
//   "short stun message"     the length field runs past the datagram
//   "no mapped address"      no address attribute decodes
// An attribute whose value (or padding) runs past the end ends the walk; what was found
// before it still counts.
Result<SockAddr> parseSTUNResponse(std::span<const uint8_t> datagram);

// The transaction ID of a datagram that could be a STUN message (at least 20 bytes, the
// cookie in place), or none: what the reader looks up among its waiting queries.
std::optional<StunTxID> stunTransaction(std::span<const uint8_t> datagram);

// Decodes an address attribute's value: reserved byte, family (1 IPv4, 2 IPv6), port, then 4
// or 16 address bytes. With `xored` the port is XOR-ed with 0x2112 and address byte k with
// key[k] (`key` is the cookie followed by the transaction ID). None for a value under 8 bytes,
// an IPv6 value under 20 bytes, or another family. The result is an AF_INET or AF_INET6
// address of its own.
std::optional<SockAddr> decodeAddr(std::span<const uint8_t> value, std::span<const uint8_t, 16> key,
                                   bool xored);

}  // namespace qmr
