/*
 * Resolves a path one component at a time, taking parts from a queue and growing the answer in
 * `out`. A link's target goes back to the front of the queue, so its own parts, which may be links
 * too, are resolved before whatever followed the link. Once a component fails lstat or a link
 * cannot be followed, the rest is joined by text alone.
 */
#include "core/sync/resolved_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "core/base/path.h"

namespace qmr {
namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit (ELOOP)

void pushFront(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // Pushed last part first, so the queue reads in path order: "a/b" put before "c" gives a, b, c.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(std::move(*it));
}

std::string currentDir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// The link's target; false when it cannot be read.
bool readLink(const std::string& path, size_t sizeHint, std::string& out) {
  std::vector<char> buf(sizeHint + 2);
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    // readlink cuts a long target without an error, so only a count below the buffer size proves
    // the target is whole.
    if (static_cast<size_t>(n) < buf.size()) {
      out.assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    if (buf.size() > (1u << 20)) return false;
    buf.resize(buf.size() * 2);  // the link changed meanwhile
  }
}

}  // namespace

std::string resolvePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return "";
  std::deque<std::string> todo;
  pushFront(todo, path);
  // Queued after the path itself, which puts the current directory in front of it.
  if (!path.starts_with('/')) pushFront(todo, currentDir());
  std::string out = "/";
  bool real = true;  // `out` exists and holds no link: ".." may be taken physically
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      out = dirPath(out);
      continue;
    }
    std::string next = out == "/" ? "/" + part : out + "/" + part;
    // `real` never turns true again, so after a missing part even a ".." that climbs back leaves
    // later links unfollowed.
    if (!real) {
      out = std::move(next);
      continue;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      real = false;
      out = std::move(next);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (links < kMaxLinks && readLink(next, static_cast<size_t>(st.st_size), target) &&
          !target.empty()) {
        ++links;
        pushFront(todo, target);
        // A relative target continues from `out`, which is still the link's parent because `next`
        // was not stored.
        if (target.starts_with('/')) out = "/";
        continue;
      }
      real = false;  // a loop or an unreadable link: taken as it is written
    }
    out = std::move(next);
  }
  return out;
}

}  // namespace qmr
