// natpmp.h: port mapping with NAT-PMP over `exchange`: the public-address request, then the
// mapping request. Any thread; no lock; no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/portmap/mapper.h"

namespace qmr {

// Asks `gateway` for its public address, then to forward `proto` port `intPort`, suggesting
// `suggestedPort`, for `lifetime` (0 removes). Expiry is read from `clock`. Blocks up to two
// exchanges (3.5 s) or until `ctx` (may be null) is done.
// Errors: exchange's errors; Protocol "nat-pmp: not supported" (address reply short, wrong
// version or opcode, or a result code), "nat-pmp: bad reply" (mapping reply short or of
// another opcode), "nat-pmp: result N".
Result<mapping> natpmpMap(const std::shared_ptr<Context>& ctx, Clock& clock,
                          const SockAddr& gateway, MapProto proto, uint16_t intPort,
                          uint16_t suggestedPort, std::chrono::seconds lifetime);

class NatPmpMapper final : public Mapper {
 public:
  explicit NatPmpMapper(Clock& clock) : clock(clock) {}  // the engine's clock outlives it
  MapMethod method() const override { return MapMethod::NatPmp; }
  Result<mapping> map(const std::shared_ptr<Context>& ctx, const MapRequest& req,
                      const mapping* existing) override;
  // Lifetime 0, suggested port 0 (the public-address request is repeated first).
  void unmap(const mapping& m) override;

 private:
  Clock& clock;
};

}  // namespace qmr
