// The sync jobs waiting for their worker (job_queue.h).
#include "core/sync/job_queue.h"

#include <utility>

namespace qmr {

bool JobQueue::put(job j) {
  std::string key = jobKey(j);
  Lock l(jobMu);
  pending.insert_or_assign(key, std::move(j));
  // A new key starts out false here, so its first put returns true; another put before the worker
  // ends only swaps the waiting job.
  bool& runs = running[key];
  if (runs) return false;
  runs = true;
  workersStarted++;
  return true;
}

void JobQueue::abandon(const std::string& key) {
  Lock l(jobMu);
  running.erase(key);
  pending.erase(key);
}

std::optional<job> JobQueue::next(const std::string& key) {
  Lock l(jobMu);
  auto it = pending.find(key);
  if (it == pending.end()) {
    // Unmarked under the same lock that found the slot empty, so a put coming right after asks for
    // a new worker and its job is not stranded.
    running.erase(key);
    return std::nullopt;
  }
  job j = std::move(it->second);
  pending.erase(it);
  return j;
}

uint64_t JobQueue::workersStartedForTest() const {
  Lock l(jobMu);
  return workersStarted;
}

size_t JobQueue::workersRunningForTest() const {
  Lock l(jobMu);
  return running.size();
}

}  // namespace qmr
