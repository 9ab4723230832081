#include "core/sync/folder_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/base/fd.h"
#include "core/base/path.h"
#include "core/base/safe_rel.h"
#include "core/sync/casefold.h"
#include "core/sync/resolved_path.h"

namespace qmr {
namespace {

constexpr std::string_view kNoFolder = "No folder was chosen.";
constexpr std::string_view kFullPath = "The folder must be a full path.";
constexpr std::string_view kWholeDrive =
    "A whole drive cannot be synced. Choose a folder inside it.";
constexpr std::string_view kHomeFolder =
    "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or "
    "Documents.";
constexpr std::string_view kDataFolder = "That folder holds Quillmere data and cannot be synced.";
constexpr std::string_view kNotAFolder = "That is a file, not a folder.";
constexpr std::string_view kTooSlow =
    "This folder is very large (it took too long to count). Syncing it will take a long time "
    "and use a lot of space on every machine.";

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Directories the size walk keeps open at once, beyond the picked folder; deeper ones are
// reopened by name from the nearest open one when needed.
constexpr size_t kMaxOpenDirs = 64;

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

bool dotName(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// A listing of the directory open as `fd`, on a descriptor of its own (`fd` stays usable).
DirStream listingOf(int fd) {
  Fd copy(::openat(fd, ".", kDirFlags));
  if (!copy) return nullptr;
  DIR* d = ::fdopendir(copy.get());
  if (d == nullptr) return nullptr;
  copy.release();
  return DirStream(d);
}

bool onlySlashes(std::string_view p) {
  return p.find_first_not_of("/\\") == std::string_view::npos;
}

std::string baseName(std::string_view clean) {
  size_t slash = clean.rfind('/');
  return std::string(slash == std::string_view::npos ? clean : clean.substr(slash + 1));
}

// The walk of sizeUp. Directories wait on a stack of frames; a frame lists its directory at
// once (counting as it reads) and keeps the names of the subdirectories still to enter.
class SizeWalk {
 public:
  SizeWalk(Clock& clock, const std::function<int(std::string_view)>& openError)
      : clock(clock), openError(openError) {}

  std::string run(const std::string& path) {
    deadline = clock.now() + kSizeUpTime;
    if (clock.now() > deadline) return std::string(kTooSlow);
    std::string clean = cleanPath(path);
    if (ignoredDir(baseName(clean))) return "";
    Fd root(::open(path.c_str(), kDirFlags));  // the picked folder may itself be a link
    if (!root) return "";
    stack.push_back(Frame{{}, std::move(root), {}});
    bool going = readDir(stack.back());
    while (going && !stack.empty()) going = step();
    if (slow) return std::string(kTooSlow);
    if (files >= kSizeUpFiles) {
      return fmt::format(
          "This folder has more than {} files. Syncing it will take a long time and use a lot "
          "of space on every machine.",
          kSizeUpFiles);
    }
    if (bytes >= kSizeUpBytes) {
      return fmt::format(
          "This folder is over {} GB. Syncing it will take a long time and use a lot of space on "
          "every machine.",
          kSizeUpBytes >> 30);
    }
    return "";
  }

 private:
  struct Frame {
    // Names leading from the frame below on the stack to this directory: one name, or more
    // when a parent with nothing left to enter was dropped before its last child was entered.
    std::vector<std::string> route;
    Fd fd;                             // closed while too many are open; reopened by route
    std::vector<std::string> subdirs;  // still to enter, taken from the back
  };

  // Enters the next pending directory. False when the walk is over.
  bool step() {
    Frame& top = stack.back();
    if (top.subdirs.empty()) {
      drop();
      return true;
    }
    std::string name = std::move(top.subdirs.back());
    top.subdirs.pop_back();
    int parent = reopen(stack.size() - 1);
    if (parent < 0) {
      top.subdirs.clear();  // gone meanwhile: nothing below it can be reached
      return true;
    }
    if (openError) {
      std::string rel;
      for (const Frame& f : stack) {
        for (const std::string& part : f.route) rel += part + "/";
      }
      if (openError(rel + name) != 0) return true;
    }
    Fd child(::openat(parent, name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!child) return true;
    Frame next{{}, std::move(child), {}};
    if (top.subdirs.empty() && stack.size() > 1) {
      // Nothing more to enter here: drop the parent now, so a deep chain holds one descriptor.
      next.route = std::move(top.route);
      drop();
    }
    next.route.push_back(std::move(name));
    stack.push_back(std::move(next));
    ++open;
    closeFarthest();
    return readDir(stack.back());
  }

  // Pops the top frame.
  void drop() {
    if (stack.size() > 1 && stack.back().fd) --open;
    stack.pop_back();
    closedBelow = std::min(closedBelow, std::max<size_t>(stack.size(), 1));
  }

  // The descriptor of stack[i]. One that was closed is opened again by name from the nearest
  // open frame below it, together with every frame on the way (they are needed next, as the
  // walk comes back down). -1 when that fails.
  int reopen(size_t i) {
    if (stack[i].fd) return stack[i].fd.get();
    size_t j = i;
    while (!stack[j].fd) --j;  // the picked folder's frame is always open
    int at = stack[j].fd.get();
    for (size_t k = j + 1; k <= i; ++k) {
      Fd cur;
      for (const std::string& part : stack[k].route) {
        Fd next(::openat(at, part.c_str(), kDirFlags | O_NOFOLLOW));
        if (!next) return -1;
        cur = std::move(next);
        at = cur.get();
      }
      stack[k].fd = std::move(cur);
      ++open;
    }
    if (j + 1 < closedBelow) closedBelow = j + 1;
    closeFarthest();
    return stack[i].fd.get();
  }

  // Keeps at most kMaxOpenDirs descriptors open besides the picked folder's, closing those
  // nearest the top of the tree (needed last). Frames 1 .. closedBelow-1 are all closed.
  void closeFarthest() {
    while (open > kMaxOpenDirs && closedBelow + 1 < stack.size()) {
      if (stack[closedBelow].fd) {
        stack[closedBelow].fd.reset();
        --open;
      }
      ++closedBelow;
    }
  }

  // Reads the frame's directory: counts its other entries, keeps its subdirectories. False
  // when a limit or the deadline ends the walk.
  bool readDir(Frame& f) {
    DirStream dir = listingOf(f.fd.get());
    if (!dir) return true;  // cannot be listed: its contents are skipped
    int fd = ::dirfd(dir.get());
    while (dirent* e = ::readdir(dir.get())) {
      const char* name = e->d_name;
      if (dotName(name)) continue;
      if (clock.now() > deadline) {
        slow = true;
        return false;
      }
      struct stat st;
      bool known = false;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        known = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        if (!ignoredDir(name)) f.subdirs.emplace_back(name);
        continue;
      }
      ++files;
      if (known || ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) bytes += st.st_size;
      if (files >= kSizeUpFiles || bytes >= kSizeUpBytes) return false;
    }
    return true;
  }

  Clock& clock;
  const std::function<int(std::string_view)>& openError;
  Time deadline{};
  std::vector<Frame> stack;
  size_t open = 0;         // descriptors open in frames above the picked folder's
  size_t closedBelow = 1;  // frames 1 .. closedBelow-1 have no descriptor open
  int64_t files = 0;
  int64_t bytes = 0;
  bool slow = false;
};

}  // namespace

bool sameOrInside(std::string_view outer, std::string_view path) {
  std::string o = lowerCase(cleanPath(outer));
  std::string p = lowerCase(cleanPath(path));
  if (o == p) return true;
  if (o.ends_with('/')) o.pop_back();
  o += '/';
  return p.starts_with(o);
}

std::vector<std::string> systemFolders(std::string_view home) {
  std::vector<std::string> out = {"/System", "/Library", "/usr",         "/bin",
                                  "/sbin",   "/private", "/Applications"};
  if (!home.empty()) out.push_back(joinPath(home, "Library"));
  for (const char* dir :
       {"/etc", "/boot", "/dev", "/proc", "/sys", "/run", "/var", "/lib", "/lib64", "/opt"})
    out.emplace_back(dir);
  if (!home.empty()) {
    for (const char* dir : {".config", ".local", ".cache"}) out.push_back(joinPath(home, dir));
  }
  return out;
}

std::string checkPath(std::string_view path, std::string_view dataDir, std::string_view home) {
  if (path.empty()) return std::string(kNoFolder);
  // The file system would read only up to the NUL: "/home/u\0/x" is the home folder.
  if (path.find('\0') != std::string_view::npos) return std::string(kFullPath);
  const std::string p = cleanPath(path);
  if (!p.starts_with('/')) return std::string(kFullPath);
  const std::string real = resolvePath(p);
  if (p == "/" || onlySlashes(p) || real == "/") return std::string(kWholeDrive);
  if (!home.empty()) {
    std::string h = cleanPath(home);
    if (p == h || real == resolvePath(h)) return std::string(kHomeFolder);
  }
  // Whether the path (as written or as it leads) is, holds or lies in `place` (as written or
  // as it leads).
  auto touches = [&](std::string_view place) {
    const std::string placeReal = resolvePath(place);
    for (std::string_view x : {std::string_view(p), std::string_view(real)}) {
      for (std::string_view y : {place, std::string_view(placeReal)}) {
        if (y.empty()) continue;
        if (sameOrInside(y, x) || sameOrInside(x, y)) return true;
      }
    }
    return false;
  };
  if (!dataDir.empty() && touches(dataDir)) return std::string(kDataFolder);
  for (const std::string& folder : systemFolders(home)) {
    if (!folder.empty() && touches(folder))
      return fmt::format("System and application folders cannot be synced ({}).", folder);
  }
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // A link to a directory is a folder; a dangling one is in the way like a file.
    if (!S_ISLNK(st.st_mode) || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::string(kNotAFolder);
  }
  return "";
}

std::string sizeUp(const std::string& path, Clock& clock,
                   const std::function<int(std::string_view rel)>& openErrorForTest) {
  if (path.find('\0') != std::string::npos) return "";
  return SizeWalk(clock, openErrorForTest).run(path);
}

std::string describeContents(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return "";
  Fd fd(::open(path.c_str(), kDirFlags));
  if (!fd) return "";
  DirStream dir = listingOf(fd.get());
  if (!dir) return "";
  int64_t n = 0;
  while (dirent* e = ::readdir(dir.get())) {
    if (!dotName(e->d_name)) ++n;
  }
  if (n == 0) return "";
  if (n == 1) return "It already contains 1 item. It will be copied to your other devices too.";
  return fmt::format("It already contains {} items. They will be copied to your other devices too.",
                     n);
}

}  // namespace qmr
