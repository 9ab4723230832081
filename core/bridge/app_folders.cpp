// The App's operations on the folder registry (declared in app.h).
#include "core/base/path.h"
#include "core/base/safe_rel.h"
#include "core/bridge/app.h"

namespace qmr {

namespace {

// An empty path stays empty, so the check says that nothing was chosen.
std::string cleaned(const std::string& path) { return path.empty() ? path : cleanPath(path); }

}  // namespace

Result<> App::AddFolder(const std::string& path) {
  std::string p = cleaned(path);
  FolderCheck check = CheckFolder(p);
  if (!check.problem.empty()) return fail(Code::Invalid, check.problem);
  std::string base = p.substr(p.rfind('/') + 1);
  Folder f{randomID(), cleanLabel(base), p, homeRel(p)};
  return eng->AddFolder(f);
}

Result<> App::JoinFolder(const std::string& folderID, const std::string& path) {
  std::string p = cleaned(path);
  std::string label;
  // The ID becomes a file name under index/ and trash/: "../x" must never get that far,
  // whatever another device announces.
  if (plainName(folderID)) {
    for (const auto& offer : eng->NetworkFolders()) {
      if (offer.ID == folderID) label = offer.Label;  // several: the last one
    }
  }
  if (label.empty())
    return fail(Code::NotFound, "That folder is not offered by any device right now.");
  FolderCheck check = CheckFolder(p);
  if (!check.problem.empty()) return fail(Code::Invalid, check.problem);
  return eng->AddFolder(Folder{folderID, label, p, homeRel(p)});
}

void App::RemoveFolder(const std::string& folderID) { eng->RemoveFolder(folderID); }

}  // namespace qmr
