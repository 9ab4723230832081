#include "core/net/quic_adapter.h"

#include "core/net/udp_paths.h"

namespace qmr {

Result<std::unique_ptr<QuicAdapter>> QuicAdapter::start(Fd, Clock&, TLSConfig, QuicSettings) {
  return errNotBuilt;
}

}  // namespace qmr
