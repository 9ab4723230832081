/*
 * Plays a user who works in the devices' folders while a sync runs, and tells the version ledger
 * which contents were written and which were destroyed. OpMix turns a comma-separated list into a
 * set of action kinds to leave out. For a given kind, act() draws a device, and the action reads
 * that device's tree, picks paths from this snapshot and changes the disk through the helpers
 * below it. The tree may change after the snapshot, so the helpers check again and failures end up
 * in the returned log line. The choices come from one shared generator, so an added or moved draw
 * changes what follows.
 */
#include "tests/netlab/random_user.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/base/safe_rel.h"

namespace qmr::netlab {
namespace {

// Each name here has its branch in act(); a new kind needs both.
const std::vector<std::string> kFolderKinds = {
    "create", "edit",        "atomic",   "append",      "same-size",
    "delete", "delete-tree", "rename",   "case-rename", "rename-dir",
    "deep",   "swaps",       "symlinks", "equal-times", "long-paths"};
// act() has no branch for these and returns an empty line for them.
const std::vector<std::string> kLabKinds = {"cuts", "blocks", "kills"};

// The deepest path (in components) the actions pick from; deeper chains are only made and
// removed whole.
constexpr size_t kPickDepth = 12;
// Long chains are made of levels of kLongLevel (20 bytes with its slash). A synced one comes as
// close to the bound on a relative path (safe_rel.h) as its place allows, so its absolute path
// passes PATH_MAX on every device; one in four passes the bound itself (345 levels), to stay on
// the device that made it and be named in that device's status.
constexpr char kLongLevel[] = "dlong-level-0000000";
// 345 levels of 20 bytes make 6900 bytes, before the starting directory and the file's name are
// added.
constexpr int kPastBoundLevels = 345;

// "d1/d2/f3.txt" gives "d1/d2"; a name at the top gives "", which stands for the device's root
// throughout.
std::string parentOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash));
}
std::string baseOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}
// An empty directory must not add a slash: "/f0.txt" would be absolute and would not match the
// tree's keys.
std::string join(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}
size_t depthOf(std::string_view rel) { return size_t(std::count(rel.begin(), rel.end(), '/')) + 1; }

// Whether any component of `rel` is hidden (the test's temporary files, the core's).
bool hiddenPart(std::string_view rel) {
  // The first test catches a hidden first component, the second one further down, as in
  // "d1/.f3.txt.7.tmp".
  return rel.starts_with(".") || rel.find("/.") != std::string_view::npos;
}

// The short form of a path for the log: a chain past PATH_MAX would fill it.
std::string shown(const std::string& rel) {
  // The cut keeps 50 bytes at each end; the number between them counts the components of the whole
  // path, not just those dropped.
  if (rel.size() <= 120) return rel;
  return rel.substr(0, 50) + fmt::format("…({} levels)…", depthOf(rel)) +
         rel.substr(rel.size() - 50);
}

std::string errText(const Error& e) { return e.text(); }

// With a negative `at` the bytes go to the descriptor's own position, or to the end under
// O_APPEND; otherwise they are placed from offset `at` on. A short write is not an error: the loop
// goes on with the rest.
Result<> writeAll(int fd, std::string_view bytes, off_t at = -1) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = at < 0 ? ::write(fd, bytes.data() + done, bytes.size() - done)
                       : ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write");
    done += size_t(n);
  }
  return {};
}

}  // namespace

// The order is fixed, folder kinds first, and leftOut() relies on it to print equal sets alike.
const std::vector<std::string>& OpMix::kinds() {
  static const std::vector<std::string> all = [] {
    auto v = kFolderKinds;
    v.insert(v.end(), kLabKinds.begin(), kLabKinds.end());
    return v;
  }();
  return all;
}

// Spaces around a name are trimmed and empty parts skipped, so "edit, ,kills" leaves out two
// kinds. One unknown name fails the whole list, so that a misspelt kind does not quietly stay in
// the mix.
Result<OpMix> OpMix::leavingOut(std::string_view list) {
  OpMix m;
  size_t at = 0;
  // For "edit" the first round finds no comma, takes bytes 0 to 4 and sets `at` to 5, which ends
  // the loop. An empty list runs one round with an empty name and leaves nothing out.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    std::string name(list.substr(at, comma - at));
    // For a part of spaces alone the search gives npos and this erases it all; the next line then
    // computes npos + 1 = 0 and erases nothing from the empty string.
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    at = comma + 1;
    if (name.empty()) continue;
    const auto& all = kinds();
    if (std::find(all.begin(), all.end(), name) == all.end()) {
      return fail(Code::Invalid, "unknown kind of action \"" + name + "\"");
    }
    m.out.insert(name);
  }
  return m;
}

// The text can be given to leavingOut() again and yields the same set.
std::string OpMix::leftOut() const {
  std::string s;
  for (const auto& k : kinds()) {
    if (out.contains(k)) s += (s.empty() ? "" : ",") + k;
  }
  return s;
}

// At least one device is needed, since pickDevice() divides by their number. Device 0 gets the
// anchor, and `made` is keyed by device name, so two devices must not share one.
RandomUser::RandomUser(std::vector<UserDevice> devices, std::mt19937_64& rng, VersionLedger& ledger,
                       std::function<double()> now)
    : devices(std::move(devices)), rng(rng), ledger(ledger), now(std::move(now)) {}

// True for entries expected to stay on the device that made them: links from symlink(), which sit
// at the top as "lnk0" to "lnk3", and paths past the bounds, as deep() makes them. "d1/lnk2" is
// not matched by its name.
bool RandomUser::localOnly(std::string_view rel) {
  return (rel.starts_with("lnk") && rel.find('/') == std::string_view::npos) ||
         !withinRelBounds(rel);
}

size_t RandomUser::pickDevice() { return size_t(rng() % devices.size()); }

// Only 72 names are possible (two cases, 12 numbers, 3 endings), so devices often hit the same
// path, and "f3.txt" can meet "F3.txt". The longest takes 7 bytes, well within the 16 that deep()
// reserves.
std::string RandomUser::fileName() {
  static const char* kExt[] = {".txt", ".dat", ""};
  std::string n = fmt::format("{}{}{}", rng() % 4 == 0 ? 'F' : 'f', rng() % 12, kExt[rng() % 3]);
  return n;
}

std::string RandomUser::dirName() {
  return fmt::format("{}{}", rng() % 4 == 0 ? 'D' : 'd', rng() % 8);
}

// Returns a size greater than `above` that this user has not drawn before, so among the random
// actions only pair() writes two contents of equal length. Of 100 draws about 70 fall in 1 to
// 4096, 28 in 4097 to 266240 and 2 between 1 MiB and just under 4 MiB. If 100 is drawn and already
// used, the result is 101.
int64_t RandomUser::freshSize(int64_t above) {
  uint64_t r = rng() % 100;
  int64_t s = r < 70   ? 1 + int64_t(rng() % 4096)
              : r < 98 ? 4097 + int64_t(rng() % (256 << 10))
                       : (1 << 20) + int64_t(rng() % (3 << 20));
  s = std::max(s, above + 1);
  while (usedSizes.contains(s)) s++;
  usedSizes.insert(s);
  return s;
}

// Takes one draw per 8 bytes and then one per leftover byte: 20 bytes cost two draws and four
// more. The size therefore decides how far the generator moves on.
std::string RandomUser::content(int64_t size) {
  std::string s(size_t(size), '\0');
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < s.size(); i++) s[i] = char(rng());
  return s;
}

size_t RandomUser::pickDepth(size_t maxDepth) {
  // Mostly near the top, where the devices' actions meet; deep chains would otherwise hold
  // most of the entries and keep the devices apart.
  uint64_t r = rng() % 10;
  // Of ten values six give depth 2, three give 4 and one gives 12. With a maxDepth of 3, as deep()
  // asks for, both 4 and 12 become 3.
  return std::min(maxDepth, r < 6 ? 2 : r < 9 ? 4 : kPickDepth);
}

// Returns "" if the tree holds no file to pick. The anchor and hidden paths are left out, so the
// actions built on this do not choose them.
std::string RandomUser::pickFile(const Tree& tree) {
  size_t depth = pickDepth(kPickDepth);
  // At most two rounds: the drawn depth first, then the full one, so a file that lies deep is
  // still found when nothing is near the top.
  for (;; depth = kPickDepth) {
    std::vector<const std::string*> c;
    for (const auto& [rel, item] : tree) {
      if (item.kind != ItemKind::File || rel == kAnchorName || hiddenPart(rel) ||
          depthOf(rel) > depth) {
        continue;
      }
      c.push_back(&rel);
    }
    if (!c.empty()) return *c[rng() % c.size()];
    if (depth == kPickDepth) return "";
  }
}

// With orRoot, "" is a valid pick and means the device's root; without it, "" means there is no
// directory to pick. Callers that delete or move directories pass false and so never get the root.
std::string RandomUser::pickDir(const Tree& tree, bool orRoot, size_t maxDepth) {
  size_t depth = pickDepth(maxDepth);
  for (;; depth = maxDepth) {
    std::vector<const std::string*> c;
    static const std::string root;
    if (orRoot) c.push_back(&root);
    for (const auto& [rel, item] : tree) {
      if (item.kind != ItemKind::Dir || hiddenPart(rel) || depthOf(rel) > depth) continue;
      c.push_back(&rel);
    }
    // If the root is the only candidate at a shallow depth, the search widens to maxDepth before
    // settling for it.
    if (!c.empty() && (c.size() > 1 || !orRoot || depth == maxDepth)) return *c[rng() % c.size()];
    if (depth == maxDepth) return "";
  }
}

// To be called only once `bytes` are known to have been the file at `rel`; writeVersion() and
// append() check that first.
void RandomUser::record(size_t dev, const std::string& rel, const std::string& bytes) {
  ledger.wrote(
      WrittenVersion{contentDigest(bytes), int64_t(bytes.size()), devices[dev].name, rel, now()});
}

// Goes down one component at a time, each relative to the descriptor of the one before, so no
// system call sees the long path and chains past PATH_MAX can be made. An empty `rel` makes
// nothing. On failure the levels already made stay.
Result<> RandomUser::makeDirs(size_t dev, const std::string& rel) {
  auto root = openRoot(devices[dev].root);
  if (!root) return root.error();
  Fd cur = std::move(*root);
  size_t at = 0;
  while (at < rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(at, slash - at);
    at = slash + 1;
    // A level that exists is fine, also when a sync made it a moment ago. If it is a file or a
    // link, the open below fails instead.
    if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      return sysError("mkdir " + shown(rel));
    }
    Fd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return sysError("open " + shown(rel));
    cur = std::move(next);
  }
  return {};
}

// Atomic writes a temporary file and renames it over the path; Truncate creates the file or
// empties the old one; InPlace overwrites an existing file and fails if there is none. The parent
// must exist, so callers that invent a path run makeDirs() first. *replacedMeanwhile can become
// true only for the last two; the call then succeeds, but nothing is recorded.
Result<> RandomUser::writeVersion(size_t dev, const std::string& rel, const std::string& bytes,
                                  Write how, bool* replacedMeanwhile) {
  *replacedMeanwhile = false;
  auto root = openRoot(devices[dev].root);
  if (!root) return root.error();
  auto dir = openDirBelow(root->get(), parentOf(rel));
  if (!dir) return dir.error();
  const std::string name = baseOf(rel);
  struct stat st;
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(Code::Invalid, "something else is in the way");
    // What this write destroys: read just before, so it counts as the user's own loss.
    auto old = readFileBelow(dir->get(), name);
    if (old) ledger.discarded(contentDigest(*old));
  } else if (how == Write::InPlace) {
    // Only InPlace needs the file to be there; the other two ways create it.
    return sysError("stat " + shown(rel));
  }
  if (how == Write::Atomic) {
    // The leading dot keeps the pickers away from it (hiddenPart), and the counter keeps names
    // apart: "f3.txt" with the counter at 7 gives ".f3.txt.7.tmp".
    std::string tmp = fmt::format(".{}.{}.tmp", name, tempCounter++);
    Fd fd(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return sysError("create " + tmp);
    auto w = writeAll(fd.get(), bytes);
    // Closed before the rename, so an error reported only on close stops the new file from
    // replacing the old. An earlier write error is kept.
    if (int err = fd.close(); w && err != 0) w = sysError("close", err);
    if (w && ::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) {
      w = sysError("rename over " + shown(rel));
    }
    // The old file is still at the path here; only the temporary one has to go.
    if (!w) {
      ::unlinkat(dir->get(), tmp.c_str(), 0);
      return w;
    }
    // No check of the inode is needed: the rename put this very file at the path in one step.
    record(dev, rel, bytes);
    return {};
  }
  int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
  flags |= how == Write::Truncate ? O_CREAT | O_TRUNC : 0;
  Fd fd(::openat(dir->get(), name.c_str(), flags, 0644));
  if (!fd) return sysError("open " + shown(rel));
  auto w = writeAll(fd.get(), bytes, how == Write::InPlace ? 0 : -1);
  // Cuts off what is left of a longer old version. With 5000 old bytes and 300 new ones, 4700 old
  // bytes would otherwise remain behind the new. Until this runs, a reader can see the mixture.
  if (w && how == Write::InPlace && ::ftruncate(fd.get(), off_t(bytes.size())) != 0) {
    w = sysError("truncate");
  }
  struct stat mine, there;
  // Compared while the descriptor is open: that keeps the inode from being freed and its number
  // from being given to another file.
  bool same = ::fstat(fd.get(), &mine) == 0 &&
              ::fstatat(dir->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
              mine.st_ino == there.st_ino && mine.st_dev == there.st_dev;
  if (int err = fd.close(); w && err != 0) w = sysError("close", err);
  if (!w) return w;
  // A sync that put another file in place while this one was written took the inode away
  // (to the trash, or unlinked when it was another device's version): what this write made
  // is not the file at the path, and the user's write raced the sync's own decision.
  if (!same) {
    *replacedMeanwhile = true;
    return {};
  }
  record(dev, rel, bytes);
  return {};
}

// The content is read first because its digest cannot be had after the unlink. A file that cannot
// be read is not removed.
Result<> RandomUser::discardFile(size_t dev, const std::string& rel) {
  auto root = openRoot(devices[dev].root);
  if (!root) return root.error();
  auto dir = openDirBelow(root->get(), parentOf(rel));
  if (!dir) return dir.error();
  auto old = readFileBelow(dir->get(), baseOf(rel));
  if (!old) return old.error();
  ledger.discarded(contentDigest(*old));
  if (::unlinkat(dir->get(), baseOf(rel).c_str(), 0) != 0) return sysError("unlink " + shown(rel));
  return {};
}

Result<> RandomUser::removeTree(size_t dev, const std::string& rel) {
  auto root = openRoot(devices[dev].root);
  if (!root) return root.error();
  // A sync may put something into the tree while it goes: what arrived is read and removed
  // too, as rm -r would, a few rounds at most.
  for (int round = 0; round < 4; round++) {
    auto sub = readTreeAt(root->get(), rel, true);
    if (!sub) return sub.error();
    // Reported in each round from a new reading, so files that a sync added after the last one are
    // counted as well.
    for (const auto& [p, item] : *sub) {
      if (item.kind == ItemKind::File && !item.digest.empty()) ledger.discarded(item.digest);
    }
    std::vector<std::pair<std::string, ItemKind>> order;
    for (const auto& [p, item] : *sub) order.emplace_back(join(rel, p), item.kind);
    // Descending byte order puts every entry before its parent.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a > b; });
    // The directory itself goes last, when it should be empty. For "d1" holding "f2" and "d3/f0"
    // the order is d1/f2, d1/d3/f0, d1/d3, d1.
    order.emplace_back(rel, ItemKind::Dir);
    bool done = true;
    for (const auto& [p, kind] : order) {
      auto dir = openDirBelow(root->get(), parentOf(p));
      if (!dir) {
        done = false;
        continue;
      }
      int flags = kind == ItemKind::Dir ? AT_REMOVEDIR : 0;
      // An entry that is already gone counts as removed. Other failures, such as a directory that
      // is not empty because something arrived, lead to another round.
      if (::unlinkat(dir->get(), baseOf(p).c_str(), flags) != 0 && errno != ENOENT) done = false;
    }
    if (done) return {};
  }
  return fail(Code::Unavailable, "could not remove all of " + shown(rel));
}

// With noReplace an existing target makes the rename fail; otherwise a regular file there is
// replaced and its content reported as discarded. Moved content is not recorded again, since a
// rename writes no new version.
Result<> RandomUser::renameEntry(size_t dev, const std::string& from, const std::string& to,
                                 bool noReplace) {
  auto root = openRoot(devices[dev].root);
  if (!root) return root.error();
  auto a = openDirBelow(root->get(), parentOf(from));
  if (!a) return a.error();
  auto b = openDirBelow(root->get(), parentOf(to));
  if (!b) return b.error();
  if (!noReplace) {
    struct stat st;
    if (::fstatat(b->get(), baseOf(to).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) return fail(Code::Invalid, "something else is in the way");
      auto old = readFileBelow(b->get(), baseOf(to));
      if (old) ledger.discarded(contentDigest(*old));
    }
  }
  // RENAME_NOREPLACE lets the kernel check and rename in one step, so a target that a sync creates
  // after the caller's look at the tree is not overwritten.
  if (::renameat2(a->get(), baseOf(from).c_str(), b->get(), baseOf(to).c_str(),
                  noReplace ? RENAME_NOREPLACE : 0) != 0) {
    return sysError("rename");
  }
  return {};
}

// Goes through writeVersion() and so is recorded in the ledger like other writes.
Result<> RandomUser::writeAnchor() {
  bool replaced = false;
  return writeVersion(0, kAnchorName, "The anchor: never touched by the random actions.\n",
                      Write::Truncate, &replaced);
}

// Returns the log line, or "" if nothing was done: no fitting path, a tree that could not be read,
// or a kind without a branch. A failed action still gives a line, with the error in it.
std::string RandomUser::act(const std::string& kind) {
  size_t dev = pickDevice();
  std::string line;
  if (kind == "create") {
    line = create(dev);
  } else if (kind == "edit") {
    line = edit(dev, Write::InPlace);
  } else if (kind == "atomic") {
    line = edit(dev, Write::Atomic);
  } else if (kind == "append") {
    line = append(dev);
  } else if (kind == "same-size") {
    // The pair kinds draw two devices of their own and name both in the line, so they skip the
    // prefix below.
    return pair(false);
  } else if (kind == "equal-times") {
    return pair(true);
  } else if (kind == "delete") {
    line = deleteFile(dev);
  } else if (kind == "delete-tree") {
    line = deleteTree(dev);
  } else if (kind == "rename") {
    line = renameFile(dev);
  } else if (kind == "case-rename") {
    line = caseRename(dev);
  } else if (kind == "rename-dir") {
    line = renameDir(dev);
  } else if (kind == "deep") {
    line = deep(dev, false);
  } else if (kind == "long-paths") {
    line = deep(dev, true);
  } else if (kind == "swaps") {
    line = swap(dev);
  } else if (kind == "symlinks") {
    line = symlink(dev);
  }
  return line.empty() ? "" : devices[dev].name + ": " + line;
}

std::string RandomUser::create(size_t dev) {
  auto tree = readTree(devices[dev].root, false);
  if (!tree) return "";
  std::string dir = pickDir(*tree, true);
  // One time in three the file goes into a subdirectory, which may not exist yet. If a file holds
  // that name, as swap() can bring about, makeDirs() fails and the line says so.
  if (rng() % 3 == 0) dir = join(dir, dirName());
  std::string rel = join(dir, fileName());
  if (auto it = tree->find(rel); it != tree->end() && it->second.kind != ItemKind::File) return "";
  bool existed = tree->contains(rel);
  std::string bytes = content(freshSize());
  if (auto r = makeDirs(dev, dir); !r) return "create " + shown(rel) + ": " + errText(r.error());
  bool replaced = false;
  auto r = writeVersion(dev, rel, bytes, rng() % 2 ? Write::Truncate : Write::Atomic, &replaced);
  if (!r) return "create " + shown(rel) + ": " + errText(r.error());
  return fmt::format("create {}, {} bytes{}{}", shown(rel), bytes.size(),
                     existed ? " (over the old one)" : "",
                     replaced ? " (replaced by a sync while written)" : "");
}

// If the picked file vanishes after the snapshot, the edit in place fails, while the atomic one
// makes the file anew as long as its directory is there.
std::string RandomUser::edit(size_t dev, Write how) {
  auto tree = readTree(devices[dev].root, false);
  if (!tree) return "";
  std::string rel = pickFile(*tree);
  if (rel.empty()) return "";
  std::string bytes = content(freshSize());
  bool replaced = false;
  const char* what = how == Write::Atomic ? "atomic edit" : "edit in place";
  auto r = writeVersion(dev, rel, bytes, how, &replaced);
  if (!r) return fmt::format("{} {}: {}", what, shown(rel), errText(r.error()));
  return fmt::format("{} {}, {} bytes{}", what, shown(rel), bytes.size(),
                     replaced ? " (replaced by a sync while written)" : "");
}

std::string RandomUser::append(size_t dev) {
  auto tree = readTree(devices[dev].root, false);
  if (!tree) return "";
  std::string rel = pickFile(*tree);
  if (rel.empty()) return "";
  auto root = openRoot(devices[dev].root);
  if (!root) return "";
  auto dir = openDirBelow(root->get(), parentOf(rel));
  if (!dir) return "append " + shown(rel) + ": " + errText(dir.error());
  auto old = readFileBelow(dir->get(), baseOf(rel));
  if (!old) return "append " + shown(rel) + ": " + errText(old.error());
  // freshSize() picks the new total, and the old size is taken off to get the part to add. With
  // 5000 old bytes and a draw of 300 the total is raised to 5001, if unused, and one byte is
  // appended.
  std::string extra = content(freshSize(int64_t(old->size())) - int64_t(old->size()));
  Fd fd(::openat(dir->get(), baseOf(rel).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return "append " + shown(rel) + ": " + errText(sysError("open"));
  // Told only after the open succeeded: from here on the longer version takes the old one's place.
  ledger.discarded(contentDigest(*old));
  auto w = writeAll(fd.get(), extra);
  struct stat mine, there;
  // The size has to match as well as the inode: if someone else wrote to the file in between, it
  // no longer holds the old bytes plus these, and recording that content would be wrong.
  bool same = ::fstat(fd.get(), &mine) == 0 &&
              ::fstatat(dir->get(), baseOf(rel).c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
              mine.st_ino == there.st_ino && mine.st_size == off_t(old->size() + extra.size());
  (void)fd.close();
  if (!w) return "append " + shown(rel) + ": " + errText(w.error());
  if (!same) return fmt::format("append {}: the file changed meanwhile", shown(rel));
  record(dev, rel, *old + extra);
  return fmt::format("append {} bytes to {}, now {}", extra.size(), shown(rel),
                     old->size() + extra.size());
}

// Writes different contents of one size to the same path on two devices; with equalTimes both
// files also get the same timestamp. Size, or size and time, then cannot tell the versions apart.
std::string RandomUser::pair(bool equalTimes) {
  if (devices.size() < 2) return "";
  // The offset runs from 1 to n - 1, so b is never a. With three devices, a = 2 and a remainder of
  // 1, b is (2 + 1 + 1) % 3 = 1.
  size_t a = pickDevice(), b = (a + 1 + rng() % (devices.size() - 1)) % devices.size();
  auto tree = readTree(devices[a].root, false);
  if (!tree) return "";
  // Half the time it is an existing file of the first device; otherwise, or if there is none, a
  // generated name in a picked directory.
  std::string rel = rng() % 2 ? pickFile(*tree) : "";
  if (rel.empty()) rel = join(pickDir(*tree, true), fileName());
  if (auto it = tree->find(rel); it != tree->end() && it->second.kind != ItemKind::File) return "";
  int64_t size = freshSize();
  std::string first = content(size), second = content(size);
  std::string head =
      fmt::format("{} and {}: {} {}, {} bytes each", devices[a].name, devices[b].name,
                  equalTimes ? "equal-time pair" : "same-size pair", shown(rel), size);
  bool replaced = false;
  if (auto r = makeDirs(a, parentOf(rel)); !r) return head + ": " + errText(r.error());
  if (auto r = writeVersion(a, rel, first, Write::Atomic, &replaced); !r) {
    return head + ": " + errText(r.error());
  }
  // Keeps the writes at least 300 ms apart, so in a same-size pair the second file has the later
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (auto r = makeDirs(b, parentOf(rel)); !r) return head + ": second: " + errText(r.error());
  if (auto r = writeVersion(b, rel, second, Write::Atomic, &replaced); !r) {
    return head + ": second: " + errText(r.error());
  }
  if (!equalTimes) return head;
  // The very same time on both, whole seconds as an archive keeps them, a few seconds back so
  // that the scans take both at once.
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= 3;
  ts[0].tv_nsec = 0;
  // The first entry is the access time, the second the modification time. Both are set after the
  // two writes, since a write would move the time again.
  ts[1] = ts[0];
  for (size_t d : {a, b}) {
    auto root = openRoot(devices[d].root);
    if (!root) continue;
    auto dir = openDirBelow(root->get(), parentOf(rel));
    if (!dir || ::utimensat(dir->get(), baseOf(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
      return head + ": setting the time failed";
    }
  }
  return head;
}

std::string RandomUser::deleteFile(size_t dev) {
  auto tree = readTree(devices[dev].root, false);
  if (!tree) return "";
  std::string rel = pickFile(*tree);
  if (rel.empty()) return "";
  if (auto r = discardFile(dev, rel); !r) return "delete " + shown(rel) + ": " + errText(r.error());
  return "delete " + shown(rel);
}

std::string RandomUser::deleteTree(size_t dev) {
  auto tree = readTree(devices[dev].root, false);
  if (!tree) return "";
  std::string rel = pickDir(*tree, false);
  if (rel.empty()) return "";
  if (auto r = removeTree(dev, rel); !r) {
    return "delete tree " + shown(rel) + ": " + errText(r.error());
  }
  return "delete tree " + shown(rel);
}

std::string RandomUser::renameFile(size_t dev) {
  auto tree = readTree(devices[dev].root, false);
  if (!tree) return "";
  std::string from = pickFile(*tree);
  if (from.empty()) return "";
  // Keeping the name makes it a plain move to another directory; a new name may also land in the
  // same one.
  std::string name = rng() % 3 == 0 ? baseOf(from) : fileName();
  std::string to = join(pickDir(*tree, true), name);
  if (to == from) return "";
  if (auto it = tree->find(to); it != tree->end() && it->second.kind != ItemKind::File) return "";
  bool over = tree->contains(to);
  if (auto r = renameEntry(dev, from, to, false); !r) {
    return fmt::format("rename {} to {}: {}", shown(from), shown(to), errText(r.error()));
  }
  return fmt::format("rename {} to {}{}", shown(from), shown(to), over ? " (over a file)" : "");
}

// Flips the case of one letter and leaves the directory as it is: "f3.txt" can become "F3.txt" or
// "f3.tXt".
std::string RandomUser::caseRename(size_t dev) {
  auto tree = readTree(devices[dev].root, false);
  if (!tree) return "";
  std::string from = rng() % 2 ? pickFile(*tree) : pickDir(*tree, false);
  if (from.empty()) return "";
  bool dir = tree->at(from).kind == ItemKind::Dir;
  std::string name = baseOf(from);
  std::vector<size_t> letters;
  for (size_t i = 0; i < name.size(); i++) {
    if (std::isalpha(static_cast<unsigned char>(name[i]))) letters.push_back(i);
  }
  if (letters.empty()) return "";
  size_t i = letters[rng() % letters.size()];
  name[i] = std::isupper(static_cast<unsigned char>(name[i]))
                ? char(std::tolower(static_cast<unsigned char>(name[i])))
                : char(std::toupper(static_cast<unsigned char>(name[i])));
  std::string to = join(parentOf(from), name);
  // A directory needs a free name; a file may replace another file but nothing else. Passing `dir`
  // as noReplace below holds the rename to the same rule.
  if (auto it = tree->find(to); it != tree->end() && (dir || it->second.kind != ItemKind::File)) {
    return "";
  }
  if (auto r = renameEntry(dev, from, to, dir); !r) {
    return fmt::format("case rename {} to {}: {}", shown(from), name, errText(r.error()));
  }
  return fmt::format("case rename {} to {}", shown(from), name);
}

std::string RandomUser::renameDir(size_t dev) {
  auto tree = readTree(devices[dev].root, false);
  if (!tree) return "";
  std::string from = pickDir(*tree, false);
  if (from.empty()) return "";
  std::string parent = pickDir(*tree, true);
  // A directory cannot be moved into itself. The added slash matters: from "d1" it bars "d1/d4"
  // but not a sibling whose name merely begins with "d1".
  if (parent == from || parent.starts_with(from + "/")) return "";
  std::string to = join(parent, dirName());
  if (to == from || tree->contains(to)) return "";
  if (auto r = renameEntry(dev, from, to, true); !r) {
    return fmt::format("rename directory {} to {}: {}", shown(from), shown(to), errText(r.error()));
  }
  return fmt::format("rename directory {} to {}", shown(from), shown(to));
}

// Makes a chain of directories with one file at its end: 5 to 25 random levels, or with
// pastPathMax one long enough that its absolute path cannot be used in a single call.
std::string RandomUser::deep(size_t dev, bool pastPathMax) {
  auto tree = readTree(devices[dev].root, false);
  if (!tree) return "";
  std::string rel = pickDir(*tree, true, 3);
  const char* what = "deep tree";
  if (pastPathMax) {
    // With just four names, later chains often run into an earlier one or into another device's;
    // makeDirs() accepts the levels that exist.
    rel = join(rel, fmt::format("dlong{}", rng() % 4));
    const std::string level = std::string("/") + kLongLevel;
    if (rng() % 4 == 0) {
      what = "chain past the bound";
      for (int i = 0; i < kPastBoundLevels; i++) rel += level;
    } else {
      what = "chain past PATH_MAX";
      // Room for the file's name (at most 16 bytes with its slash).
      while (rel.size() + level.size() + 16 <= kMaxRelBytes && depthOf(rel) + 2 <= kMaxRelDepth) {
        // The 2 in the depth test stands for this level and the file. The loop ends with less than
        // 20 bytes to spare beyond the file's 16, or earlier at the depth limit.
        rel += level;
      }
    }
  } else {
    int levels = 5 + int(rng() % 21);
    for (int i = 0; i < levels; i++) rel = join(rel, dirName());
  }
  if (auto r = makeDirs(dev, rel); !r) return fmt::format("{}: {}", what, errText(r.error()));
  std::string file = join(rel, fileName());
  std::string bytes = content(freshSize());
  bool replaced = false;
  if (auto r = writeVersion(dev, file, bytes, Write::Truncate, &replaced); !r) {
    return fmt::format("{} {}: {}", what, shown(file), errText(r.error()));
  }
  return fmt::format("{} {} ({} bytes, {} path bytes)", what, shown(file), bytes.size(),
                     file.size());
}

// Turns a directory into a file at the same path, or a file into a directory holding one. The old
// entry must go first, so the path is briefly empty, and a failure in a later step leaves the old
// one removed.
std::string RandomUser::swap(size_t dev) {
  auto tree = readTree(devices[dev].root, false);
  if (!tree) return "";
  bool dirToFile = rng() % 2 == 0;
  std::string rel = dirToFile ? pickDir(*tree, false) : pickFile(*tree);
  if (rel.empty()) return "";
  bool replaced = false;
  std::string bytes = content(freshSize());
  if (dirToFile) {
    if (auto r = removeTree(dev, rel); !r) {
      return "directory " + shown(rel) + " to a file: " + errText(r.error());
    }
    if (auto r = writeVersion(dev, rel, bytes, Write::Truncate, &replaced); !r) {
      return "directory " + shown(rel) + " to a file: " + errText(r.error());
    }
    return fmt::format("directory {} to a file of {} bytes", shown(rel), bytes.size());
  }
  if (auto r = discardFile(dev, rel); !r) {
    return "file " + shown(rel) + " to a directory: " + errText(r.error());
  }
  std::string inside = join(rel, fileName());
  if (auto r = makeDirs(dev, rel); !r) {
    return "file " + shown(rel) + " to a directory: " + errText(r.error());
  }
  if (auto r = writeVersion(dev, inside, bytes, Write::Truncate, &replaced); !r) {
    return "file " + shown(rel) + " to a directory: " + errText(r.error());
  }
  return fmt::format("file {} to a directory holding {}", shown(rel), shown(inside));
}

std::string RandomUser::symlink(size_t dev) {
  auto tree = readTree(devices[dev].root, false);
  if (!tree) return "";
  std::string name = fmt::format("lnk{}", rng() % 4);
  auto root = openRoot(devices[dev].root);
  if (!root) return "";
  // Holds the links made here for this device; only a name found in it is unlinked, so an entry of
  // another origin stays.
  auto& mine = made[devices[dev].name];
  if (mine.contains(name)) {
    if (::unlinkat(root->get(), name.c_str(), 0) != 0) {
      return "remove link " + name + ": " + errText(sysError("unlink"));
    }
    mine.erase(name);
    // Half the time the removal is the whole action; otherwise a new link takes the name, often
    // with another target.
    if (rng() % 2) return "remove link " + name;
  }
  std::string target;
  switch (rng() % 4) {
    case 0:
      target = pickFile(*tree);
      break;
    case 1:
      target = pickDir(*tree, false);
      break;
    case 2:
      target = "/nonexistent/elsewhere.txt";
      break;
    default:
      target = "../outside.txt";
      break;
  }
  // Reached when the tree has no file or directory to point to. The link may dangle, as two of the
  // targets above are meant to lie outside the folder.
  if (target.empty()) target = "f0.txt";
  // Fails if the name is taken by something that `made` does not list; the map is updated only on
  // success.
  if (::symlinkat(target.c_str(), root->get(), name.c_str()) != 0) {
    return "link " + name + ": " + errText(sysError("symlink"));
  }
  mine[name] = target;
  return "link " + name + " -> " + shown(target);
}

}  // namespace qmr::netlab
