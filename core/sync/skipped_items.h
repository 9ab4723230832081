// skipped_items.h: what a folder leaves out of the sync that the user can put right on this
// device, and the notice its status shows for it.
//
// Two kinds. Names the folder's other computers may not be able to hold: not valid UTF-8, or
// refused by safeRel (":" and "\" are ordinary characters on Linux, not elsewhere); a
// directory so named counts once, its contents are never walked. And items this device
// cannot read: directories the scan's walk could not open, files serving could not open.
// Names skipped on purpose (ignoredName, ignoredDir: our own temporary files, system clutter)
// are neither. None of them gets an index entry. Entries of a peer's index whose paths are too
// long or too deep to be synced (safe_rel.h's bounds) count with the names: each pull from that
// peer replaces what it left out before.
//
// Each walker of a scan counts what it meets in a SkipTally of its own; the scan hands the
// merged tallies over, replacing the last scan's. Files serving could not open are kept
// apart (at most kMaxRefusedFiles) until one is served fine or its index entry changes or
// goes. Each path is logged once while the folder runs ("[label] P: not synced: its name
// can't be used on every computer", "[label] P: not synced: can't be read (strerror)",
// "[label] P: not synced: its path from another computer is too long or too deep"); at
// most kMaxLoggedPaths paths are remembered, and beyond them a scan logs one line with the
// number it did not name, whenever that number changes. A tally keeps at most kMaxRelBytes of
// a path, and a log line names at most kMaxLoggedPathBytes of it.
//
// SkippedItems belongs to FolderState and is guarded by FolderState.mu (it logs with that lock
// held; the log's lock is a leaf). A SkipTally belongs to one walker thread, or to the pull
// that plans with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/safe_rel.h"
#include "core/link/msg.h"

namespace qmr {

// Paths whose log line is remembered; also the most a tally keeps for the log.
inline constexpr size_t kMaxLoggedPaths = 1000;
// Files that serving could not open, kept until served, changed or gone.
inline constexpr size_t kMaxRefusedFiles = 1000;
// The most bytes of the example the notice quotes.
inline constexpr size_t kMaxExampleBytes = 100;
// The most bytes of a path a log line names, so that the reason after it is never cut off.
inline constexpr size_t kMaxLoggedPathBytes = 1000;

// Whether an open that failed with errno `err` means the item can't be read here: the system
// refuses this user (EACCES, EPERM) or the disk fails (EIO). An entry that vanished or changed
// kind meanwhile, or a lack of descriptors, says nothing about the item.
bool unreadableHere(int err);

// `rel` as the notice and the log show it: every byte that is not part of valid UTF-8 and
// every control character (C0, DEL, C1) becomes "?", so it stays one line of valid text. When
// that is longer than `maxBytes` (at least 3), it is cut at a character boundary and ends in
// "…", within `maxBytes`.
std::string shownName(std::string_view rel, size_t maxBytes = std::string::npos);

// What one walker met of one kind. add() costs a count, a comparison and, for the first
// kMaxLoggedPaths, a copy of the path.
struct SkipTally {
  uint64_t count = 0;
  std::string example;  // the smallest path in byte order, so the notice keeps one example
  std::vector<std::pair<std::string, int>> paths;  // for the log: path, errno (0 for a name)

  void add(std::string_view path, int err = 0);  // keeps at most kMaxRelBytes of `path`
  void merge(SkipTally&& other);
};

class SkippedItems {
 public:
  explicit SkippedItems(std::string label) : label(std::move(label)) {}

  // A scan's findings replace the last scan's: items skipped for their names, and directories
  // the walk could not read. Logs the paths not logged before.
  void scanned(SkipTally names, SkipTally unreadable);
  // Serving could not open the live file `rel`, indexed as `e`, with errno `err`: it counts as
  // unreadable until served fine, changed or gone. Ignored once kMaxRefusedFiles are kept.
  void refused(const std::string& rel, const Entry& e, int err);
  // Serving opened `rel`: forgotten as unreadable.
  void served(std::string_view rel);
  // Forgets refused files whose entry in `files` is gone, deleted, or no longer the one
  // that was refused.
  void forgetChanged(const Index& files);
  // The live entries of the index of the peer `peer` that a pull left out for their paths'
  // length or depth, replacing what that peer's last pull left out. Logs the paths not
  // logged before.
  void peerLeftOut(const std::string& peer, SkipTally tally);
  size_t refusedCount() const { return refusedFiles.size(); }

  // "" when nothing is left out. Else, for names (peers' entries left out included): "1 file
  // is not synced because of its name, e.g. “P”" or "N files are not synced because of their
  // names, e.g. “P”"; for unreadable items: "1 item is not synced because it can't be read
  // here, e.g. “P”" or "N items are not synced because they can't be read here, e.g. “P”";
  // both joined by one space, names first.
  // P is the smallest such path relative to the folder, shownName with kMaxExampleBytes.
  std::string notice() const;

 private:
  // Logs `rel` unless it was logged before ("[label] rel: not synced: why"); false when it
  // can no longer be remembered.
  bool logOnce(const std::string& rel, std::string_view why);
  static std::string whyFor(int err);  // the log's reason for a tally's errno

  const std::string label;                                 // the folder's, for log lines
  SkipTally names;                                         // the last scan's, without paths
  SkipTally unreadable;                                    // the last scan's, without paths
  std::map<std::string, Entry, std::less<>> refusedFiles;  // path -> its entry when refused
  // peer device ID -> what its last pull left out, without paths; one per device of the
  // account at most
  std::map<std::string, SkipTally, std::less<>> fromPeers;
  std::unordered_set<std::string> logged;  // at most kMaxLoggedPaths
  uint64_t lastUnnamed = 0;                // items the last summary line counted
};

}  // namespace qmr
