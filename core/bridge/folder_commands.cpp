#include "core/bridge/folder_commands.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/name_chars.h"
#include "core/base/utf8.h"
#include "core/bridge/app.h"
#include "core/sync/folder_checks.h"
#include "core/sync/folder_state.h"

namespace qmr {
namespace {

// The records of the folders the engine syncs right now, in its label order.
std::vector<Folder> syncedFolders(Engine& eng) {
  std::vector<Folder> out;
  for (const auto& f : eng.Folders()) out.push_back(f->folder());
  return out;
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
  std::string trimmed = valid.substr(begin, end - begin);
  // A control, format or separator character left inside (NUL, a line break, an escape, a
  // right-to-left override) would reach config.json, every peer and the service, and garble
  // or disguise the name wherever it shows.
  for (size_t pos = 0; pos < trimmed.size();) {
    if (hiddenChar(nextChar(trimmed, pos))) return "";
  }
  return trimmed;
}

FolderCheck App::CheckFolder(const std::string& path) {
  if (auto problem = checkPath(path, dir, HostEnv::system().home); !problem.empty())
    return {problem, ""};
  if (auto problem = eng->pathConflict(path); !problem.empty()) return {problem, ""};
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
  tellServiceName();
  eng->announce();  // every control stream resends this device's state, new name included
  notify();
  return {};
}

std::vector<RecoveredFile> App::Recovered() { return listRecovered(dir, syncedFolders(*eng)); }

Result<std::string> App::RestoreRecovered(const std::string& path) {
  auto put = restoreRecovered(dir, syncedFolders(*eng), path);
  if (put) notify();
  return put;
}

Result<> App::DeleteRecovered(const std::string& path) {
  auto r = deleteRecovered(dir, path);
  if (r || !r.error().is(errNotRecovered)) notify();
  return r;
}

}  // namespace qmr
