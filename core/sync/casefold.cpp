/*
 * Maps letter case in UTF-8 text and finds out how names are spelled in directories. The ICU
 * mappings and the quoting share one code point walker, while lower-casing and folding try an
 * ASCII shortcut first. Directory lookups read a fresh listing and prefer an exact match to a
 * folded one; caseClash repeats that from the root down and stops at the first differing
 * component. Such a spelling is what caseClashError takes, and caseClashOther gets it back out of
 * that message, so both must keep the same wording. caseInsensitive asks child names, then the
 * folder's own name, then the volume type.
 */
#include "core/sync/casefold.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/base/fd.h"
#include "core/sync/confined_fs.h"
#include "core/sync/folder_errors.h"

namespace qmr {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr size_t kProbeNames = 64;

// Calls fn(codePoint, start, length) for each code point of `s`; an invalid byte comes as
// code point -1 with length 1, so callers keep it as it is.
template <class Fn>
void eachCodePoint(std::string_view s, Fn&& fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // After a broken sequence U8_NEXT may have moved past several bytes. Stepping back to start +
    // 1 reports them one at a time: "\xe2\x82" comes as two calls with -1, at 0 and at 1, so no
    // byte is lost.
    if (c < 0) i = start + 1;
    fn(c, start, i - start);
  }
}

void appendCodePoint(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  // The unsafe macro writes without checking, so c must be a real code point and not a surrogate.
  // Callers pass decoded characters, ICU's mappings of them, or values unquoteText has
  // range-checked.
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(reinterpret_cast<const char*>(buf), len);
}

template <class Map>
std::string mapCodePoints(std::string_view s, Map&& map) {
  std::string out;
  out.reserve(s.size());
  eachCodePoint(s, [&](UChar32 c, int32_t start, int32_t len) {
    if (c < 0) {
      out.append(s.substr(start, len));
    } else {
      appendCodePoint(out, map(c));
    }
  });
  return out;
}

// `text` lower-cased when it is all ASCII, else none. Among ASCII characters Unicode's simple
// lower-casing and simple folding both map exactly 'A'-'Z' to 'a'-'z' (the dotted and dotless
// i of Turkish are outside ASCII), so names of plain letters skip ICU: a pull folds every path
// it receives and lower-cases every path it plans.
std::optional<std::string> asciiLower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) return std::nullopt;
    if (b >= 'A' && b <= 'Z') ch = static_cast<char>(b + ('a' - 'A'));
  }
  return out;
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

// A listing of its own for the directory open as `dirFd` (its own offset, its own descriptor).
Result<Dir> openListing(int dirFd) {
  Fd fd(::openat(dirFd, ".", kDirFlags));
  if (!fd) return sysError("open directory");
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return sysError("open directory");
  // The stream now owns the descriptor and closedir closes it. Releasing before fdopendir
  // succeeded would leak it on failure; not releasing would close it twice.
  fd.release();
  return Dir(d);
}

bool isDots(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Whether the listing of `dirFd` shows exactly `name`; none when it cannot be read.
std::optional<bool> listed(int dirFd, const std::string& name) {
  auto dir = openListing(dirFd);
  if (!dir) return std::nullopt;
  // readdir returns null both at the end and on an error; a cleared errno tells them apart below.
  errno = 0;
  while (dirent* e = ::readdir(dir->get())) {
    if (name == e->d_name) return true;
  }
  if (errno != 0) return std::nullopt;
  return false;
}

enum class Probe { Undecided, Sensitive, Insensitive };

Probe probe(int dirFd, const std::string& name) {
  std::string swapped = swapCase(name);
  // A name without case, such as "123", would find itself and look insensitive, so it decides
  // nothing.
  if (swapped == name) return Probe::Undecided;
  struct stat a, b;
  // Links are not followed, so the entries themselves are compared and two links to one file are
  // not taken for one name.
  if (::fstatat(dirFd, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) return Probe::Undecided;
  if (::fstatat(dirFd, swapped.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return Probe::Sensitive;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return Probe::Insensitive;
  // Two inodes: two entries on a case-sensitive volume, or one entry reached under two
  // spellings on a FUSE volume that numbers each lookup. Only the listing tells.
  auto shown = listed(dirFd, swapped);
  if (!shown) return Probe::Undecided;
  return *shown ? Probe::Sensitive : Probe::Insensitive;
}

// Volume types that compare names without regard to case.
bool insensitiveType(long type) {
  // Keeping the low 32 bits lets a type with its top bit set, such as 0xff534d42, match even if a
  // signed 32-bit field was sign-extended into long.
  switch (static_cast<unsigned long>(type) & 0xffffffffUL) {
    case 0x4d44:      // vfat, msdos
    case 0x2011bab0:  // exfat
    case 0x5346544e:  // ntfs, ntfs3
    case 0xff534d42:  // cifs
    case 0xfe534d42:  // smb2
    case 0x517b:      // smbfs
      return true;
    default:
      return false;
  }
}

bool insensitiveByType(const std::string& path, int dirFd) {
  if (dirFd >= 0) {
    int flags = 0;
    // Case folding is set per directory on volumes such as ext4, whose type is not in the table,
    // so this flag is asked before the type.
    if (::ioctl(dirFd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0) return true;
    struct statfs fs;
    if (::fstatfs(dirFd, &fs) == 0) return insensitiveType(fs.f_type);
  }
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) == 0) return insensitiveType(fs.f_type);
  return false;
}

// Splits a path into its parent and last name; the name is empty for "/" and "".
std::pair<std::string, std::string> splitLast(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // With trailing slashes gone, "/a/b/" gives {"/a", "b"}, "/a" gives {"/", "a"} and a bare "x"
  // gives {".", "x"}.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::string name = path.substr(slash + 1);
  path.resize(slash);
  if (path.empty()) path = "/";
  return {path, name};
}

}  // namespace

char32_t swapCase(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  return static_cast<char32_t>(u_isupper(cp) ? u_tolower(cp) : u_toupper(cp));
}

std::string swapCase(std::string_view name) {
  return mapCodePoints(name, [](UChar32 c) { return static_cast<UChar32>(swapCase(char32_t(c))); });
}

std::string lowerCase(std::string_view text) {
  if (auto ascii = asciiLower(text)) return std::move(*ascii);
  return mapCodePoints(text, [](UChar32 c) { return u_tolower(c); });
}

std::string foldCase(std::string_view text) {
  if (auto ascii = asciiLower(text)) return std::move(*ascii);
  // Folding goes further than lower-casing: ς stays ς in lower case but folds to σ, so it compares
  // equal to Σ.
  return mapCodePoints(text, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return foldCase(a) == foldCase(b);
}

bool caseInsensitive(const std::string& path) {
  Fd dir(::open(path.c_str(), kDirFlags));
  if (dir) {
    std::vector<std::string> names;
    // Names are copied out and the listing closed before probing, since a probe may open a listing
    // of its own.
    if (auto listing = openListing(dir.get())) {
      while (names.size() < kProbeNames) {
        dirent* e = ::readdir(listing->get());
        if (e == nullptr) break;  // the end, or a read error: what was read counts
        if (!isDots(e->d_name)) names.emplace_back(e->d_name);
      }
    }
    for (const auto& name : names) {
      Probe p = probe(dir.get(), name);
      if (p != Probe::Undecided) return p == Probe::Insensitive;
    }
  }
  auto [parentPath, name] = splitLast(path);
  // These have no entry of their own in the parent whose case could be swapped, so "/" and ".." go
  // on to the volume type.
  if (!name.empty() && name != "." && name != "..") {
    Fd parent(::open(parentPath.c_str(), kDirFlags));
    // A folder that cannot be examined is still probed by its name; a mount point is not,
    // since its parent lies on another volume.
    struct stat own, up;
    bool ownKnown = ::stat(path.c_str(), &own) == 0;
    if (parent && (!ownKnown || (::fstat(parent.get(), &up) == 0 && up.st_dev == own.st_dev))) {
      Probe p = probe(parent.get(), name);
      if (p != Probe::Undecided) return p == Probe::Insensitive;
    }
  }
  return insensitiveByType(path, dir ? dir.get() : -1);
}

Result<std::string> realNameAt(int dirFd, std::string_view name) {
  auto dir = openListing(dirFd);
  if (!dir) return dir.error();
  std::string folded = foldCase(name);
  std::string remembered;
  errno = 0;
  while (dirent* e = ::readdir(dir->get())) {
    std::string_view entry = e->d_name;
    if (entry == name) return std::string(entry);
    // A folded match is kept until the listing ends, because an exact one may still follow: asked
    // for "README", an earlier "Readme" must not win.
    if (remembered.empty() && !isDots(e->d_name) && foldCase(entry) == folded) remembered = entry;
    // Folding and the copy may have set errno; left there, the end of the listing would be taken
    // for a read error.
    errno = 0;
  }
  if (errno != 0) return sysError("read directory");
  return remembered;
}

Result<std::string> realName(const std::string& dir, std::string_view name) {
  Fd fd(::open(dir.c_str(), kDirFlags));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return sysError("open " + dir);
  }
  return realNameAt(fd.get(), name);
}

Result<std::string> caseClash(const ConfinedDir& root, std::string_view rel) {
  auto comps = splitRel(rel);
  if (!comps) return comps.error();
  Fd cur(::openat(root.fd(), ".", kDirFlags));
  if (!cur) return sysError("open " + root.path());
  for (size_t i = 0; i < comps->size(); ++i) {
    std::string comp((*comps)[i]);
    auto real = realNameAt(cur.get(), comp);
    if (!real) return real.error();
    if (real->empty()) return std::string();
    if (*real != comp) {
      // The components before i matched exactly, so they can come from `rel`: for "a/B/c.txt" with
      // "a/b" on disk, i is 1 and the result is "a/" plus "b".
      std::string out;
      for (size_t j = 0; j < i; ++j) {
        out += (*comps)[j];
        out += '/';
      }
      return out + *real;
    }
    // The last component is not opened: it may be a regular file, and nothing below it is left to
    // compare.
    if (i + 1 == comps->size()) break;
    Fd next(::openat(cur.get(), comp.c_str(), kDirFlags | O_NOFOLLOW));
    if (!next) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::string();
      return sysError("open " + comp);
    }
    cur = std::move(next);
  }
  return std::string();
}

Result<std::string> caseClash(const std::string& root, std::string_view rel) {
  auto dir = ConfinedDir::open(root);
  if (!dir) {
    if (dir.error().code == Code::NotFound) {
      if (auto comps = splitRel(rel); !comps) return comps.error();
      return std::string();
    }
    return dir.error();
  }
  return caseClash(*dir, rel);
}

std::string quoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto hex = [&](uint32_t v, int digits) {
    // Highest digit first, zeros kept: 0xa0 with 4 digits shifts by 12, 8, 4, 0 and gives 00a0.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
  };
  eachCodePoint(text, [&](UChar32 c, int32_t start, int32_t) {
    if (c < 0) {
      out += "\\x";
      hex(static_cast<uint8_t>(text[start]), 2);
      return;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      return;
    }
    constexpr uint32_t kPrintable =
        U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    if (c == ' ' || (U_GET_GC_MASK(c) & kPrintable) != 0) {
      appendCodePoint(out, c);
      return;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\f':
        out += "\\f";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\v':
        out += "\\v";
        return;
      default:
        break;
    }
    if (c < ' ' || c == 0x7f) {
      out += "\\x";
      hex(static_cast<uint32_t>(c), 2);
    } else if (c < 0x10000) {
      out += "\\u";
      hex(static_cast<uint32_t>(c), 4);
    } else {
      out += "\\U";
      hex(static_cast<uint32_t>(c), 8);
    }
  });
  out += '"';
  return out;
}

std::optional<std::string> unquoteText(std::string_view q) {
  // Without the size test a lone quote would pass as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  auto hexValue = [&](size_t at, int digits) -> std::optional<uint32_t> {
    if (at + digits > q.size()) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      char ch = q[at + i];
      int d = ch >= '0' && ch <= '9'   ? ch - '0'
              : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
              : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  for (size_t i = 0; i < q.size();) {
    char ch = q[i];
    if (ch == '"') return std::nullopt;
    if (ch != '\\') {
      out += ch;
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    char esc = q[i + 1];
    i += 2;
    switch (esc) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      default:
        break;
    }
    int digits = esc == 'x' ? 2 : esc == 'u' ? 4 : esc == 'U' ? 8 : 0;
    if (digits == 0) return std::nullopt;
    auto v = hexValue(i, digits);
    if (!v) return std::nullopt;
    i += digits;
    if (esc == 'x') {
      out += static_cast<char>(*v);
    } else {
      // appendCodePoint does not check, so values past Unicode's end and surrogates, which have no
      // UTF-8 form, stop here.
      if (*v > 0x10ffff || (*v >= 0xd800 && *v <= 0xdfff)) return std::nullopt;
      appendCodePoint(out, static_cast<UChar32>(*v));
    }
  }
  return out;
}

Error caseClashError(std::string_view other) {
  // Copying the sentinel keeps what is() recognizes; only the message grows.
  Error e = errCaseClash;
  e.message = errCaseClash.message + " (" + quoteText(other) + " is on disk)";
  return e;
}

std::optional<std::string> caseClashOther(const Error& err) {
  const std::string prefix = errCaseClash.message + " (";
  constexpr std::string_view kSuffix = " is on disk)";
  // find() reaches the clash error inside a wrapped one, so text added by wrapping does not
  // disturb the prefix test.
  const Error* e = err.find(errCaseClash);
  if (e == nullptr) return std::nullopt;
  std::string_view m = e->message;
  // The length test guarantees that the substr length below cannot wrap below zero.
  if (m.size() < prefix.size() + kSuffix.size() || !m.starts_with(prefix) ||
      !m.ends_with(kSuffix)) {
    return std::nullopt;  // the plain sentinel: no name on disk to give
  }
  return unquoteText(m.substr(prefix.size(), m.size() - prefix.size() - kSuffix.size()));
}

}  // namespace qmr
