// The writing of "peers.json" (peer_cache_writer.h).
#include "core/sync/peer_cache_writer.h"

#include <utility>

#include "core/base/make_dirs.h"
#include "core/base/path.h"
#include "core/base/state_file.h"
#include "core/sync/peer_cache.h"

namespace qmr {

PeerCacheWriter::PeerCacheWriter(const std::string& dataDir, Clock& clock)
    : dir(dataDir), file(joinPath(dataDir, kPeerCacheName)), clk(clock) {}

// The lock is held while the timer is armed, so a cameDue on the timer thread cannot clear
// saveTimer before it is stored.
void PeerCacheWriter::schedule(std::function<void()> due) {
  Lock l(saveMu);
  if (savePending) return;
  savePending = true;
  saveTimer = clk.afterFunc(clk.now() + kSaveDelay, std::move(due));
}

void PeerCacheWriter::cameDue() {
  Lock l(saveMu);
  savePending = false;
  saveTimer = Timer();
}

void PeerCacheWriter::write(uint64_t seq, const std::vector<Device>& devices,
                            const std::map<std::string, std::shared_ptr<const PeerState>>& states) {
  std::string text = encodeCache(devices, states);
  (void)makeDirs(dir, 0755);
  {
    Lock l(saveMu);
    while (writing) turn.wait(l);
    // Checked after the wait, since the write waited for may be the newer one: copy 4 that waited
    // for copy 5 returns here. Numbers start at 1, as 0 means nothing written.
    if (seq <= writtenSeq) return;  // a newer copy is on disk already
    writing = true;
  }
  const bool written = writeStateFile(file, text, 0600).has_value();
  {
    Lock l(saveMu);
    writing = false;
    // After a failure writtenSeq stays, so the same copy could still be written.
    if (written) {
      writtenSeq = seq;
      writes++;
    }
  }
  turn.notifyAll();
}

int PeerCacheWriter::writesForTest() const {
  Lock l(saveMu);
  return writes;
}

}  // namespace qmr
