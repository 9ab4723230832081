// The engine's sync jobs (declared in engine.h, "sync jobs").
#include "core/base/free_memory.h"
#include "core/base/log.h"
#include "core/link/session.h"
#include "core/sync/engine.h"
#include "core/sync/folder_state.h"
#include "core/sync/job_queue.h"
#include "core/sync/jobs.h"

namespace qmr {

void Engine::evalPeer(const std::string& deviceID) {
  if (opt.seams.evalPeer) {
    opt.seams.evalPeer(*this, deviceID);
    return;
  }
  std::vector<job> jobs;
  {
    Lock l(mu);
    if (stopped) return;
    auto it = peers.find(deviceID);
    if (it == peers.end() || !it->second.state || !links.contains(deviceID)) return;
    peerState& p = it->second;
    if (p.failUntil > clk.now()) {
      // One timer per peer: states that arrive while it backs off make no jobs; the timer's
      // evaluation picks up whatever is still out of date then.
      if (!p.retry.pending()) {
        p.retry = clk.afterFunc(p.failUntil + kRetrySlack, [w = weak_from_this(), deviceID] {
          if (auto e = w.lock()) e->evalPeer(deviceID);
        });
      }
      return;
    }
    for (const auto& fi : p.state->Folders) {
      if (!folders.contains(fi.ID)) continue;
      auto s = p.synced.find(fi.ID);
      int64_t synced = s == p.synced.end() ? 0 : s->second;
      if (fi.Gen == synced) continue;
      // A file was still being written there at this generation: its next one says it is done.
      if (auto c = p.changing.find(fi.ID); c != p.changing.end() && c->second == fi.Gen) continue;
      job j{deviceID, fi.ID, fi.Gen};
      if (auto served = servedPulls.find(jobKey(j)); served != servedPulls.end()) {
        served->second.waiting = true;
        continue;
      }
      jobs.push_back(std::move(j));
    }
  }
  for (auto& j : jobs) enqueue(std::move(j));
}

void Engine::retryChanging(const std::string& deviceID) {
  {
    Lock l(mu);
    auto it = peers.find(deviceID);
    if (it == peers.end()) return;
    it->second.changing.clear();
  }
  evalPeer(deviceID);
}

void Engine::recheckFolder(const std::string& folderID) {
  std::vector<std::string> holders;
  {
    Lock l(mu);
    if (stopped) return;
    auto fit = folders.find(folderID);
    if (fit == folders.end() || !fit->second->takeRecordedChanges()) return;
    for (auto& [deviceID, p] : peers) {
      if (!p.state || !links.contains(deviceID)) continue;
      const auto& listed = p.state->Folders;
      if (std::none_of(listed.begin(), listed.end(),
                       [&](const FolderInfo& fi) { return fi.ID == folderID; })) {
        continue;
      }
      // Forgotten rather than queued directly: a pull that fails is then retried after the
      // back-off like any other.
      p.synced.erase(folderID);
      p.changing.erase(folderID);
      holders.push_back(deviceID);
    }
  }
  for (const auto& d : holders) evalPeer(d);
}

void Engine::enqueue(job j) {
  std::string key = jobKey(j);
  if (!jobQueue.put(std::move(j))) return;
  if (!taskSet->spawn("sync worker", [w = weak_from_this(), key] { worker(w, key); })) {
    logf("sync worker not started");
    jobQueue.abandon(key);
  }
}

uint64_t Engine::workersStartedForTest() { return jobQueue.workersStartedForTest(); }

size_t Engine::workersRunningForTest() { return jobQueue.workersRunningForTest(); }

void Engine::worker(std::weak_ptr<Engine> w, std::string key) {
  for (;;) {
    auto e = w.lock();
    if (!e) return;
    auto j = e->jobQueue.next(key);
    if (!j) return;
    e->syncWith(*j);
  }
}

void Engine::syncWith(const job& j) {
  std::shared_ptr<FolderState> f;
  std::shared_ptr<linkInfo> li;
  std::string name;
  {
    Lock l(mu);
    auto fit = folders.find(j.folder);
    auto lit = links.find(j.peer);
    if (fit == folders.end() || !peers.contains(j.peer) || lit == links.end()) return;
    f = fit->second;
    li = lit->second;
    name = deviceNameLocked(j.peer);
  }

  Result<> r = opt.seams.pull ? opt.seams.pull(*f, *li, name) : pull(f, li, name);
  // The peer's index the pull decoded (as large as the folder's own) is freed by now.
  releaseFreeMemory();

  {
    Lock l(mu);
    auto pit = peers.find(j.peer);
    // A folder removed meanwhile keeps no status text; a device that left keeps no record.
    const bool registered = folders.contains(j.folder);
    // Two devices that dial each other at once end up replacing one link with the other, and
    // a pull on the replaced link fails when it is closed. That close comes after the new
    // link cleared the back-off (addLink), so counting the failure would hold every job back
    // for the whole back-off instead of running it at once over the new link.
    auto lit = links.find(j.peer);
    const bool replaced = !r && lit != links.end() && lit->second != li;
    if (replaced) {
      debugf("[{}] sync with {} ended with its link, which a new one replaced: {}", f->Label(),
             name, r.error().text());
    } else if (!r && r.error().is(errFileChanging)) {
      // Only files still being written there failed (Puller keeps another failure first).
      Duration wait = backoffFor(1);
      if (pit != peers.end()) {
        peerState& p = pit->second;
        p.changing[j.folder] = j.gen;
        wait = backoffFor(++p.changingPulls);
        p.changingRetry.stop();  // one fallback per peer, from the latest such pull
        p.changingRetry = clk.afterFunc(clk.now() + wait, [w = weak_from_this(), peer = j.peer] {
          if (auto e = w.lock()) e->retryChanging(peer);
        });
      }
      if (registered) {
        setStatusLocked(j.folder, "Problem syncing with " + name + ": " + r.error().text());
      }
      logf("[{}] sync with {} failed: {} (retry once it is quiet there, at the latest in {})",
           f->Label(), name, r.error().text(), formatBackoff(wait));
    } else if (!r) {
      Duration backoff = backoffFor(1);
      if (pit != peers.end()) {
        peerState& p = pit->second;
        p.fails++;
        backoff = backoffFor(p.fails);
        p.failUntil = clk.now() + backoff;
      }
      if (registered) {
        setStatusLocked(j.folder, "Problem syncing with " + name + ": " + r.error().text());
      }
      logf("[{}] sync with {} failed: {} (retry in {})", f->Label(), name, r.error().text(),
           formatBackoff(backoff));
    } else {
      if (pit != peers.end()) {
        pit->second.fails = 0;
        pit->second.synced[j.folder] = j.gen;
        pit->second.changing.erase(j.folder);
        pit->second.changingPulls = 0;
      }
      if (registered) status.erase(j.folder);
    }
  }
  if (!r) evalPeer(j.peer);
  update();
}

}  // namespace qmr
