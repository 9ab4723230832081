#include "core/sync/skipped_items.h"

#include <algorithm>
#include <cerrno>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/utf8.h"

namespace qmr {

namespace {

constexpr std::string_view kEllipsis = "…";

// The smaller of two examples, "" counting as none.
const std::string& smaller(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return b < a ? b : a;
}

}  // namespace

bool unreadableHere(int err) { return err == EACCES || err == EPERM || err == EIO; }

std::string shownName(std::string_view rel, size_t maxBytes) {
  std::string out;
  out.reserve(rel.size());
  for (size_t pos = 0; pos < rel.size();) {
    size_t start = pos;
    char32_t c = nextChar(rel, pos);
    // An invalid byte decodes as U+FFFD one byte long; a real U+FFFD is three.
    bool invalid = c == kReplacementChar && pos - start == 1;
    bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    if (invalid || control) {
      out += '?';
    } else {
      out.append(rel.substr(start, pos - start));
    }
  }
  if (out.size() <= maxBytes) return out;
  std::string cut(cutUtf8(out, maxBytes - kEllipsis.size()));
  cut += kEllipsis;
  return cut;
}

void SkipTally::add(std::string_view path, int err) {
  count++;
  // A peer's path may be megabytes long: what is kept of it is bounded.
  path = cutUtf8(path, kMaxRelBytes);
  if (example.empty() || path < example) example.assign(path);
  if (paths.size() < kMaxLoggedPaths) paths.emplace_back(std::string(path), err);
}

void SkipTally::merge(SkipTally&& other) {
  count += other.count;
  example = smaller(example, other.example);
  for (auto& p : other.paths) {
    if (paths.size() >= kMaxLoggedPaths) break;
    paths.push_back(std::move(p));
  }
}

void SkippedItems::scanned(SkipTally newNames, SkipTally newUnreadable) {
  // The walkers' order differs from scan to scan; the log's should not.
  std::sort(newNames.paths.begin(), newNames.paths.end());
  std::sort(newUnreadable.paths.begin(), newUnreadable.paths.end());
  uint64_t named = 0;
  for (const auto& [p, err] : newNames.paths) named += logOnce(p, whyFor(err)) ? 1 : 0;
  for (const auto& [p, err] : newUnreadable.paths) named += logOnce(p, whyFor(err)) ? 1 : 0;
  uint64_t unnamed = newNames.count + newUnreadable.count - named;
  if (unnamed > 0 && unnamed != lastUnnamed) {
    logf(
        "[{}] {} more items are not synced because of their names or because they can't be "
        "read here; the log names only the first {}",
        label, unnamed, kMaxLoggedPaths);
  }
  lastUnnamed = unnamed;
  newNames.paths.clear();
  newUnreadable.paths.clear();
  names = std::move(newNames);
  unreadable = std::move(newUnreadable);
}

void SkippedItems::refused(const std::string& rel, const Entry& e, int err) {
  if (!refusedFiles.contains(rel) && refusedFiles.size() >= kMaxRefusedFiles) return;
  refusedFiles.insert_or_assign(rel, e);
  logOnce(rel, whyFor(err));
}

void SkippedItems::peerLeftOut(const std::string& peer, SkipTally tally) {
  std::sort(tally.paths.begin(), tally.paths.end());
  for (const auto& [p, err] : tally.paths) {
    if (!logOnce(p, "its path from another computer is too long or too deep")) break;
  }
  tally.paths.clear();
  if (tally.count == 0) {
    fromPeers.erase(peer);
  } else {
    fromPeers.insert_or_assign(peer, std::move(tally));
  }
}

void SkippedItems::served(std::string_view rel) {
  if (auto it = refusedFiles.find(rel); it != refusedFiles.end()) refusedFiles.erase(it);
}

void SkippedItems::forgetChanged(const Index& files) {
  std::erase_if(refusedFiles, [&](const auto& kv) {
    auto it = files.find(kv.first);
    if (it == files.end()) return true;
    const Entry& now = it->second;
    return now.Deleted || now.Dir || now.Size != kv.second.Size || now.MTime != kv.second.MTime;
  });
}

std::string SkippedItems::notice() const {
  std::string out;
  uint64_t badNames = names.count;
  std::string nameExample = names.example;
  for (const auto& [peer, t] : fromPeers) {
    badNames += t.count;
    nameExample = smaller(nameExample, t.example);
  }
  if (badNames == 1) {
    out = fmt::format("1 file is not synced because of its name, e.g. “{}”",
                      shownName(nameExample, kMaxExampleBytes));
  } else if (badNames > 1) {
    out = fmt::format("{} files are not synced because of their names, e.g. “{}”", badNames,
                      shownName(nameExample, kMaxExampleBytes));
  }
  uint64_t n = unreadable.count + refusedFiles.size();
  if (n == 0) return out;
  std::string example = smaller(unreadable.example,
                                refusedFiles.empty() ? std::string() : refusedFiles.begin()->first);
  if (!out.empty()) out += ' ';
  if (n == 1) {
    out += fmt::format("1 item is not synced because it can't be read here, e.g. “{}”",
                       shownName(example, kMaxExampleBytes));
  } else {
    out += fmt::format("{} items are not synced because they can't be read here, e.g. “{}”", n,
                       shownName(example, kMaxExampleBytes));
  }
  return out;
}

std::string SkippedItems::whyFor(int err) {
  if (err == 0) return "its name can't be used on every computer";
  return fmt::format("can't be read ({})", sysError("", err).message);
}

bool SkippedItems::logOnce(const std::string& rel, std::string_view why) {
  if (logged.contains(rel)) return true;
  if (logged.size() >= kMaxLoggedPaths) return false;
  logged.insert(rel);
  logf("[{}] {}: not synced: {}", label, shownName(rel, kMaxLoggedPathBytes), why);
  return true;
}

}  // namespace qmr
