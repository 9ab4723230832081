// source_slots.h: slots for work that someone else can start on this device (the handshake of
// an incoming connection, a relayed connection's set-up), shared by everyone, with at most a
// few held by any one source, so that one stranger holding connections open cannot keep the
// others out; and the gate that lets a refusal be logged at most once a minute per source.
//
// A source is what the caller names: for network peers `sourceOf` of their address, an IPv4
// address or an IPv6 address's /64 (one subscriber's network, whose addresses cost an attacker
// nothing); for relayed connections the requesting device.
//
// Owned by whoever admits the work (lanNet, the QUIC loop, the relayed-connection handler). A
// Slot keeps the counts alive, so it may outlive its owner. Any thread; one leaf lock around
// the counts, never held across anything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/mutex.h"

namespace qmr {

// A refusal is logged at most this often per source.
inline constexpr auto kRefusalLogEvery = std::chrono::minutes(1);
// Sources whose last refusal line is remembered: beyond it (a flood from many sources) no
// further line is written until old entries age out.
inline constexpr size_t kRefusalLogSources = 256;

// The source of a peer address ("host:port" or a bare IP): "10.0.0.5" for IPv4 and
// IPv4-mapped IPv6, "2001:db8:1:2::/64" for other IPv6 (zone dropped); the text unchanged when
// it holds no IP.
std::string sourceOf(std::string_view addr);

class SourceSlots {
 public:
  // At most `total` slots held at once, at most `perSource` of them by one source.
  SourceSlots(Clock& clock, int total, int perSource);

  // A held slot; destroying it (or reset) gives it back. Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();
    void reset();
    explicit operator bool() const { return state != nullptr; }

   private:
    friend class SourceSlots;
    struct State;
    Slot(std::shared_ptr<State> s, std::string source)
        : state(std::move(s)), source(std::move(source)) {}
    std::shared_ptr<State> state;
    std::string source;
  };

  enum class Refused { No, Full, SourceFull };
  struct Taken {
    Slot slot;  // empty when refused
    Refused why = Refused::No;
    bool log = false;  // a refusal the caller logs now (the first for this source in a minute)
  };
  // Takes a slot for `source`; refused when all are taken (Full) or `source` holds its
  // share (SourceFull). Never blocks.
  Taken take(const std::string& source);

  int held() const;
  int heldBy(const std::string& source) const;

 private:
  std::shared_ptr<Slot::State> state;
};

}  // namespace qmr
