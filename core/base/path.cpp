/*
 * Treats paths purely as text: they are split into elements, reduced and joined again. joinPath
 * and relPath pass their input through cleanPath, so relPath can count on ".." standing only at
 * the start of a relative path. dirPath cuts the text as given.
 */
#include "core/base/path.h"

#include <vector>

namespace qmr {
namespace {

// The returned views point into `path`, whose characters must outlive them. Empty elements are
// skipped, so "/a//b/" gives "a" and "b".
std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // After the last element start is size() + 1, which ends the loop; after a trailing "/" it
  // equals size() and one more pass adds nothing.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string joinElements(const std::vector<std::string_view>& parts, size_t from, bool rooted) {
  std::string out = rooted ? "/" : "";
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view part : elements(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // Only a real name can be cancelled. In "a/../../b" the first ".." removes "a", the second
      // finds nothing and is kept, giving "../b"; under a root it is dropped.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = joinElements(kept, 0, rooted);
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string both(a);
  both += '/';
  both += b;
  return cleanPath(both);
}

std::optional<std::string> relPath(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base);
  std::string t = cleanPath(target);
  if (b == t) return ".";
  if (b.starts_with('/') != t.starts_with('/')) return std::nullopt;
  // "." means no elements here; counted as one, it would add a ".." too many.
  std::vector<std::string_view> bp = b == "." ? std::vector<std::string_view>{} : elements(b);
  std::vector<std::string_view> tp = t == "." ? std::vector<std::string_view>{} : elements(t);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  std::string out;
  // Each base element past the common part costs one step up: "/home/u" to "/srv/x" shares nothing
  // and gives "../../srv/x".
  for (size_t i = common; i < bp.size(); ++i) {
    if (bp[i] == "..") return std::nullopt;  // which name to go down into is unknown
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = common; i < tp.size(); ++i) {
    if (!out.empty()) out += '/';
    out += tp[i];
  }
  return out.empty() ? "." : out;
}

// The path is not cleaned first, so a trailing "/" counts as the last one: "a/b/" gives "a/b".
std::string dirPath(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace qmr
