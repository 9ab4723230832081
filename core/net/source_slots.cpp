/*
 * Limits how many slots are held at once, in total and per source, and limits how often refusals
 * are logged. take() counts a slot and hands out a Slot that gives it back when reset, overwritten
 * or destroyed. The counts live in a State shared by the owner and its Slots, so a Slot may
 * outlive the SourceSlots. One mutex guards them.
 */
#include "core/net/source_slots.h"

#include <fmt/format.h>

#include "core/link/path.h"

namespace qmr {

std::string sourceOf(std::string_view addr) {
  auto ip = addrIP(addr);
  if (!ip) ip = IP::parse(addr);
  if (!ip) return std::string(addr);
  IP a = ip->unmapped();
  const auto& b = a.bytes;
  if (a.v4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  // Joins byte pairs into the first four groups and drops the rest, so 2001:db8:1:2:3:4:5:6 gives
  // "2001:db8:1:2::/64" and hosts of one /64 share a limit.
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", (b[0] << 8) | b[1], (b[2] << 8) | b[3],
                     (b[4] << 8) | b[5], (b[6] << 8) | b[7]);
}

struct SourceSlots::Slot::State {
  State(Clock& clock, int total, int perSource)
      : clock(clock), total(total), perSource(perSource) {}
  Clock& clock;  // the owner's, which outlives every use through take()
  const int total;
  const int perSource;
  Mutex mu{"leaf"};
  int held QMR_GUARDED_BY(mu) = 0;
  std::map<std::string, int> bySource QMR_GUARDED_BY(mu);     // only sources holding slots
  std::map<std::string, Time> lastLogged QMR_GUARDED_BY(mu);  // at most kRefusalLogSources

  void give(const std::string& source) {
    Lock l(mu);
    held--;
    auto it = bySource.find(source);
    // Dropping a source at zero keeps the map no larger than the number of held slots.
    if (it != bySource.end() && --it->second <= 0) bySource.erase(it);
  }

  bool logNow(const std::string& source) QMR_REQUIRES(mu) {
    Time now = clock.now();
    auto it = lastLogged.find(source);
    if (it != lastLogged.end()) {
      // A suppressed refusal leaves the time alone, so the interval runs from the last logged one
      // and steady refusals still get a line per interval.
      if (now - it->second < kRefusalLogEvery) return false;
      it->second = now;
      return true;
    }
    // When the table is full, expired entries go first; if none has expired, a new source is
    // refused silently.
    if (lastLogged.size() >= kRefusalLogSources) {
      std::erase_if(lastLogged, [&](const auto& e) { return now - e.second >= kRefusalLogEvery; });
      if (lastLogged.size() >= kRefusalLogSources) return false;
    }
    lastLogged.emplace(source, now);
    return true;
  }
};

SourceSlots::Slot& SourceSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    reset();
    state = std::move(o.state);
    source = std::move(o.source);
  }
  return *this;
}

SourceSlots::Slot::~Slot() { reset(); }

void SourceSlots::Slot::reset() {
  // Moving the pointer out first makes a second reset do nothing, and the local copy keeps State
  // alive until give() has released its mutex.
  if (auto s = std::move(state)) s->give(source);
  state = nullptr;
}

SourceSlots::SourceSlots(Clock& clock, int total, int perSource)
    : state(std::make_shared<Slot::State>(clock, total, perSource)) {}

SourceSlots::Taken SourceSlots::take(const std::string& source) {
  Taken t;
  Lock l(state->mu);
  // The total is checked first, so a source at its own limit gets Full, not SourceFull, when both
  // are reached.
  if (state->held >= state->total) {
    t.why = Refused::Full;
  } else if (auto it = state->bySource.find(source);
             it != state->bySource.end() && it->second >= state->perSource) {
    t.why = Refused::SourceFull;
  }
  if (t.why != Refused::No) {
    t.log = state->logNow(source);
    return t;
  }
  state->held++;
  state->bySource[source]++;
  // t.slot is still empty here, so the assignment's reset() doesn't call give(), which would lock
  // mu again while it is held.
  t.slot = Slot(state, source);
  return t;
}

int SourceSlots::held() const {
  Lock l(state->mu);
  return state->held;
}

int SourceSlots::heldBy(const std::string& source) const {
  Lock l(state->mu);
  auto it = state->bySource.find(source);
  return it == state->bySource.end() ? 0 : it->second;
}

}  // namespace qmr
