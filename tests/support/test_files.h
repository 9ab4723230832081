// test_files.h: small file helpers for tests that work on real directories.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qmr {

// Writes `data` to `path` (created or truncated, mode 0644); false on failure.
bool writeFile(const std::string& path, std::string_view data);
// The whole content of `path`, or "<missing>" when it cannot be read.
std::string readFile(const std::string& path);
// Whether something (anything, a dangling link too) is at `path`.
bool exists(const std::string& path);
// The permission bits of what is at `path` (a link itself); 07777 when nothing is there.
unsigned modeOf(const std::string& path);
// Creates `path` and its missing parents (0755); true when it is a directory afterwards.
bool makeDirs(const std::string& path);
// Removes `path` and everything below it, never crossing into a mounted volume.
void removeTree(const std::string& path);
// The names in directory `path`, sorted; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& path);
// Every file below `dir` by its "/"-separated path inside it, with its content; directories as
// their path plus "/" with an empty content. Two folders that sync hold equal maps.
std::map<std::string, std::string> treeContents(const std::string& dir);

}  // namespace qmr
