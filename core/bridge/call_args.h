// call_args.h: decoding the arguments text of qmr_call into Args. Never fails: null or empty
// text, text that is not a JSON object, and values that are not strings all read as missing
// (and so as ""). Nested values are skipped without recursion, however deep.
#pragma once

#include <string_view>

#include "core/bridge/dispatcher.h"

namespace qmr {

Args decodeArgs(std::string_view text);

}  // namespace qmr
