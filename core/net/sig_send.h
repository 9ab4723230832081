// sig_send.h: sending one punch signal to another device of the account through the
// coordination service (the engine's Hub), with its debug line.
// Any thread; blocks while the hub writes. Call it with no lock held.
#pragma once

#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/net/sig_msg.h"
#include "core/sync/engine_seams.h"

namespace qmr {

// Encodes `m` and hands it to `hub` for `to`, then writes the debug line
// "signal {} -> {} sid {} ({} cands, {} bytes): err={}" (`toName` is the receiver's display
// name; the error prints "<nil>" on success). Errors: errNotConnected without a hub (nothing
// logged), else the hub's send error unchanged.
Result<> sendSignal(const std::shared_ptr<Hub>& hub, const std::string& to,
                    const std::string& toName, const sigMsg& m);

}  // namespace qmr
