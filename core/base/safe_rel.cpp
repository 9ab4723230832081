/*
 * Judges paths and names by their text alone, without looking at the disk. safeRel runs the size
 * limits first, so an oversized path is refused before its elements are walked, while plainName
 * handles a single element. The ignore rules compare a base name with fixed lists, and only the
 * suffix list disregards letter case.
 */
#include "core/base/safe_rel.h"

#include <array>
#include <string>

#include "core/base/utf8.h"

namespace qmr {

bool withinRelBounds(std::string_view rel) {
  if (rel.size() > kMaxRelBytes) return false;
  // Starts at 1 because there is one more component than there are slashes: "a/b/c" has depth 3.
  size_t depth = 1;
  for (char ch : rel) depth += ch == '/' ? 1 : 0;
  return depth <= kMaxRelDepth;
}

bool safeRel(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || !withinRelBounds(rel)) return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // byte.
  if (rel.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (!validUtf8(rel)) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // A trailing "/" is caught here too: for "a/" the last pass sees an empty part.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes,
    // refusing every non-ASCII name.
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F || ch == '/' || ch == '\\') return false;
  }
  return validUtf8(name);
}

bool ignoredName(std::string_view base) {
  static constexpr std::array<std::string_view, 5> kExact = {
      ".DS_Store", "Thumbs.db", "desktop.ini", ".qmrbox", ".quillmere"};
  static constexpr std::array<std::string_view, 3> kPrefix = {".qmrbox-tmp-", "~$", ".~lock."};
  static constexpr std::array<std::string_view, 5> kSuffix = {".tmp", ".crdownload", ".part",
                                                              ".partial", ".download"};
  for (auto e : kExact) {
    if (base == e) return true;
  }
  for (auto p : kPrefix) {
    if (base.starts_with(p)) return true;
  }
  // Lower-cased as Unicode does it, as far as an ASCII suffix can tell: besides A-Z only
  // U+0130 (dotted capital I) and U+212A (Kelvin sign) lower-case to ASCII letters.
  std::string lower;
  lower.reserve(base.size());
  for (size_t pos = 0; pos < base.size();) {
    size_t at = pos;
    char32_t c = nextChar(base, pos);
    if (c >= 'A' && c <= 'Z') {
      lower += char(c - 'A' + 'a');
    } else if (c == 0x130) {
      // With this, ".part", U+0130 and "al" together become ".partial" and match the suffix list.
      lower += 'i';
    } else if (c == 0x212A) {
      lower += 'k';
    } else {
      // Copies the source bytes as they stand, whatever character was decoded from them.
      lower.append(base.substr(at, pos - at));
    }
  }
  for (auto s : kSuffix) {
    // A bare suffix counts as well, so a file named just ".tmp" is ignored.
    if (lower.ends_with(s)) return true;
  }
  return false;
}

bool ignoredDir(std::string_view base) {
  static constexpr std::array<std::string_view, 6> kDirs = {
      ".git", "node_modules", ".quillmere", ".qmrbox", "$RECYCLE.BIN", "System Volume Information"};
  for (auto d : kDirs) {
    if (base == d) return true;
  }
  return false;
}

}  // namespace qmr
