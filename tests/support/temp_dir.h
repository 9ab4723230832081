// temp_dir.h: a fresh private directory for one test, removed with everything in it when the
// TempDir goes. Lives under $TMPDIR (default /tmp).
#pragma once

#include <string>

namespace qmr {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

}  // namespace qmr
