/*
 * Defines errNotBuilt, the shared error value with code Unavailable.
 */
#include "core/net/udp_paths.h"

namespace qmr {

const Error errNotBuilt = sentinel(Code::Unavailable, "not built");

}  // namespace qmr
