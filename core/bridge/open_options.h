// open_options.h: decoding the options text of qmr_open. Lenient by design: no decoding error
// is ever reported, unknown keys are ignored, a key whose value has the wrong type keeps its
// default while the others apply, and text that is not a JSON object means all defaults.
#pragma once

#include <string_view>

#include "core/bridge/app.h"

namespace qmr {

// "service" (string) becomes AppOptions.Service; "no_listen" true sets the engine's three
// ports to -1 (no network port, no peer link); "name" is accepted and ignored.
AppOptions decodeOpenOptions(std::string_view text);

}  // namespace qmr
