// scratch_mount.h: small volumes mounted for one test (needs root), unmounted when the guard
// goes, whatever the test's outcome: a busy mount is detached lazily, a FUSE daemon ends with
// its mount, a loop device is detached. Tests that cannot get one call GTEST_SKIP() with the
// error's text, which names what is missing.
#pragma once

#include <optional>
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

  // A small exFAT volume (whole seconds, or hundredths, for times), mounted at the existing
  // directory `at`, its image kept in `imageDir`: the kernel's exfat, else exFAT over FUSE.
  static Result<ScratchMount> exfat(const std::string& at, const std::string& imageDir);

  const std::string& path() const { return mountPoint; }
  // A directory on the volume where names ignore case (the casefold directory on ext4).
  const std::string& folder() const { return caseFolder; }
  // What was mounted: "tmpfs", "ext4 casefold", "exfat", "vfat" or "exFAT over FUSE".
  const std::string& kind() const { return what; }

 private:
  ScratchMount() = default;
  void release();
  // Steps of the volume makers; each says in `why` what stopped it.
  bool attach(const std::string& image, std::vector<std::string>& why);
  bool withFolder(const std::string& at);
  static std::optional<ScratchMount> tryKernel(const std::string& fs, const std::string& mkfs,
                                               const std::string& at, const std::string& imageDir,
                                               std::vector<std::string>& why);
  static std::optional<ScratchMount> tryFuseExfat(const std::string& at,
                                                  const std::string& imageDir,
                                                  std::vector<std::string>& why);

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
