// read_order.h: keeps snapshots that are read on different threads from being shown out of
// order. The pump reads "snapshot" on its own thread and hands the result to the model's thread
// with a queued call, while refresh() reads and shows one at once; a read that began earlier can
// therefore arrive after a later one, and showing it would put an older state back (after a
// sign-out, the main view for a moment). Every read takes a ticket just before it calls the core;
// the model shows a snapshot only when its ticket is newer than that of the last one shown.
//
// Owned by AppModel. begin() may be called on any thread (the pump's, run()'s completion on the
// model's, refresh() on the model's); admit() only on the model's thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace qmr::app {

class ReadOrder {
 public:
  using Ticket = uint64_t;

  // A ticket for a read about to start; each is greater than every one handed out before.
  // Lock-free; any thread.
  Ticket begin();

  // True when `t` is newer than every ticket admitted before, and then remembers it; false for a
  // read that began before the last one admitted (its snapshot may be older than the one shown).
  // The model's thread only.
  bool admit(Ticket t);

 private:
  std::atomic<Ticket> next{1};
  Ticket lastAdmitted = 0;  // admit() only
};

}  // namespace qmr::app
