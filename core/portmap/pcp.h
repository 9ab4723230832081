// pcp.h: port mapping with PCP (the MAP opcode, no options) over `exchange`.
// Any thread; no lock; no state between calls (a renewal carries its nonce in the mapping).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/portmap/mapper.h"

namespace qmr {

// Asks `gateway` to forward `proto` `intPort` of `local`, suggesting
// `suggestedPort` outside, for `lifetime` (0 removes). Reuses `existing`'s nonce when it is a
// PCP mapping, else draws a new one. Expiry is read from `clock`. Blocks as `exchange` does.
// Errors: Unavailable "no local address"; exchange's errors; Protocol "pcp: not supported"
// (short reply, wrong version or opcode), "pcp: result N" (the router's result code),
// "pcp: nonce mismatch".
Result<mapping> pcpMap(const std::shared_ptr<Context>& ctx, Clock& clock, const SockAddr& gateway,
                       const std::optional<IP16>& local, MapProto proto, uint16_t intPort,
                       uint16_t suggestedPort, std::chrono::seconds lifetime,
                       const mapping* existing);

class PcpMapper final : public Mapper {
 public:
  explicit PcpMapper(Clock& clock) : clock(clock) {}  // the engine's clock outlives the mapper
  MapMethod method() const override { return MapMethod::Pcp; }
  Result<mapping> map(const std::shared_ptr<Context>& ctx, const MapRequest& req,
                      const mapping* existing) override;
  // Lifetime 0 with the mapping's nonce, from the local address toward its gateway found anew.
  void unmap(const mapping& m) override;

 private:
  Clock& clock;
};

}  // namespace qmr
