// TempFile (temp_file.h): a received file's temporary name beside its target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <utility>

#include "core/sync/temp_file.h"

namespace qmr {

TempFile::TempFile(std::string rel, ParentDir parent, std::string tempName, Fd file,
                   std::function<void()> beforeCommit)
    : rel(std::move(rel)),
      parent(std::move(parent)),
      tempName(std::move(tempName)),
      file(std::move(file)),
      beforeCommit(std::move(beforeCommit)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    discard();
    rel = std::move(o.rel);
    parent = std::move(o.parent);
    tempName = std::move(o.tempName);
    file = std::move(o.file);
    beforeCommit = std::move(o.beforeCommit);
    done = std::exchange(o.done, true);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  file.reset();
  if (done || !parent.dir) return;
  ::unlinkat(parent.dir.get(), tempName.c_str(), 0);
  done = true;
}

Result<> TempFile::setMTime(int64_t unixNanos) {
  struct timespec ts[2];
  ts[0].tv_sec = unixNanos / 1000000000;
  ts[0].tv_nsec = unixNanos % 1000000000;
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1000000000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
  if (::futimens(file.get(), ts) != 0) return sysError("set times of " + rel);
  return {};
}

Result<> TempFile::close() {
  if (!file) return {};
  if (int err = file.close(); err != 0) return sysError("close " + tempName, err);
  return {};
}

Result<> TempFile::sync() {
  if (done) return fail(Code::Internal, "temporary file already committed or removed");
  Fd reopened;
  int fd = file.get();
  if (!file) {
    reopened = Fd(::openat(parent.dir.get(), tempName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!reopened) return sysError("flush " + rel);
    fd = reopened.get();
  }
  if (::fsync(fd) != 0) return sysError("flush " + rel);
  return {};
}

Result<> TempFile::commit() {
  if (done) return fail(Code::Internal, "temporary file already committed or removed");
  auto closed = close();
  if (!closed) {
    discard();
    return closed.error();
  }
  // A new version of a file keeps who may read it. A failure leaves the umask's mode.
  struct stat old;
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode)) {
    (void)::fchmodat(parent.dir.get(), tempName.c_str(), old.st_mode & 0777, 0);
  }
  if (beforeCommit) beforeCommit();
  if (::renameat(parent.dir.get(), tempName.c_str(), parent.dir.get(), parent.name.c_str()) != 0) {
    Error err = sysError("rename " + tempName + " to " + rel);
    discard();
    return err;
  }
  done = true;
  return {};
}

int TempFile::renameIfAbsent() {
  // Still open (commit() reports a failing close) or already renamed: not the file system's
  // refusal, so the folder goes on trying this rename for the next files.
  if (done || file) return EBADF;
  if (beforeCommit) std::exchange(beforeCommit, nullptr)();
  if (::renameat2(parent.dir.get(), tempName.c_str(), parent.dir.get(), parent.name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return errno;
  }
  done = true;
  return 0;
}

std::optional<struct stat> TempFile::statTarget() const {
  struct stat st;
  if (!parent.dir ||
      ::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

}  // namespace qmr
