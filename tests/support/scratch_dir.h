// scratch_dir.h: a temporary directory for one test, removed with everything in it when the
// guard goes (without crossing into anything still mounted below it), and small file helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmr {

class ScratchDir {
 public:
  ScratchDir();  // under $TMPDIR or /tmp; aborts the test binary when it cannot be made
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return root; }
  // path() joined with `rel`.
  std::string operator/(std::string_view rel) const;

 private:
  std::string root;
};

// Writes `data` to `path` (created or truncated, mode 0644); false on failure.
bool writeFile(const std::string& path, std::string_view data);
// The whole content of `path`, or "<missing>" when it cannot be read.
std::string readFile(const std::string& path);
// Whether something (anything, a dangling link too) is at `path`.
bool exists(const std::string& path);
// Creates `path` and its missing parents (0755); true when it is a directory afterwards.
bool makeDirs(const std::string& path);
// Removes `path` and everything below it, never crossing into a mounted volume.
void removeTree(const std::string& path);
// The names in directory `path`, sorted; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& path);

}  // namespace qmr
