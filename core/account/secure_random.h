// secure_random.h: bytes from the kernel's secure random source, for keys and key-store names.
// Any thread; blocks only until the kernel's pool is first initialised after boot.
#pragma once

#include <cstdint>
#include <span>

#include "core/base/error.h"

namespace qmr {

// Fills `out` completely, or fails (Io) with the system's error.
Result<> secureRandom(std::span<uint8_t> out);

}  // namespace qmr
