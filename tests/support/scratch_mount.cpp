/*
 * Provides throwaway volumes for tests: a tmpfs, or a file system made in a 16 MiB image file and
 * mounted through a loop device. Each attempt fills a local ScratchMount step by step, recording
 * the loop device and the mount as soon as they exist, so an early return undoes just what was
 * done. Failed attempts add their reasons to a shared list, and the next kind of volume is tried
 * at the same mount point. Only when none works does the list become the error text.
 */
#include "tests/support/scratch_mount.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>

#include "core/base/fd.h"

extern char** environ;

namespace qmr {
namespace {

// The type statfs reports for a FUSE mount, compared in tryFuseExfat().
constexpr long kFuseMagic = 0x65735546;

// ftruncate sets the size without writing data, so the image takes up little disk space until it
// is formatted and used. O_TRUNC first drops what an earlier image of that name held.
bool makeImage(const std::string& path, off_t size) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return fd && ::ftruncate(fd.get(), size) == 0;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// The system directories are appended because an ordinary PATH often lacks the sbin ones, where
// mkfs and losetup tend to live. PATH keeps precedence, and an empty result means not found.
std::string findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs a program to its end and returns its exit status, with standard output and standard error
// mixed into `output`. A result of -1 covers a program that is not found, cannot be started or is
// killed by a signal; `output` is left untouched when nothing was started.
int runProgram(const std::vector<std::string>& args, std::string* output) {
  if (args.empty()) return -1;
  std::string prog = findProgram(args[0]);
  if (prog.empty()) return -1;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  Fd readEnd(pipefd[0]), writeEnd(pipefd[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 1 and 2 survive the exec, while the close-on-exec pipe ends themselves do
  // not leak into the child.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or the read below would never see the end of the pipe.
  writeEnd.reset();
  if (rc != 0) return -1;
  // A daemon (a FUSE mount) may keep the pipe open: read only until the child itself ends.
  std::string out;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // Waiting at most 20 ms per round brings the loop back to waitpid even when the pipe stays
    // silent.
    struct timeval tv {
      0, 20000
    };
    fd_set set;
    FD_ZERO(&set);
    FD_SET(readEnd.get(), &set);
    if (::select(readEnd.get() + 1, &set, nullptr, nullptr, &tv) > 0) {
      char buf[512];
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      // Every writer has closed the pipe, so no more output can come and a blocking wait for the
      // exit status is enough.
      if (n == 0) {
        ::waitpid(pid, &status, 0);
        break;
      }
    }
  }
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ownership moves along: the source ends up with no mount and no loop device, so its destructor
// releases nothing. The explicit clear is needed because a moved-from string has no guaranteed
// content.
ScratchMount::ScratchMount(ScratchMount&& o) noexcept
    : mountPoint(std::move(o.mountPoint)),
      caseFolder(std::move(o.caseFolder)),
      what(std::move(o.what)),
      loopDevice(std::move(o.loopDevice)),
      mounted(std::exchange(o.mounted, false)) {
  o.loopDevice.clear();
}

ScratchMount::~ScratchMount() { release(); }

// Undoes the steps in reverse, the mount before the loop device under it. Both markers are reset,
// so a second call does nothing.
void ScratchMount::release() {
  if (mounted) {
    // A plain unmount fails while something still uses the volume; MNT_DETACH then takes it out of
    // the tree at once and finishes when the last use ends.
    if (::umount2(mountPoint.c_str(), 0) != 0) ::umount2(mountPoint.c_str(), MNT_DETACH);
    mounted = false;
  }
  if (!loopDevice.empty()) {
    // A FUSE daemon may still hold the device for a moment: detaching marks it to be freed
    // when the last user closes it.
    runProgram({"losetup", "-d", loopDevice});
    loopDevice.clear();
  }
}

Result<ScratchMount> ScratchMount::tmpfs(const std::string& at) {
  if (::mount("qmr-scratch", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") !=
      0) {
    return sysError("mounting a tmpfs needs root (CAP_SYS_ADMIN)");
  }
  // loopDevice stays empty, as a tmpfs has no image, so release() only unmounts.
  ScratchMount m;
  m.mountPoint = at;
  m.caseFolder = at;
  m.what = "tmpfs";
  m.mounted = true;
  return m;
}

namespace {

// What each try says when it cannot mount, for the final error.
using Why = std::vector<std::string>;

Result<> needRoot() {
  if (::geteuid() != 0) return fail(Code::Unavailable, "mounting a scratch volume needs root");
  if (findProgram("losetup").empty())
    return fail(Code::Unavailable, "losetup (util-linux) is not installed");
  return {};
}

// Joins the reasons into one line, such as "no exFAT volume: mkfs.exfat is not installed;
// /dev/fuse is missing".
Result<ScratchMount> whyNot(std::string text, const Why& why) {
  for (size_t i = 0; i < why.size(); ++i) text += (i == 0 ? ": " : "; ") + why[i];
  return fail(Code::Unavailable, text);
}

}  // namespace

bool ScratchMount::attach(const std::string& image, Why& why) {
  std::string out;
  // With --show losetup prints the device it picked. The trailing newline must go before that name
  // can be passed to mount.
  if (runProgram({"losetup", "-f", "--show", image}, &out) != 0) {
    why.push_back("losetup failed: " + trim(out));
    return false;
  }
  loopDevice = trim(out);
  return true;
}

// Tests get a subfolder rather than the volume's root, because on ext4 the case-folding flag is
// set per directory, and only on an empty one.
bool ScratchMount::withFolder(const std::string& at) {
  caseFolder = at + "/ci";
  return ::mkdir(caseFolder.c_str(), 0755) == 0;
}

// Formats an image and mounts it with the kernel's own driver. An empty result means the reason is
// in `why` and m's destructor has given back the loop device and any mount.
std::optional<ScratchMount> ScratchMount::tryKernel(const std::string& fs, const std::string& mkfs,
                                                    const std::string& at,
                                                    const std::string& imageDir, Why& why) {
  if (findProgram(mkfs).empty()) {
    why.push_back(mkfs + " is not installed");
    return std::nullopt;
  }
  std::string image = imageDir + "/" + fs + ".img";
  ScratchMount m;
  std::string out;
  if (!makeImage(image, 16 << 20) || runProgram({mkfs, image}, &out) != 0) {
    why.push_back(mkfs + " failed: " + trim(out));
    return std::nullopt;
  }
  if (!m.attach(image, why)) return std::nullopt;
  if (::mount(m.loopDevice.c_str(), at.c_str(), fs.c_str(), 0, "") != 0) {
    why.push_back("the kernel has no " + fs);
    return std::nullopt;
  }
  m.mountPoint = at;
  // Set only after mount succeeded: from here on release() unmounts `at`, which before would have
  // hit whatever else was mounted there.
  m.mounted = true;
  m.what = fs;
  if (!m.withFolder(at)) {
    why.push_back("mkdir on " + fs + " failed");
    return std::nullopt;
  }
  return m;
}

std::optional<ScratchMount> ScratchMount::tryFuseExfat(const std::string& at,
                                                       const std::string& imageDir, Why& why) {
  if (::access("/dev/fuse", F_OK) != 0) {
    why.push_back("/dev/fuse is missing");
    return std::nullopt;
  }
  if (findProgram("mount.exfat-fuse").empty()) {
    why.push_back("mount.exfat-fuse (exfat-fuse) is not installed");
    return std::nullopt;
  }
  if (findProgram("mkfs.exfat").empty()) return std::nullopt;  // said by the kernel's try
  std::string image = imageDir + "/fuse.img";
  ScratchMount m;
  std::string out;
  if (!makeImage(image, 16 << 20) || runProgram({"mkfs.exfat", image}, &out) != 0) {
    why.push_back("mkfs.exfat failed: " + trim(out));
    return std::nullopt;
  }
  if (!m.attach(image, why)) return std::nullopt;
  if (runProgram({"mount.exfat-fuse", m.loopDevice, at}, &out) != 0) {
    why.push_back("mount.exfat-fuse failed: " + trim(out));
    return std::nullopt;
  }
  m.mountPoint = at;
  m.mounted = true;
  m.what = "exFAT over FUSE";
  struct statfs fs;
  // The helper's exit status alone is not enough. Were nothing mounted, mkdir would succeed in the
  // plain directory under `at`, and tests would run on the wrong file system; the type check rules
  // that out.
  if (::statfs(at.c_str(), &fs) == 0 && fs.f_type == kFuseMagic && m.withFolder(at)) return m;
  why.push_back("the FUSE exFAT mount did not come up");
  return std::nullopt;
}

// Tries ext4 with case folding, then the kernel's exfat, its vfat, and last exFAT over FUSE,
// returning the first that works.
Result<ScratchMount> ScratchMount::caseInsensitive(const std::string& at,
                                                   const std::string& imageDir) {
  if (auto r = needRoot(); !r) return r.error();
  Why why;

  // ext4 with a casefold directory.
  if (::access("/sys/fs/ext4/features/casefold", F_OK) != 0) {
    why.push_back("the kernel's ext4 has no casefold");
  } else if (findProgram("mkfs.ext4").empty()) {
    why.push_back("mkfs.ext4 (e2fsprogs) is not installed");
  } else {
    std::string image = imageDir + "/ext4.img";
    // m lives only in this branch, so a half-finished ext4 attempt is unmounted and detached
    // before the next one uses the same mount point.
    ScratchMount m;
    std::string out;
    if (makeImage(image, 16 << 20) &&
        runProgram({"mkfs.ext4", "-q", "-F", "-O", "casefold", image}, &out) == 0 &&
        m.attach(image, why)) {
      if (::mount(m.loopDevice.c_str(), at.c_str(), "ext4", 0, "") == 0) {
        m.mountPoint = at;
        m.mounted = true;
        m.what = "ext4 casefold";
        // The mount alone leaves names case-sensitive; chattr +F switches folding on for the new
        // folder.
        if (m.withFolder(at) && runProgram({"chattr", "+F", m.caseFolder}, &out) == 0) return m;
        why.push_back("chattr +F failed: " + trim(out));
      } else {
        why.push_back(sysError("mounting ext4 casefold").message);
      }
    } else if (!out.empty()) {
      why.push_back("mkfs.ext4 -O casefold failed: " + trim(out));
    }
  }

  // The kernel's exfat or vfat on a loop image, then exFAT over FUSE.
  if (auto m = tryKernel("exfat", "mkfs.exfat", at, imageDir, why)) return std::move(*m);
  if (auto m = tryKernel("vfat", "mkfs.vfat", at, imageDir, why)) return std::move(*m);
  // The result is moved out because a ScratchMount has one owner; the emptied local then releases
  // nothing.
  if (auto m = tryFuseExfat(at, imageDir, why)) return std::move(*m);
  return whyNot("no case-insensitive volume", why);
}

// For tests that need exFAT itself, so neither ext4 nor vfat is accepted in its place.
Result<ScratchMount> ScratchMount::exfat(const std::string& at, const std::string& imageDir) {
  if (auto r = needRoot(); !r) return r.error();
  Why why;
  if (auto m = tryKernel("exfat", "mkfs.exfat", at, imageDir, why)) return std::move(*m);
  if (auto m = tryFuseExfat(at, imageDir, why)) return std::move(*m);
  return whyNot("no exFAT volume", why);
}

}  // namespace qmr
