// resolved_path.h: where a path really leads. The folder checks compare paths lexically, which
// a symbolic link defeats: a link to "/", to the home folder or into the data directory looks
// like any other folder. resolvePath follows every link the way the kernel would and keeps
// going past the first missing component, so a folder that does not exist yet (or a dangling
// link to one) still resolves to where it would be made.
// Pure function over the file system (lstat and readlink only; it never opens anything, so a
// FIFO or a slow device costs nothing); any thread; no locks.
#pragma once

#include <string>
#include <string_view>

namespace qmr {

// The absolute, link-free, cleaned form of `path`: a relative path is taken from the current
// directory; each existing component that is a symbolic link is replaced by its target (at
// most 40 links, as the kernel allows); from the first component that is missing or cannot be
// examined on, the rest is appended lexically. "" and paths holding a NUL byte give "".
std::string resolvePath(std::string_view path);

}  // namespace qmr
