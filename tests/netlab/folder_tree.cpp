/*
 * Reads a directory tree into a map of relative paths and compares two such maps. readTree opens
 * the root and hands it to readTreeAt, which walks down with a stack of pending directories and
 * opens each by its bare name from its parent's descriptor. treeDifferences steps through two maps
 * side by side, relying on their common key order, and describe words each side of a line. Below
 * the root no symbolic link is followed: a link is recorded, not entered. Nothing is kept between
 * calls.
 */
#include "tests/netlab/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace qmr::netlab {
namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// An empty or "." parent adds nothing, so join("", "d1") is "d1" and join("d1", "f2.txt") is
// "d1/f2.txt"; top-level entries therefore get no leading slash.
std::string join(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return std::string(b);
  return std::string(a) + "/" + std::string(b);
}

// The cast comes before the multiplication so that it is done in 64 bits; 2 s and 5 ns give
// 2'000'000'005.
int64_t nanos(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::string contentDigest(std::string_view bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t out[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof out, out);
  std::string hex;
  // The zero padding gives every byte two digits (10 becomes "0a"), which keeps the length at 32
  // and the digests comparable as text.
  for (int i = 0; i < 16; i++) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

Result<Fd> openRoot(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sysError("open " + path);
  return fd;
}

Result<Fd> openDirBelow(int rootFd, std::string_view rel) {
  // Works on a duplicate, so the caller's `rootFd` stays open and the result is a descriptor of
  // its own even when `rel` is empty.
  Fd cur(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return sysError("dup");
  size_t at = 0;
  while (at < rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string part(rel.substr(at, slash - at));
    at = slash + 1;
    // Doubled and trailing slashes give empty parts: "a//b" splits into "a", "" and "b", and only
    // the two names are opened.
    if (part.empty() || part == ".") continue;
    // O_NOFOLLOW guards only the last component of a path, which is why the parts are opened one
    // by one: a link in the middle of `rel` then fails as well.
    Fd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return sysError("open " + std::string(rel));
    cur = std::move(next);
  }
  return cur;
}

Result<std::string> readFileBelow(int rootFd, std::string_view rel) {
  size_t slash = rel.rfind('/');
  // "d1/f2.txt" splits into "d1" and "f2.txt". Without a slash `dir` is empty and openDirBelow
  // gives a duplicate of the root, which is how readTreeAt uses this with bare names.
  std::string dir = slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash));
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  auto d = openDirBelow(rootFd, dir);
  if (!d) return d.error();
  Fd f(::openat(d->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return sysError("open " + std::string(rel));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read " + std::string(rel));
    // Reads up to the end of file rather than to a size taken beforehand, so a file that has grown
    // meanwhile is still read to its end.
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

Result<Tree> readTreeAt(int rootFd, std::string_view rel, bool contents) {
  Tree out;
  auto top = openDirBelow(rootFd, rel);
  if (!top) return top.error();
  // Depth first, each directory opened from its parent's descriptor: a pending directory
  // keeps its parent open, so at most the directories of one path are open at once.
  struct Pending {
    std::shared_ptr<Fd> parent;  // null for the top
    std::string name;            // in the parent
    std::string path;            // relative to `rel`
  };
  std::vector<Pending> stack;
  stack.push_back({nullptr, "", ""});
  auto topFd = std::make_shared<Fd>(std::move(*top));
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    std::shared_ptr<Fd> fd = topFd;
    if (p.parent) {
      fd = std::make_shared<Fd>(::openat(p.parent->get(), p.name.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd->valid()) continue;  // gone meanwhile
    }
    // Let go before the listing: the parent closes now unless a pending sibling or `topFd` still
    // holds it. In a chain of single directories the number of open descriptors therefore does not
    // grow with the depth.
    p.parent.reset();
    int dfd = fd->get();
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate; `dfd` stays usable for the entries and for the subdirectories pushed below. If
    // fdopendir fails, `listFd` still owns the duplicate.
    Fd listFd(::fcntl(dfd, F_DUPFD_CLOEXEC, 0));
    DirStream stream(listFd ? ::fdopendir(listFd.get()) : nullptr);
    if (!stream) continue;
    listFd.release();  // the stream owns it now
    while (struct dirent* e = ::readdir(stream.get())) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // Looks at a link itself, not at what it points to; otherwise a link to a directory would be
      // taken for a directory.
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = join(p.path, name);
      TreeItem item;
      if (S_ISDIR(st.st_mode)) {
        item.kind = ItemKind::Dir;
        stack.push_back({fd, name, path});
      } else if (S_ISLNK(st.st_mode)) {
        item.kind = ItemKind::Link;
        char buf[4096];
        ssize_t n = ::readlinkat(dfd, name.c_str(), buf, sizeof buf);
        // readlinkat writes no terminating zero, so the length has to come from `n`. If it fails,
        // the link is still listed, with an empty target.
        if (n >= 0) item.target.assign(buf, size_t(n));
      } else if (S_ISREG(st.st_mode)) {
        item.kind = ItemKind::File;
        item.size = st.st_size;
        item.mtime = nanos(st.st_mtim);
        if (contents) {
          auto bytes = readFileBelow(dfd, name);
          if (!bytes) continue;  // gone meanwhile
          // Replaces the size from fstatat with the count of bytes read, so size and digest
          // describe the same bytes even if the file changed in between.
          item.size = int64_t(bytes->size());
          item.digest = contentDigest(*bytes);
        }
      }
      // An entry that is no directory, link or regular file, such as a FIFO, arrives here with the
      // default kind Other.
      out[path] = std::move(item);
    }
  }
  return out;
}

Result<Tree> readTree(const std::string& root, bool contents) {
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Tree{};
    return sysError("open " + root);
  }
  return readTreeAt(fd.get(), "", contents);
}

std::string describe(const TreeItem* item) {
  if (item == nullptr) return "nothing";
  switch (item->kind) {
    case ItemKind::Dir:
      return "a directory";
    case ItemKind::Link:
      return "a link to " + item->target;
    case ItemKind::File:
      // An empty digest means the tree was read without contents; otherwise the first 12 digits
      // are shown, though treeDifferences compares the whole digest.
      return fmt::format("a file of {} bytes ({})", item->size,
                         item->digest.empty() ? "unread" : item->digest.substr(0, 12));
    case ItemKind::Other:
      break;
  }
  return "a special file";
}

std::vector<std::string> treeDifferences(const Tree& a, const std::string& aName, const Tree& b,
                                         const std::string& bName, size_t limit,
                                         bool (*skip)(std::string_view rel)) {
  std::vector<std::string> out;
  size_t more = 0;
  auto note = [&](const std::string& rel, const TreeItem* x, const TreeItem* y) {
    if (out.size() >= limit) {
      more++;
      return;
    }
    out.push_back(
        fmt::format("{}: {} has {}, {} has {}", rel, aName, describe(x), bName, describe(y)));
  };
  // Serves the paths that only one side has: a link there is no difference, whatever `skip` says.
  auto skipped = [&](const std::string& rel, const TreeItem* x) {
    return (x != nullptr && x->kind == ItemKind::Link) || (skip != nullptr && skip(rel));
  };
  auto ia = a.begin(), ib = b.begin();
  // A merge of two sorted maps: the smaller key is missing on the other side and only its iterator
  // moves on. With "d", "f" against "e", "f", "d" is only in `a`, "e" only in `b`, and "f" is
  // compared.
  while (ia != a.end() || ib != b.end()) {
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      if (!skipped(ia->first, &ia->second)) note(ia->first, &ia->second, nullptr);
      ++ia;
    } else if (ia == a.end() || ib->first < ia->first) {
      if (!skipped(ib->first, &ib->second)) note(ib->first, nullptr, &ib->second);
      ++ib;
    } else {
      const TreeItem& x = ia->second;
      const TreeItem& y = ib->second;
      bool linkX = x.kind == ItemKind::Link, linkY = y.kind == ItemKind::Link;
      // `skipped` would not do here: it drops a path as soon as the item is a link, while a file
      // or directory facing that link still has to be reported.
      if (!(skip != nullptr && skip(ia->first))) {
        if (linkX || linkY) {
          // A link is this device's own; what the other has there still counts.
          if (!linkX) note(ia->first, &x, nullptr);
          if (!linkY) note(ib->first, nullptr, &y);
        } else if (x.kind != y.kind ||
                   (x.kind == ItemKind::File && (x.size != y.size || x.digest != y.digest))) {
          // Modification times play no part. For trees read without contents both digests are
          // empty, so kind and size alone decide.
          note(ia->first, &x, &y);
        }
      }
      ++ia;
      ++ib;
    }
  }
  // The counting line comes on top of `limit`, so the result can hold limit + 1 lines.
  if (more > 0) out.push_back(fmt::format("… and {} more", more));
  return out;
}

}  // namespace qmr::netlab
