#include "core/sync/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "core/base/mutex.h"

namespace qmr {

namespace {

// Listing entries a walker keeps room for between directories (40 bytes each).
constexpr size_t kKeepItems = 1024;
// Room for jobs the walk's stack keeps however far it drains (56 bytes each).
constexpr size_t kKeepJobs = 1024;

struct Job {
  std::shared_ptr<const Fd> parent;  // null for the root
  std::string rel;                   // "" for the root
  size_t nameAt = 0;                 // where the last name starts in `rel`
};

class Walk {
 public:
  Walk(Fd root, const WalkVisitor& visitor) : visitor(visitor) {
    stack.push_back(Job{std::make_shared<const Fd>(std::move(root)), "", 0});
  }

  void worker(int id) {
    std::vector<DirItem> items;
    std::vector<size_t> enter;
    for (;;) {
      Job job;
      {
        Lock l(mu);
        while (stack.empty() && busy > 0) cv.wait(l);
        if (stack.empty()) return;
        job = std::move(stack.back());
        stack.pop_back();
        // A large stack shrinks as it drains: the walk's end, when what the walkers found
        // peaks, need not hold the room the widest directory's children took.
        if (stack.capacity() > kKeepJobs && stack.size() < stack.capacity() / 4) {
          stack.shrink_to_fit();
        }
        busy++;
      }
      process(id, job, items, enter);
      // A large directory's listing is not kept for the small ones after it.
      if (items.capacity() > kKeepItems) {
        items = std::vector<DirItem>();  // `= {}` would keep the room
        enter = std::vector<size_t>();
      }
      Lock l(mu);
      busy--;
      if (busy == 0 && stack.empty()) cv.notifyAll();
    }
  }

 private:
  void process(int id, Job& job, std::vector<DirItem>& items, std::vector<size_t>& enter) {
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
    // The children go onto the stack directly, under the lock (well under a millisecond for
    // ten thousand): built in a list of their own first, they would be held twice, and the
    // stack grown a doubling at a time would hold up to twice as many again.
    Lock l(mu);
    const size_t need = stack.size() + enter.size();
    if (need > stack.capacity()) stack.reserve(std::max(need, 2 * stack.capacity()));
    // Pushed last-first, so the stack hands them out in name order.
    for (auto it = enter.rbegin(); it != enter.rend(); ++it) {
      const std::string& name = items[*it].name;
      Job& child = stack.emplace_back();
      child.parent = dir;
      child.rel.reserve(job.rel.size() + 1 + name.size());
      child.rel = job.rel;
      if (!child.rel.empty()) child.rel += '/';
      child.nameAt = child.rel.size();
      child.rel += name;
    }
    if (enter.size() > 1)
      cv.notifyAll();
    else
      cv.notifyOne();
  }

  const WalkVisitor& visitor;
  Mutex mu{"leaf"};
  CondVar cv;
  std::vector<Job> stack QMR_GUARDED_BY(mu);
  int busy QMR_GUARDED_BY(mu) = 0;  // workers processing a directory
};

}  // namespace

int listDir(int fd, std::vector<DirItem>& out) {
  out.clear();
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
      out.push_back(DirItem{name, d->d_type});
    }
  }
  for (auto& item : out) {
    if (item.type != DT_UNKNOWN) continue;
    struct stat st;
    if (::fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      item.type = IFTODT(st.st_mode);
    } else {
      item.type = 0;
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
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
