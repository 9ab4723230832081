// jobs.h: when this device pulls a folder from a peer, and the running of those pulls. A pull
// is due when a linked peer announces, for a folder both devices sync, a generation other than
// the last one synced from it, and waits while that peer is pulling the same folder from this
// device (Engine::evalPeer says how it is picked up again). Jobs are kept per peer and folder
// (the newest replaces one still waiting), run by one worker per pair, and a failed pull puts
// the whole peer into a back-off of 10 s doubling up to 160 s, with one retry timer per peer.
//
// The work is done by Engine members (engine.h, "sync jobs", implemented in engine_jobs.cpp):
// evalPeer makes the due jobs of one peer or arms its retry timer, enqueue queues a job
// (JobQueue, job_queue.h) and starts its worker, syncWith runs one job. Workers are engine
// tasks and retry timers run on the engine's clock; both hold the engine weakly, strongly only
// for one step. JobQueue.jobMu guards the queue, a leaf never taken with Engine.mu held.
//
// This header holds the job record and the back-off rule. Pure; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/base/clock.h"

namespace qmr {

// One pull to do.
struct job {
  std::string peer;    // device ID
  std::string folder;  // folder ID
  int64_t gen = 0;     // ns since 1970: the generation the peer announced when the job was made

  friend bool operator==(const job&, const job&) = default;
};

// The key of a job's queue slot and worker: peer "|" folder.
std::string jobKey(const job& j);

// How far past the end of a back-off the retry timer fires.
inline constexpr auto kRetrySlack = std::chrono::milliseconds(50);

// A pull whose only failures were files still being written on the peer (errFileChanging)
// is no failure of the peer: it backs nothing off. Its generation waits for the peer's next
// announcement, which comes once the peer's scan records the quiet file (seconds after the
// last write), and at the latest for the fallback, which grows like the back-off with each
// such pull in a row, in case no announcement comes.

// The back-off after `fails` consecutive failures (at least 1): 5 s shifted left by
// min(fails, 5), so 10 s, 20 s, 40 s, 80 s, then 160 s for ever.
Duration backoffFor(int fails);
// A duration as minutes and seconds for the log: "10s", "1m20s", "2m40s", "2m0s"; the minute
// part is left out when zero. Whole seconds (the rest is dropped).
std::string formatBackoff(Duration d);

}  // namespace qmr
