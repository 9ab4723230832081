// path.h: lexical operations on "/"-separated paths. Nothing here touches the file system, so
// symlinks are not followed: "a/link/.." cleans to "a" whatever "link" is.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmr {

// The shortest equivalent path: repeated "/" collapsed, "." elements dropped, "x/.." pairs
// removed, ".." right after the root dropped, no trailing "/" (except the root itself).
// "" cleans to ".".
std::string cleanPath(std::string_view path);

// `a` and `b` joined with "/" and cleaned; an empty part is left out, and two empty parts
// give "".
std::string joinPath(std::string_view a, std::string_view b);

// The relative path that leads from `base` to `target` (both cleaned first); "." when they are
// the same. None when one is absolute and the other not, or when the way up would have to go
// through a ".." element of `base` ("../a" relative to "..").
std::optional<std::string> relPath(std::string_view base, std::string_view target);

// Everything before the last "/" ("/" for "/x", "." when there is none).
std::string dirPath(std::string_view path);

}  // namespace qmr
