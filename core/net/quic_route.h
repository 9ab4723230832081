// quic_route.h: where a datagram arriving on a QUIC socket goes, decided from its bytes and
// the connection IDs the loop knows; part of the QUIC adapter. A pure function: the loop
// (quic_loop.cpp) switches on it for every datagram it reads, and tests call it with a table.
// Any thread; no lock, no state.
//
// The order matters: a datagram is routed by a known destination connection ID first, since
// peers that grease the fixed bit send short headers whose first byte has both top bits clear,
// just like STUN and punch probes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace qmr {

enum class Route {
  Drop,     // nothing we take: dropped silently
  Conn,     // its destination connection ID is one of ours: the connection's
  Initial,  // a client's Initial the library accepts: may start a server connection
  Version,  // a long header of a version we do not speak, as large as a client's first
            // flight: answered with version negotiation
  Raw,      // not QUIC (both top bits of the first byte clear): handed back by rawRecv
};

// Whether a destination connection ID (as the datagram carries it: kQuicCidLen bytes for a
// short header) leads to one of the loop's connections. May note what it finds.
using KnownCid = std::function<bool(std::span<const uint8_t> dcid)>;

// The route of `datagram`, in this order: Conn when its destination ID is `known`; Initial
// when it is a long header the library accepts as a client's Initial; Version when it is a
// long header of another version and at least 1200 bytes long (smaller ones are dropped, so
// that nobody can amplify with them); Raw when both top bits of its first byte are clear;
// else Drop. An empty datagram is dropped without asking `known`.
Route classify(std::span<const uint8_t> datagram, const KnownCid& known);

}  // namespace qmr
