// wait_slots.h: a fixed number of places for work that runs at once (a punch session's TCP
// dials, and all of a transport's), taken before the work starts and given back when it ends;
// whoever finds them all taken waits, until a place frees or its context ends.
//
// Owned by the session or transport whose work it bounds; a Slot keeps the counts alive, so it
// may outlive its owner. Any thread. One leaf lock; the wait is on the given Clock.
#pragma once

#include <memory>
#include <optional>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/mutex.h"

namespace qmr {

class WaitSlots {
 public:
  // `clock` outlives every wait; at most `n` places are held at once.
  WaitSlots(Clock& clock, int n);

  // A held place; destroying it (or reset) gives it back and wakes one waiter. Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();
    void reset();
    explicit operator bool() const { return state != nullptr; }

   private:
    friend class WaitSlots;
    struct State;
    explicit Slot(std::shared_ptr<State> s) : state(std::move(s)) {}
    std::shared_ptr<State> state;
  };

  // Takes a place, waiting while all are held; none once `ctx` is done (at once when it is
  // already). Blocks.
  std::optional<Slot> take(Context& ctx);
  int held() const;

 private:
  std::shared_ptr<Slot::State> state;
};

}  // namespace qmr
