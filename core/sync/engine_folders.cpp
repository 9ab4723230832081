// The engine's folder registry (declared in engine.h, "the folder registry").
#include <unistd.h>

#include <algorithm>

#include "core/base/make_dirs.h"
#include "core/base/utf8.h"
#include "core/sync/engine.h"
#include "core/sync/folder_registry.h"
#include "core/sync/folder_state.h"
#include "core/sync/index_file.h"
#include "core/sync/path_conflict.h"

namespace qmr {

namespace {

bool byLabel(const std::shared_ptr<FolderState>& a, const std::shared_ptr<FolderState>& b) {
  return labelLess(a->folder(), b->folder());
}

void removeFile(const Result<std::string>& path) {
  if (path) (void)::unlink(path->c_str());
}

}  // namespace

std::shared_ptr<FolderState> Engine::makeFolder(const Folder& f) {
  // Held weakly: a folder's notifier may outlive the engine for a moment.
  auto changed = [w = weak_from_this(), id = f.id] {
    if (auto e = w.lock()) {
      e->announce();
      e->update();
      e->recheckFolder(id);
    }
  };
  return FolderState::create(opt.DataDir, ID(), f, std::move(changed), clk);
}

void Engine::startFolder(const Folder& f) {
  auto fs = makeFolder(f);
  std::shared_ptr<FolderState> old;
  bool registered = false;
  {
    Lock l(mu);
    if (!stopped) {
      old = std::exchange(folders[f.id], fs);
      if (old) old->closeStop();
      // Started under the lock: whoever unregisters it later (Stop, RemoveFolder) then finds
      // it started, and alone joins it.
      fs->start();
      registered = true;
    }
  }
  if (old) old->join();
  if (!registered) fs->join();
}

std::vector<Folder> Engine::folderRecordsLocked() const {
  std::vector<Folder> out;
  out.reserve(folders.size());
  for (const auto& [fid, f] : folders) out.push_back(f->folder());
  std::sort(out.begin(), out.end(), labelLess);
  return out;
}

std::vector<std::shared_ptr<FolderState>> Engine::Folders() {
  std::vector<std::shared_ptr<FolderState>> out;
  {
    Lock l(mu);
    out.reserve(folders.size());
    for (const auto& [fid, f] : folders) out.push_back(f);
  }
  std::sort(out.begin(), out.end(), byLabel);
  return out;
}

bool Engine::HasFolder(const std::string& folderID) {
  Lock l(mu);
  return folders.contains(folderID);
}

std::shared_ptr<FolderState> Engine::folder(const std::string& folderID) {
  Lock l(mu);
  auto it = folders.find(folderID);
  return it == folders.end() ? nullptr : it->second;
}

std::string Engine::pathConflict(const std::string& path) {
  std::vector<Folder> list;
  {
    Lock l(mu);
    list = folderRecordsLocked();
  }
  return qmr::pathConflict(path, list);
}

Result<> Engine::AddFolder(const Folder& f) {
  if (HasFolder(f.id)) return fail(Code::Invalid, std::string(kAlreadySynced));
  if (auto clash = pathConflict(f.path); !clash.empty()) return fail(Code::Invalid, clash);
  if (auto r = makeDirs(f.path, 0755); !r) return r.error();

  auto fs = makeFolder(f);
  auto refused = [&](Error e) -> Result<> {
    fs->join();
    return e;
  };
  std::optional<Error> err;
  {
    Lock l(mu);
    // The checks again, now in one step with the registration: another add may have come
    // between the first checks and here.
    if (stopped) {
      err = fail(Code::Cancelled, "engine stopped");
    } else if (folders.contains(f.id)) {
      err = fail(Code::Invalid, std::string(kAlreadySynced));
    } else if (auto clash = qmr::pathConflict(f.path, folderRecordsLocked()); !clash.empty()) {
      err = fail(Code::Invalid, clash);
    } else {
      if (cfg) {
        cfg->folders.push_back(f);
        if (auto saved = cfg->save(); !saved) {
          // Dropped again: a retry would otherwise store the ID twice.
          cfg->folders.pop_back();
          err = saved.error();
        }
      }
      if (!err) {
        // Every peer's announced generation counts as new, so peers holding the folder
        // already are pulled from.
        for (auto& [dev, p] : peers) p.synced.erase(f.id);
        folders[f.id] = fs;
        fs->start();
      }
    }
  }
  if (err) return refused(std::move(*err));
  announce();
  update();
  evalAll();
  return {};
}

void Engine::RemoveFolder(const std::string& folderID) {
  std::shared_ptr<FolderState> gone;
  {
    Lock l(mu);
    if (auto it = folders.find(folderID); it != folders.end()) {
      gone = std::move(it->second);
      folders.erase(it);
      gone->closeStop();
      gone->setRemoved();  // waits for a scan it may be running
    }
    if (cfg) {
      std::erase_if(cfg->folders, [&](const Folder& f) { return f.id == folderID; });
      (void)cfg->save();
    }
    status.erase(folderID);
    // Nothing writes these files once the folder is marked removed; deleting them before the
    // lock goes leaves no moment in which a new folder of this ID could load them.
    removeFile(indexPath(opt.DataDir, folderID));
    removeFile(rootIDPath(opt.DataDir, folderID));
  }
  if (gone) gone->join();
  kickAll();
  update();
}

std::vector<NetFolder> Engine::NetworkFolders() {
  std::map<std::string, NetFolder> offers;
  {
    Lock l(mu);
    for (const auto& [dev, p] : peers) {
      if (!p.state || !devices.contains(dev)) continue;
      bool linked = links.contains(dev);
      for (const auto& fi : p.state->Folders) {
        if (folders.contains(fi.ID)) continue;
        auto it = offers.find(fi.ID);
        if (it != offers.end() && (it->second.Reachable || !linked)) continue;
        NetFolder nf;
        static_cast<FolderInfo&>(nf) = fi;
        nf.From = deviceNameLocked(dev);
        nf.FromID = dev;
        nf.Reachable = linked;
        offers.insert_or_assign(fi.ID, std::move(nf));
      }
    }
  }
  std::vector<NetFolder> out;
  out.reserve(offers.size());
  for (auto& [fid, nf] : offers) out.push_back(std::move(nf));
  std::stable_sort(out.begin(), out.end(), [](const NetFolder& a, const NetFolder& b) {
    return labelKey(a.Label) < labelKey(b.Label);
  });
  return out;
}

std::string Engine::Status(const std::string& folderID) {
  Lock l(mu);
  if (auto it = status.find(folderID); it != status.end()) return it->second;
  if (auto it = folders.find(folderID); it != folders.end()) {
    if (auto problem = it->second->Problem(); !problem.empty()) return problem;
    if (auto notice = it->second->Notice(); !notice.empty()) return notice;
  }
  return idleStatusLocked(folderID);
}

std::string Engine::idleStatusLocked(const std::string& folderID) {
  const std::string* first = nullptr;   // the holder with the smallest device ID
  for (const auto& [dev, p] : peers) {  // map order: byte order of the device IDs
    if (!p.state) continue;
    bool holds = std::any_of(p.state->Folders.begin(), p.state->Folders.end(),
                             [&](const FolderInfo& fi) { return fi.ID == folderID; });
    if (!holds) continue;
    if (links.contains(dev)) return std::string(kStatusUpToDate);
    if (first == nullptr) first = &dev;
  }
  if (first == nullptr) return std::string(kStatusNoHolder);
  return std::string(kStatusWaiting) + deviceNameLocked(*first);
}

void Engine::setStatus(const std::string& folderID, const std::string& text) {
  {
    Lock l(mu);
    setStatusLocked(folderID, text);
  }
  update();
}

void Engine::setStatusLocked(const std::string& folderID, std::string_view text) {
  if (text.empty()) {
    status.erase(folderID);
  } else {
    // Cut in the middle: a failure's text ends with its cause, after a path of any length.
    status[folderID] = shortenMiddleUtf8(text, kMaxStatusText);
  }
}

std::map<std::string, std::vector<std::string>> Engine::folderHolders() {
  std::map<std::string, std::vector<std::string>> out;
  Lock l(mu);
  for (const auto& [dev, p] : peers) {
    if (!p.state) continue;
    for (const auto& fi : p.state->Folders) out[fi.ID].push_back(deviceNameLocked(dev));
  }
  return out;
}

void Engine::evalAll() {
  std::vector<std::string> ids;
  {
    Lock l(mu);
    ids.reserve(peers.size());
    for (const auto& [dev, p] : peers) ids.push_back(dev);
  }
  for (const auto& dev : ids) evalPeer(dev);
}

void Engine::addFolderForTest(std::shared_ptr<FolderState> f) {
  Lock l(mu);
  folders[f->ID()] = std::move(f);
}

void Engine::setSyncedForTest(const std::string& deviceID, const std::string& folderID,
                              int64_t gen) {
  Lock l(mu);
  peerLocked(deviceID).synced[folderID] = gen;
}

}  // namespace qmr
