/*
 * Checks a session's settings field by field against their lower bounds and reports only the first
 * that fails.
 */
#include "core/link/mux_settings.h"

#include "core/link/mux_frame.h"

namespace qmr {

Result<> checkMuxSettings(const MuxSettings& s) {
  if (s.acceptBacklog == 0) return fail(Code::Invalid, "backlog must be positive");
  // Applies even when keepAlive is false.
  if (s.keepAliveInterval <= Duration::zero())
    return fail(Code::Invalid, "keep-alive interval must be positive");
  if (s.connectionWriteTimeout <= Duration::zero())
    return fail(Code::Invalid, "connection write timeout must be positive");
  if (s.streamOpenTimeout <= Duration::zero())
    return fail(Code::Invalid, "stream open timeout must be positive");
  if (s.streamCloseTimeout <= Duration::zero())
    return fail(Code::Invalid, "stream close timeout must be positive");
  // A stream's window starts at kMuxInitialWindow and never shrinks, so a smaller maximum could
  // not hold.
  if (s.maxStreamWindow < kMuxInitialWindow)
    return fail(Code::Invalid, "stream window must be at least 262144 bytes");
  // Zero passes here, unlike for the times above.
  if (s.windowGrowTime < Duration::zero())
    return fail(Code::Invalid, "window grow time must not be negative");
  return {};
}

}  // namespace qmr
