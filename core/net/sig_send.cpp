/*
 * Encodes the signal once, so the byte count in the debug line is that of the text given to the
 * hub, whose result is returned unchanged.
 */
#include "core/net/sig_send.h"

#include "core/base/log.h"
#include "core/net/service.h"

namespace qmr {

Result<> sendSignal(const std::shared_ptr<Hub>& hub, const std::string& to,
                    const std::string& toName, const sigMsg& m) {
  if (!hub) return errNotConnected;
  std::string data = encodeSigMsg(m);
  auto r = hub->send(to, data);
  debugf("signal {} -> {} sid {} ({} cands, {} bytes): err={}", m.T, toName, m.SID, m.C.size(),
         data.size(), r ? std::string("<nil>") : r.error().text());
  return r;
}

}  // namespace qmr
