#include "core/sync/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "core/base/mutex.h"

namespace qmr {

namespace {

// Bytes of listing a walker keeps room for between directories.
constexpr size_t kKeepListBytes = 64 * 1024;

// A directory to walk: opened from its parent's descriptor by its last name.
struct Job {
  std::shared_ptr<const Fd> parent;  // null for the root
  std::string rel;                   // "" for the root
  size_t nameAt = 0;                 // where the last name starts in `rel`
};

// A listed directory whose subdirectories are still to be taken.
struct Pending {
  std::shared_ptr<const Fd> dir;  // each child is opened from it
  std::string rel;                // its path below the root, "" for the root
  DirList list;                   // its listing, for the children's names
  std::vector<size_t> enter;      // the children, as indexes into `list`, in name order
  size_t next = 0;                // the first one not yet taken
};

class Walk {
 public:
  Walk(Fd root, const WalkVisitor& visitor) : visitor(visitor) {
    first = Job{std::make_shared<const Fd>(std::move(root)), "", 0};
  }

  void worker(int id) {
    DirList items;
    std::vector<size_t> enter;
    for (;;) {
      Job job;
      {
        Lock l(mu);
        while (!first && stack.empty() && busy > 0) cv.wait(l);
        if (first) {
          job = std::move(*first);
          first.reset();
        } else if (stack.empty()) {
          return;
        } else {
          takeLocked(job);
        }
        busy++;
      }
      process(id, job, items, enter);
      // A large directory's listing is not kept for the small ones after it.
      if (items.capacityBytes() > kKeepListBytes) items = DirList();
      Lock l(mu);
      busy--;
      if (busy == 0 && !first && stack.empty()) cv.notifyAll();
    }
  }

 private:
  // The newest directory's next child; the directory's record goes with its last child.
  void takeLocked(Job& job) QMR_REQUIRES(mu) {
    Pending& top = stack.back();
    const std::string_view name = top.list[top.enter[top.next++]].name;
    job.parent = top.dir;
    job.rel.reserve(top.rel.size() + 1 + name.size());
    job.rel = top.rel;
    if (!job.rel.empty()) job.rel += '/';
    job.nameAt = job.rel.size();
    job.rel += name;
    if (top.next == top.enter.size()) stack.pop_back();
  }

  void process(int id, Job& job, DirList& items, std::vector<size_t>& enter) {
    int err = visitor.openErrorForTest ? visitor.openErrorForTest(job.rel) : 0;
    std::shared_ptr<const Fd> dir;
    if (err == 0) {
      if (job.rel.empty()) {
        dir = std::move(job.parent);  // the root, already open
      } else {
        const char* name = job.rel.c_str() + job.nameAt;
        int fd = ::openat(job.parent->get(), name,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
          err = errno;
        else
          dir = std::make_shared<const Fd>(fd);
        job.parent.reset();  // the last child to open closes its parent
      }
    }
    if (err == 0) err = listDir(dir->get(), items);
    if (err != 0) {
      if (visitor.failed) visitor.failed(id, job.rel, err);
      return;
    }
    enter.clear();
    visitor.dir(id, job.rel, dir->get(), items, enter);
    if (enter.empty()) return;
    // The listing itself waits with the directory, the children's names in it: copied out
    // for each child, they would take several times its room.
    Pending p{std::move(dir), std::move(job.rel), std::move(items), std::move(enter), 0};
    items = DirList();
    enter = std::vector<size_t>();
    const size_t children = p.enter.size();
    {
      Lock l(mu);
      stack.push_back(std::move(p));
    }
    if (children > 1)
      cv.notifyAll();
    else
      cv.notifyOne();
  }

  const WalkVisitor& visitor;
  Mutex mu{"leaf"};
  CondVar cv;
  std::optional<Job> first QMR_GUARDED_BY(mu);  // the root, until a worker takes it
  std::vector<Pending> stack QMR_GUARDED_BY(mu);
  int busy QMR_GUARDED_BY(mu) = 0;  // workers processing a directory
};

}  // namespace

int listDir(int fd, DirList& out) {
  out.names.clear();
  out.at.clear();
  // Aligned for the records getdents64 writes into it.
  alignas(struct dirent64) char buf[32768];
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const size_t len = std::strlen(name);
      if (out.names.size() + len + 2 > std::numeric_limits<uint32_t>::max()) return EOVERFLOW;
      out.at.push_back(static_cast<uint32_t>(out.names.size()));
      out.names += static_cast<char>(d->d_type);
      out.names.append(name, len + 1);  // with its NUL
    }
  }
  char* base = out.names.data();
  for (uint32_t at : out.at) {
    if (static_cast<unsigned char>(base[at]) != DT_UNKNOWN) continue;
    struct stat st;
    if (::fstatat(fd, base + at + 1, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      base[at] = static_cast<char>(IFTODT(st.st_mode));
    } else {
      base[at] = 0;
    }
  }
  // strcmp orders as unsigned bytes: the order of std::string and of the index.
  std::sort(out.at.begin(), out.at.end(),
            [base](uint32_t a, uint32_t b) { return std::strcmp(base + a + 1, base + b + 1) < 0; });
  return 0;
}

void walkTree(int root, int threads, const WalkVisitor& visitor) {
  int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    if (visitor.failed) visitor.failed(0, "", errno);
    return;
  }
  Walk walk(Fd(fd), visitor);
  threads = std::max(threads, 1);
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (int i = 1; i < threads; i++) helpers.emplace_back([&walk, i] { walk.worker(i); });
  walk.worker(0);
}

}  // namespace qmr
