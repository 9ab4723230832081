// job_queue.h: the queue of sync jobs waiting for their worker (jobs.h holds the job record).
// One slot per job key (jobKey: peer and folder) holds the newest job not yet started, and
// at most one worker runs per key. The queue only keeps that bookkeeping: the engine starts
// the workers as its own tasks and runs the jobs (Engine::enqueue, Engine::syncWith).
//
// Owned by the Engine. Any thread. Locks: JobQueue.jobMu, a leaf: it guards only the maps
// below and nothing is taken while it is held. The engine calls in with no engine lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/base/mutex.h"
#include "core/sync/jobs.h"

namespace qmr {

class JobQueue {
 public:
  // Stores `j` under its key, replacing a job still waiting there (the newest wins). True
  // when no worker runs for the key: the key now counts as having one, which the caller must
  // start (or give up with abandon). Never blocks.
  bool put(job j);
  // The worker of `key` could not be started: its slot and its worker mark are dropped.
  void abandon(const std::string& key);
  // The next job of `key` for its worker, taken out of the slot. None when the slot is
  // empty: the key then has no worker any more, and the caller (its worker) must end.
  std::optional<job> next(const std::string& key);

  // Workers put has asked for so far, and the keys a worker runs for now.
  uint64_t workersStartedForTest() const;
  size_t workersRunningForTest() const;

 private:
  mutable Mutex jobMu{"JobQueue.jobMu"};
  // job key -> the newest job not yet started
  std::map<std::string, job> pending QMR_GUARDED_BY(jobMu);
  // job key -> a worker runs for the key (absent: none)
  std::map<std::string, bool> running QMR_GUARDED_BY(jobMu);
  uint64_t workersStarted QMR_GUARDED_BY(jobMu) = 0;
};

}  // namespace qmr
