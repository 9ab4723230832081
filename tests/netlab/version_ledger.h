// version_ledger.h: every version of a file the random sync test wrote on any device, and every
// version a user's own action destroyed, so that the end of a run can tell a lost version from
// one the user threw away.
//
// The rule it keeps: a version must still be somewhere (in some device's folder or recovered
// files) unless the test itself, acting as the user of some device, overwrote, appended to or
// deleted it there. Before each such action the test reads what it is about to destroy and
// calls discarded() with it: a version that never left its device and was overwritten there is
// no loss, while one that lost a sync's decision was never seen by such a read and must be in a
// trash. One thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qmr::netlab {

struct WrittenVersion {
  std::string digest;  // contentDigest of its bytes
  int64_t size = 0;
  std::string device;  // who wrote it
  std::string rel;     // where
  double at = 0;       // seconds into the run
};

class VersionLedger {
 public:
  // The test wrote a whole version.
  void wrote(WrittenVersion v);
  // The test (the user of some device) is about to destroy this version where it lies.
  void discarded(const std::string& digest);
  // The versions written, never discarded, and in none of `kept` (the digests of every file in
  // every folder and trash).
  std::vector<WrittenVersion> lost(const std::set<std::string>& kept) const;
  size_t writtenCount() const { return written.size(); }
  size_t discardedCount() const { return thrown.size(); }

 private:
  std::vector<WrittenVersion> written;
  std::set<std::string> thrown;
};

}  // namespace qmr::netlab
