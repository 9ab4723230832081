// reply.h: the JSON texts the C functions hand back, and the C strings they travel in.
// Keys are written in byte order; a method's result is embedded as it was built (records keep
// their field order). Invalid UTF-8 in any text is replaced, never thrown on.
#pragma once

#include <string>
#include <string_view>

#include "core/base/json.h"

namespace qmr {

std::string okReply(const ordered_json& result);    // {"ok":true,"result":R}
std::string errorReply(std::string_view text);      // {"error":text,"ok":false}
std::string openErrorReply(std::string_view text);  // {"error":text}

// A newly allocated NUL-terminated copy (C allocator; released by qmr_free). Null only when
// memory is exhausted.
char* cstr(std::string_view text) noexcept;

}  // namespace qmr
