// scratch_mount.h: small volumes mounted for one test (needs root), unmounted when the guard
// goes, whatever the test's outcome: a busy mount is detached lazily, a FUSE daemon ends with
// its mount, a loop device is detached. Tests that cannot get one call GTEST_SKIP() with the
// error's text, which names what is missing.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"

namespace qmr {

class ScratchMount {
 public:
  ScratchMount(ScratchMount&& o) noexcept;
  ScratchMount& operator=(ScratchMount&&) = delete;
  ScratchMount(const ScratchMount&) = delete;
  ~ScratchMount();

  // A fresh tmpfs at the existing directory `at`.
  static Result<ScratchMount> tmpfs(const std::string& at);

  // A small volume that ignores letter case, mounted at the existing directory `at`, its
  // image kept in `imageDir`. Tries, in turn: ext4 with casefold (when the kernel offers it),
  // the kernel's exfat or vfat, exFAT over FUSE. The error lists why each was out of reach.
  static Result<ScratchMount> caseInsensitive(const std::string& at, const std::string& imageDir);

  const std::string& path() const { return mountPoint; }
  // A directory on the volume where names ignore case (the casefold directory on ext4).
  const std::string& folder() const { return caseFolder; }
  // What was mounted: "tmpfs", "ext4 casefold", "exfat", "vfat" or "exFAT over FUSE".
  const std::string& kind() const { return what; }

 private:
  ScratchMount() = default;
  void release();

  std::string mountPoint;
  std::string caseFolder;
  std::string what;
  std::string loopDevice;  // "" when none
  bool mounted = false;
};

// Runs a program (searched in PATH, /usr/sbin and /sbin) with `args`; the exit status, or
// -1 when it could not be started. Its output goes to `output` when given.
int runProgram(const std::vector<std::string>& args, std::string* output = nullptr);
// The program's full path, or "" when it is not installed.
std::string findProgram(const std::string& name);

}  // namespace qmr
