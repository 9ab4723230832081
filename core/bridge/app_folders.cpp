// The App's operations on the folder registry (declared in app.h).
#include "core/base/path.h"
#include "core/bridge/app.h"

namespace qmr {

Result<> App::AddFolder(const std::string& path) {
  // An empty path stays empty, so the check says that nothing was chosen.
  std::string p = path.empty() ? path : cleanPath(path);
  FolderCheck check = CheckFolder(p);
  if (!check.problem.empty()) return fail(Code::Invalid, check.problem);
  std::string base = p.substr(p.rfind('/') + 1);
  Folder f{randomID(), cleanLabel(base), p, homeRel(p)};
  return eng->AddFolder(f);
}

void App::RemoveFolder(const std::string& folderID) { eng->RemoveFolder(folderID); }

}  // namespace qmr
