// peer_cache_writer.h: the writing of "peers.json" (its text: peer_cache.h), at once or after
// a short delay. The engine takes the copy to write under Engine.mu and numbers it; the
// writer puts it on disk unless a newer copy is there already, and keeps the one timer of a
// delayed write (Engine::scheduleSave, Engine::saveCacheNow).
//
// Owned by the Engine. Any thread. Locks: PeerCacheWriter.saveMu, a leaf: it guards the timer
// and the writes' turn and count, and is held only briefly, never across the file's writing;
// nothing is taken while it is held except the clock's own timer queue (below every lock).
// The engine calls in with no engine lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/mutex.h"
#include "core/link/msg.h"
#include "core/sync/devices.h"

namespace qmr {

inline constexpr auto kSaveDelay = std::chrono::seconds(2);  // a burst of changes, one write

class PeerCacheWriter {
 public:
  // The file lives in `dataDir`; `clock` times the delayed write and must outlive the writer
  // and its timer.
  PeerCacheWriter(const std::string& dataDir, Clock& clock);

  // The file's path in the data directory.
  const std::string& path() const { return file; }

  // Arms the delayed write: `due` runs on the clock's timer thread kSaveDelay from now, unless
  // a delayed write is armed and has not come due yet (which then covers the newer data too:
  // nothing happens). `due` must not wait on the disk, and must call cameDue.
  void schedule(std::function<void()> due);
  // The armed delayed write came due: the next schedule arms a new one.
  void cameDue();

  // Writes copy number `seq` (the engine numbers its copies in the order it takes them) into
  // the file: the data directory is made if missing, a failure leaves the old file. Writes
  // are serialised (the one ".tmp" is shared), and a copy is not written once a copy of a
  // higher or equal number is on disk. Blocks for the disk.
  void write(uint64_t seq, const std::vector<Device>& devices,
             const std::map<std::string, std::shared_ptr<const PeerState>>& states);

  // Number of completed writes.
  int writesForTest() const;

 private:
  const std::string dir;
  const std::string file;
  Clock& clk;  // the engine's; outlives the engine and every task it started

  mutable Mutex saveMu{"PeerCacheWriter.saveMu"};
  CondVar turn;  // a write ended
  Timer saveTimer QMR_GUARDED_BY(saveMu);
  bool savePending QMR_GUARDED_BY(saveMu) = false;
  bool writing QMR_GUARDED_BY(saveMu) = false;     // a write is under way
  uint64_t writtenSeq QMR_GUARDED_BY(saveMu) = 0;  // the newest copy written
  int writes QMR_GUARDED_BY(saveMu) = 0;
};

}  // namespace qmr
