// The folder scan: the scan side of FolderState (declared in folder_state.h), deciding with the
// rules of scan.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "core/base/fd.h"
#include "core/base/free_memory.h"
#include "core/base/log.h"
#include "core/base/safe_rel.h"
#include "core/sync/casefold.h"
#include "core/sync/confined_fs.h"
#include "core/sync/folder_identity.h"
#include "core/sync/folder_state.h"
#include "core/sync/scan.h"
#include "core/sync/skipped_items.h"
#include "core/sync/walk.h"
#include "core/sync/watcher.h"

namespace qmr {

namespace {

// The paths below which nothing counts as deleted, for fast "is P or a parent of P in it".
class Shield {
 public:
  explicit Shield(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      if (p == ".") all = true;
      set.insert(p);
    }
  }
  bool covers(std::string_view path) const {
    if (all) return true;
    for (size_t at = path.size();;) {
      if (set.contains(path.substr(0, at))) return true;
      at = path.rfind('/', at - 1);
      if (at == std::string_view::npos || at == 0) return false;
    }
  }

 private:
  bool all = false;
  std::unordered_set<std::string_view> set;
};

// What the walk made of one listed name, for the index entries below its directory.
enum class Met : uint8_t {
  No,       // an indexed path of this name was not met (a skipped directory)
  Yes,      // met
  Entered,  // met, and the directory is walked: what is indexed below it is looked at there
};

// What one walker thread found; merged after the walk.
struct WalkerOut {
  // Live index entries the walk did not meet although it listed their directory, or the
  // directory of a parent it did not enter. Each directory's listing is compared with its
  // part of the index as it is walked: a list of every entry met would cost 8 bytes an entry
  // at the scan's peak, where these are usually none.
  std::vector<Index::iterator> unmet;
  std::vector<Met> met;  // per name of the directory being looked at; reused
  std::vector<std::pair<std::string, Entry>> records;
  std::vector<std::string> shield;  // U
  uint64_t counted = 0;             // C
  std::vector<std::string> recent;  // files met but changed too recently to record
  std::vector<int> wds;
  size_t unwatched = 0;    // directories left unwatched because inotify watches ran out
  size_t watchFailed = 0;  // directories left unwatched for any reason
  SkipTally badNames;      // left out for names other computers may not hold
  SkipTally unreadable;    // directories that could not be read
};

// Adds to `unmet` the live entries of `files` below the directory `rel` (listed as `items`,
// sorted by name, with `met` saying what became of each) that the walk does not meet: an
// entry named in `items` counts as met by the state of its name; one further down is left to
// the walk of its directory when that is entered, and otherwise was not met either. The
// index's byte order keeps every path below "a" between "a/" and "a0", though not next to
// "a" itself ("a.txt" sorts between them).
void findUnmet(Index& files, const std::string& rel, const DirList& items,
               const std::vector<Met>& met, std::vector<Index::iterator>& unmet) {
  std::string key = rel;
  if (!key.empty()) key += '/';
  const size_t prefix = key.size();
  auto it = prefix == 0 ? files.begin() : files.lower_bound(key);
  size_t next = 0;  // items before it name no entry seen so far: the names come in order
  auto named = [&](std::string_view name) -> const Met* {
    size_t lo = 0, hi = items.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (items[mid].name < name)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < items.size() && items[lo].name == name ? &met[lo] : nullptr;
  };
  while (it != files.end()) {
    std::string_view path = it->first;
    if (path.size() < prefix || path.compare(0, prefix, key) != 0) break;
    std::string_view rest = path.substr(prefix);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      while (next < items.size() && items[next].name < rest) next++;
      const bool found = next < items.size() && items[next].name == rest;
      if (!it->second.Deleted && (!found || met[next] == Met::No)) unmet.push_back(it);
      ++it;
      continue;
    }
    const std::string_view first = rest.substr(0, slash);
    const Met* m = named(first);
    if (m != nullptr && *m == Met::Entered) {
      key.resize(prefix);
      key.append(first);
      key += char('/' + 1);
      it = files.lower_bound(key);
      key.resize(prefix);
      continue;
    }
    if (!it->second.Deleted) unmet.push_back(it);
    ++it;
  }
}

// What every walker compares the directories it lists with; read only while the walk runs.
struct DirRules {
  Index& files;            // the folder's index; the scan holds FolderState.mu
  const Interned& origin;  // this device's, the origin of entries recorded here
  Watcher* watcher;        // adds a watch on each directory listed; none without a watcher
  int64_t t0;              // when the walk began (ns since 1970)
  bool wasEmptied;         // the scan before found the folder emptied
  bool removeLeftovers;    // removes the temporary files a crash left
};

// One directory listed by the walk (`rel`, open as `fd`, its names `items`), on a walker
// thread: watches it, compares each name with the index, notes what to record, shield and
// count in `o`, chooses the subdirectories to walk (`enter`) and adds the live entries below
// it that the walk does not meet to `o.unmet`.
void compareDir(const DirRules& rules, WalkerOut& o, const std::string& rel, int fd,
                const DirList& items, std::vector<size_t>& enter) {
  if (rules.watcher != nullptr) {
    int wd = rules.watcher->add(fd, rel);
    if (wd >= 0)
      o.wds.push_back(wd);
    else if (wd == -ENOSPC)
      o.unwatched++;
    if (wd < 0) o.watchFailed++;
  }
  const int64_t t0 = rules.t0;
  o.met.assign(items.size(), Met::Yes);
  std::string p;
  for (size_t i = 0; i < items.size(); i++) {
    const DirItem item = items[i];
    p.assign(rel);
    if (!p.empty()) p += '/';
    p += item.name;
    auto it = rules.files.find(p);
    const Entry* old = it == rules.files.end() ? nullptr : &it->second;

    if (item.type == DT_DIR) {
      if (ignoredDir(item.name)) {
        o.shield.push_back(p);
        o.met[i] = Met::No;
        continue;
      }
      if (!safeRel(p)) {
        o.badNames.add(p);  // counted once: nothing below it is walked
        o.met[i] = Met::No;
        continue;
      }
      enter.push_back(i);
      o.met[i] = Met::Entered;
      if (old != nullptr && !old->Deleted && old->Dir) {
        if (!rules.wasEmptied) o.counted++;
      } else {
        o.records.emplace_back(p, Entry{0, t0, false, true, rules.origin, baseFor(old, t0)});
      }
      continue;
    }

    const bool ignored = ignoredName(item.name);
    if (ignored || !safeRel(p)) {
      if (!ignored) o.badNames.add(p);
      if (rules.removeLeftovers && item.type == DT_REG && isTempFileName(item.name)) {
        ::unlinkat(fd, item.name.data(), 0);  // a crash's leftover; nothing reads it now
      }
      if (old != nullptr && !old->Deleted) o.counted++;
      continue;
    }

    if (item.type != DT_REG && item.type != DT_UNKNOWN) {
      o.shield.push_back(p);  // a link or special file: never followed, never gone
      continue;
    }
    struct stat st;
    if (::fstatat(fd, item.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      o.shield.push_back(p);  // it changed kind since the listing: the next scan sees it
      continue;
    }
    int64_t mtime = mtimeNanos(st);
    if (tooRecent(mtime, t0)) {
      o.recent.push_back(p);
      continue;
    }
    o.counted++;
    if (old == nullptr || old->Deleted || old->Dir || old->Size != st.st_size ||
        !sameMTime(old->MTime, mtime)) {
      o.records.emplace_back(
          p, Entry{st.st_size, mtime, false, false, rules.origin, baseFor(old, mtime, t0)});
    }
  }
  findUnmet(rules.files, rel, items, o.met, o.unmet);
}

}  // namespace

// What passes between the phases of one scan (scanLocked), in the order they fill it.
struct FolderState::ScanPass {
  // Before the walk.
  std::string identity;          // the folder directory's, as checked before the walk
  bool removeLeftovers = false;  // removes the temporary files a crash left
  std::string prevProblem;       // the problem text before this scan
  int64_t t0 = 0;                // when the walk began (ns since 1970)
  bool wasEmptied = false;       // the scan before found the folder emptied
  // The walk: what each walker thread found, and whether the folder's directory was listed.
  std::vector<WalkerOut> outs = std::vector<WalkerOut>(kScanThreads);
  bool rootRead = false;
  // The walkers' findings merged.
  std::vector<std::string> shield;  // paths below which nothing counts as deleted
  uint64_t counted = 0;             // entries met that count against an emptied folder
  std::vector<std::string> recent;  // files met but changed too recently to record
  size_t watchFailed = 0;           // directories left unwatched
  size_t nRecords = 0;              // entries to record
  SkipTally badNames, unreadableDirs;
  bool unreadable = false;  // what the walk saw says nothing of deletions, nor is recorded
  // The live entries found gone, and whether one of them waits to count as deleted.
  std::vector<Index::iterator> gone;
  bool pending = false;
};

void FolderState::scan() { scanOnce(false); }

void FolderState::scanOnce(bool removeLeftovers, bool followUpOnly) {
  bool announce = false;
  bool rechecked = false;
  {
    Lock l(mu);
    if (!removed) {
      std::string prev = problem;
      std::string prevNotice = skipped.notice();
      bool recorded = false;
      rechecked = followUpOnly && recheckRecentLocked(recorded);
      if (!rechecked) scanLocked(removeLeftovers, recorded);
      if (recorded) {
        bumpLocked();
        recordedChanges.store(true);
      }
      // A new notice changes no entry: announced, but no new generation.
      announce = recorded || problem != prev || skipped.notice() != prevNotice;
      // Announced before the index file is written: the new generation reaches the peers
      // while the file is written (Gen needs no lock), and a peer's index request, which
      // comes after the announcement's short wait, finds the lock free again. The file still
      // holds only what was found; a crash before it is written loses nothing the next scan
      // does not find again.
      if (announce && announcer) announcer->pending.notify();
      if (recorded) saveLocked();
      scanned.fire();
    }
  }
  // What the walkers listed and the saved index's text are freed.
  releaseFreeMemory();
  if (announce) countProbe(announcements);
  if (rechecked) countProbe(rechecks);
  countProbe(scans);
}

size_t FolderState::lackingLocked() const {
  size_t n = 0;
  Fd root(::open(rec.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& [path, e] : files) {
    if (e.Deleted) continue;
    struct stat st;
    if (!root || ::fstatat(root.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode) != e.Dir) {
      n++;
    }
  }
  return n;
}

void FolderState::scanLocked(bool removeLeftovers, bool& recorded) {
  recentFiles.clear();
  everyDirWatched = false;
  std::optional<std::string> identity = checkIdentityLocked();
  if (!identity) return;

  ScanPass pass;
  pass.identity = std::move(*identity);
  pass.removeLeftovers = removeLeftovers;
  pass.prevProblem = problem;
  problem.clear();
  foldCase = caseInsensitive(rec.path);
  foldCaseSeen.store(foldCase);
  pass.t0 = clock.wallNanos();
  pass.wasEmptied = emptied;

  walkLocked(pass);
  mergeWalkersLocked(pass);
  decideGoneLocked(pass);
  recordFindingsLocked(pass, recorded);
  armFollowUpLocked(pass);
}

std::optional<std::string> FolderState::checkIdentityLocked() {
  const std::string& path = rec.path;
  struct stat rootSt;
  if (path.empty() || ::stat(path.c_str(), &rootSt) != 0 || !S_ISDIR(rootSt.st_mode)) {
    problem = kProblemNotFound;  // `missing` stays: the folder may come back as it was
    return std::nullopt;
  }

  std::string identity = folderIdentity(path);
  if (!rootID.empty() && rootID != identity) {
    size_t lacking = lackingLocked();
    if (!identity.empty() && lacking == 0) {
      logf("[{}] the folder was replaced by one holding everything it had; syncing that one now",
           rec.label);
      adoptRootLocked(identity);
    } else {
      if (problem != kProblemNotThisFolder) {
        logf(
            "[{}] this is not the folder that was synced (a drive or share that is not there?); "
            "not treating that as deleting {} item(s)",
            rec.label, lacking);
      }
      problem = kProblemNotThisFolder;
      missing.clear();
      return std::nullopt;
    }
  }
  return identity;
}

void FolderState::walkLocked(ScanPass& pass) {
  const std::string& path = rec.path;
  // A trailing "/" makes a folder path that is a link resolve to its directory.
  std::string rootPath = path.ends_with('/') ? path : path + "/";
  Fd rootFd(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (rootFd && folderIdentityOf(rootFd.get()) == pass.identity) {
    pass.rootRead = true;
    const DirRules rules{files,   myOrigin,        watcher.get(),
                         pass.t0, pass.wasEmptied, pass.removeLeftovers};
    WalkVisitor v;
    v.openErrorForTest = hooks.openDirError;
    v.failed = [&](int worker, const std::string& rel, int err) {
      if (rel.empty()) pass.rootRead = false;  // one worker lists the root; read after the join
      pass.outs[worker].shield.push_back(rel.empty() ? std::string(".") : rel);
      if (!rel.empty() && unreadableHere(err)) pass.outs[worker].unreadable.add(rel, err);
    };
    v.dir = [&](int worker, const std::string& rel, int fd, const DirList& items,
                std::vector<size_t>& enter) {
      compareDir(rules, pass.outs[worker], rel, fd, items, enter);
    };
    walkTree(rootFd.get(), kScanThreads, v);
  }
}

void FolderState::mergeWalkersLocked(ScanPass& pass) {
  std::vector<int> wds;
  size_t unwatched = 0;
  for (auto& o : pass.outs) {
    pass.badNames.merge(std::move(o.badNames));
    pass.unreadableDirs.merge(std::move(o.unreadable));
    o.met = std::vector<Met>();
    pass.shield.insert(pass.shield.end(), std::make_move_iterator(o.shield.begin()),
                       std::make_move_iterator(o.shield.end()));
    wds.insert(wds.end(), o.wds.begin(), o.wds.end());
    pass.counted += o.counted;
    pass.recent.insert(pass.recent.end(), std::make_move_iterator(o.recent.begin()),
                       std::make_move_iterator(o.recent.end()));
    unwatched += o.unwatched;
    pass.watchFailed += o.watchFailed;
    pass.nRecords += o.records.size();
  }

  if (watcher && pass.rootRead) {
    watcher->keepOnly(std::move(wds));
    Lock l(probeMu);
    watchCount = watcher->watchCount();
  }
  if (unwatched > 0) {
    debugf("[{}] {} folder(s) not watched (no inotify watches left); rescanned every {} s",
           rec.label, unwatched, kRescanEvery.count());
  }

  // A folder that could not be read, or was swapped for another directory while it was being
  // walked, says nothing about what was deleted; what the walk saw of the other directory is
  // not recorded either.
  if (!pass.rootRead || pass.identity.empty() || folderIdentity(rec.path) != pass.identity) {
    pass.shield.push_back(".");
    problem = kProblemUnreadable;
  }
  pass.unreadable = problem == kProblemUnreadable;
}

void FolderState::decideGoneLocked(ScanPass& pass) {
  // Gone: live entries the walk did not meet and nothing shields. Every index entry is
  // below the folder's directory, whose listing was compared with the whole index unless it
  // could not be read (and then nothing is gone).
  Shield shielded(pass.shield);
  size_t goneFiles = 0;
  if (!pass.unreadable) {
    for (auto& o : pass.outs) {
      for (auto it : o.unmet) {
        if (shielded.covers(it->first)) continue;
        pass.gone.push_back(it);
        if (!it->second.Dir) goneFiles++;
      }
    }
  }
  for (auto& o : pass.outs) o.unmet = std::vector<Index::iterator>();

  emptied = pass.counted == 0 && goneFiles > 0;
  emptiedSeen.store(emptied);
  if (emptied) {
    problem = kProblemEmptied;
    if (pass.prevProblem != kProblemEmptied) {
      logf("[{}] folder is empty but {} files are indexed; recording no deletions", rec.label,
           goneFiles);
    }
    pass.gone.clear();
  }
  if (!emptied && !pass.unreadable) adoptRootLocked(pass.identity);
}

void FolderState::recordFindingsLocked(ScanPass& pass, bool& recorded) {
  const int64_t t0 = pass.t0;
  if (!pass.unreadable && pass.nRecords > 0) {
    for (auto& o : pass.outs) {
      for (auto& [p, e] : o.records) files.insert_or_assign(std::move(p), e);
    }
    recorded = true;
  }

  std::map<std::string, int64_t, std::less<>> stillMissing;
  for (auto it : pass.gone) {
    auto m = missing.find(it->first);
    int64_t first = m == missing.end() ? t0 : m->second;
    if (static_cast<__int128>(t0) - first < kMissingNanos) {
      stillMissing.emplace(it->first, first);
      pass.pending = true;
      continue;
    }
    it->second = Entry{0, first, true, it->second.Dir, myOrigin, 0};
    recorded = true;
  }
  missing = std::move(stillMissing);

  skipped.scanned(std::move(pass.badNames), std::move(pass.unreadableDirs));
  skipped.forgetChanged(files);
  refusedFiles.store(skipped.refusedCount());
}

void FolderState::armFollowUpLocked(ScanPass& pass) {
  everyDirWatched = watcher && pass.rootRead && pass.watchFailed == 0;
  const bool anyRecent = !pass.recent.empty();
  // Kept for the follow-up only when it may look at them alone.
  if (pass.recent.size() <= kRecheckAtMost) recentFiles = std::move(pass.recent);
  if ((anyRecent || pass.pending) && !followUp.pending()) {
    followUp = clock.afterFunc(clock.now() + kFollowUpScan, [req = scanReq] { req->notify(); });
  }
}

bool FolderState::recheckRecentLocked(bool& recorded) {
  if (recentFiles.empty() || !everyDirWatched || !watcher || !missing.empty() || !problem.empty() ||
      emptied || rootID.empty()) {
    return false;
  }
  struct stat rootSt;
  if (::stat(rec.path.c_str(), &rootSt) != 0 || !S_ISDIR(rootSt.st_mode) ||
      folderIdentity(rec.path) != rootID) {
    return false;
  }
  const int64_t t0 = clock.wallNanos();
  std::vector<std::string> still;
  std::vector<std::pair<std::string, Entry>> records;
  for (const auto& p : recentFiles) {
    // Not following links on the way: as the walk, which never enters one.
    auto st = look(p);
    if (!st || !*st || !S_ISREG((*st)->st_mode)) return false;
    const int64_t mtime = mtimeNanos(**st);
    if (tooRecent(mtime, t0)) {
      still.push_back(p);
      continue;
    }
    const int64_t size = (*st)->st_size;
    auto it = files.find(p);
    const Entry* old = it == files.end() ? nullptr : &it->second;
    if (old == nullptr || old->Deleted || old->Dir || old->Size != size ||
        !sameMTime(old->MTime, mtime)) {
      records.emplace_back(p, Entry{size, mtime, false, false, myOrigin, baseFor(old, mtime, t0)});
    }
  }
  // Swapped for another directory meanwhile: the whole walk decides what that means.
  if (folderIdentity(rec.path) != rootID) return false;
  for (auto& [p, e] : records) files.insert_or_assign(std::move(p), e);
  if (!records.empty()) {
    recorded = true;
    skipped.forgetChanged(files);
    refusedFiles.store(skipped.refusedCount());
  }
  recentFiles = std::move(still);
  if (!recentFiles.empty() && !followUp.pending()) {
    followUp = clock.afterFunc(clock.now() + kFollowUpScan, [req = scanReq] { req->notify(); });
  }
  return true;
}

}  // namespace qmr
