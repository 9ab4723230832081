// wipe.h: overwriting temporary copies of key material before their memory is released, in a
// way the compiler may not drop as a dead store. Pure functions; any thread.
#pragma once

#include <string.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qmr {

inline void wipe(void* p, size_t n) {
  if (n != 0) ::explicit_bzero(p, n);
}
inline void wipe(std::span<uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }
inline void wipe(std::vector<uint8_t>& v) { wipe(v.data(), v.size()); }

// Wipes the object it names when the scope ends, however it ends. The object must outlive the
// guard (declare the guard after it).
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& target) : target(target) {}
  ~WipeOnExit() { wipe(target); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& target;
};

}  // namespace qmr
