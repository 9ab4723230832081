#include "core/base/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/fd.h"

namespace qmr {
namespace {

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Replaces `path` with the bytes `next` yields, one view at a time (false at the end). Copies
// nothing itself: a state file may hold a secret, and a copy freed without wiping would leave
// it in memory.
Result<> replaceFile(const std::string& path, int mode,
                     const std::function<bool(std::string_view&)>& next) {
  std::string tmp = path + ".tmp";
  std::string tmpName = baseName(tmp);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    return sysError("remove " + tmpName);
  }
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return sysError("create " + tmpName);
  auto cleanup = [&] {
    fd.reset();
    ::unlink(tmp.c_str());
  };
  // O_CREAT applies the umask; the mode is the point, so set it exactly.
  if (::fchmod(fd.get(), mode) != 0) {
    Error e = sysError("chmod " + tmpName);
    cleanup();
    return e;
  }
  for (std::string_view data; next(data);) {
    while (!data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        Error e = sysError("write " + tmpName);
        cleanup();
        return e;
      }
      data.remove_prefix(size_t(n));
    }
  }
  if (::fsync(fd.get()) != 0) {
    Error e = sysError("sync " + tmpName);
    cleanup();
    return e;
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = sysError("rename " + tmpName);
    ::unlink(tmp.c_str());
    return e;
  }
  Fd dir(::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());  // best effort: the rename itself already happened
  return {};
}

}  // namespace

Result<> writeStateFile(const std::string& path, std::string_view data, int mode) {
  bool given = false;
  return replaceFile(path, mode, [&](std::string_view& out) {
    if (given) return false;
    given = true;
    out = data;
    return true;
  });
}

Result<> writeStateFileFrom(const std::string& path, const std::function<bool(std::string&)>& next,
                            int mode) {
  std::string piece;
  return replaceFile(path, mode, [&](std::string_view& out) {
    piece.clear();
    if (!next(piece)) return false;
    out = piece;
    return true;
  });
}

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return sysError("open " + baseName(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat " + baseName(path));
  if (!S_ISREG(st.st_mode)) return fail(Code::Io, baseName(path) + ": not a regular file");
  if (size_t(st.st_size) > limit) return fail(Code::Io, baseName(path) + ": file too large");
  // One byte of room beyond the size the file had, so that reading up to its end never
  // reallocates: a grown buffer would leave a copy behind that the caller cannot wipe (the
  // device key's plain form).
  std::string out;
  out.resize(std::min(limit, size_t(st.st_size) + 1));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() + 4096));
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read " + baseName(path));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(got);
  return out;
}

}  // namespace qmr
