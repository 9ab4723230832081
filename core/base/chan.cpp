/*
 * Defines the shared error that closed channels return to senders and receivers.
 */
#include "core/base/chan.h"

namespace qmr {

const Error errChanClosed = sentinel(Code::Cancelled, "channel closed");

}  // namespace qmr
