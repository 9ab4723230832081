/*
 * Matches versions by digest alone, so one discarded() call excuses every write with that digest,
 * and lost() lists the unexcused ones in writing order.
 */
#include "tests/netlab/version_ledger.h"

namespace qmr::netlab {

void VersionLedger::wrote(WrittenVersion v) { written.push_back(std::move(v)); }

void VersionLedger::discarded(const std::string& digest) { thrown.insert(digest); }

std::vector<WrittenVersion> VersionLedger::lost(const std::set<std::string>& kept) const {
  std::vector<WrittenVersion> out;
  for (const auto& v : written) {
    if (!thrown.contains(v.digest) && !kept.contains(v.digest)) out.push_back(v);
  }
  return out;
}

}  // namespace qmr::netlab
