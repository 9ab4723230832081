// fd.h: an owned file descriptor. Move-only; closes on destruction. The one place the core
// calls close(2) on a descriptor it owns.
#pragma once

#include <utility>

namespace qmr {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  explicit operator bool() const { return fd >= 0; }
  int release() { return std::exchange(fd, -1); }
  void reset(int newFd = -1);
  // Closes now and returns close(2)'s error number, 0 when fine: writers learn of a delayed
  // write error there. The descriptor is gone either way (EINTR counts as fine on Linux).
  int close();

 private:
  int fd = -1;
};

}  // namespace qmr
