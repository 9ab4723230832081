/*
 * Creates a uniquely named directory and deletes it on destruction.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace qmr {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qmr-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  dir = buf.data();
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace qmr
