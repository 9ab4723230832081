#include "core/bridge/folder_commands.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/utf8.h"
#include "core/bridge/app.h"
#include "core/sync/casefold.h"
#include "core/sync/folder_checks.h"
#include "core/sync/path_conflict.h"

namespace qmr {
namespace {

// The configured folders in the order the registry lists them: by lower-cased label.
std::vector<Folder> sortedFolders(std::vector<Folder> folders) {
  std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
    return lowerCase(a.label) < lowerCase(b.label);
  });
  return folders;
}

}  // namespace

std::string deviceName(std::string_view name) {
  const std::string valid = toValidUtf8(name);
  size_t begin = valid.size();
  size_t end = 0;
  for (size_t pos = 0; pos < valid.size();) {
    size_t start = pos;
    char32_t c = nextChar(valid, pos);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) continue;
    begin = std::min(begin, start);
    end = pos;
  }
  if (begin >= end || end - begin > kMaxDeviceName) return "";
  return valid.substr(begin, end - begin);
}

FolderCheck App::CheckFolder(const std::string& path) {
  if (auto problem = checkPath(path, dir, HostEnv::system().home); !problem.empty())
    return {problem, ""};
  auto folders = eng->withConfig([](Config& c) { return c.folders; });
  if (auto problem = pathConflict(path, sortedFolders(std::move(folders))); !problem.empty())
    return {problem, ""};
  if (auto note = sizeUp(path, clock); !note.empty()) return {"", note};
  return {"", describeContents(path)};
}

Result<> App::RenameDevice(const std::string& name) {
  std::string n = deviceName(name);
  if (n.empty()) return fail(Code::Invalid, "Use a name of 1 to 64 characters.");
  Result<> saved = eng->withConfig([&](Config& c) -> Result<> {
    std::string old = std::exchange(c.name, n);
    auto r = c.save();
    // A name that is not on disk must not show, nor be written by some later save.
    if (!r) c.name = std::move(old);
    return r;
  });
  if (!saved) return saved;
  tellServiceName(n);
  eng->announce();  // every control stream resends this device's state, new name included
  notify();
  return {};
}

std::vector<RecoveredFile> App::Recovered() {
  auto folders = eng->withConfig([](Config& c) { return c.folders; });
  return listRecovered(dir, folders);
}

Result<std::string> App::RestoreRecovered(const std::string& path) {
  auto folders = eng->withConfig([](Config& c) { return c.folders; });
  auto put = restoreRecovered(dir, folders, path);
  if (put) notify();
  return put;
}

Result<> App::DeleteRecovered(const std::string& path) {
  auto r = deleteRecovered(dir, path);
  if (r || !r.error().is(errNotRecovered)) notify();
  return r;
}

}  // namespace qmr
