/*
 * Admits connections under two caps by keeping a table of entries and a count per source in step.
 * Both grow in admit and shrink in release, which evict also goes through, so a later release of
 * an evicted id finds nothing and cannot count down twice.
 */
#include "services/conn_gate.h"

#include <utility>

namespace qmr::svc {

size_t ConnGate::openFrom(const std::string& source) const {
  auto it = perSource.find(source);
  return it == perSource.end() ? 0 : it->second;
}

std::optional<ConnGate::Id> ConnGate::victim(const std::string* source) const {
  std::optional<Id> unready;
  // Ids ascend, so the first Idle match is final, while an Unready one must wait for the full
  // scan: with 3 Unready, 5 Busy and 7 Idle the result is 7, and without 7 it is 3.
  for (const auto& [id, e] : entries) {
    if (source && e.source != *source) continue;
    if (e.stage == Stage::Idle) return id;
    if (e.stage == Stage::Unready && !unready) unready = id;
  }
  return unready;
}

void ConnGate::evict(Id id) {
  auto it = entries.find(id);
  if (it == entries.end()) return;
  // Moved out first because release destroys the entry that holds it.
  auto close = std::move(it->second.close);
  release(id);
  // After the entry is gone: a close that ends the connection at once releases an unknown id.
  if (close) close();
}

ConnGate::Verdict ConnGate::admit(const std::string& source) {
  Verdict v;
  // Checked before the total, since an eviction here lowers both: a source at 64 with 1000 open
  // leaves 999, so no other source loses a connection.
  if (openFrom(source) >= limits.perSource) {
    v.sourceFull = true;
    auto id = victim(&source);
    if (!id) return v;
    evict(*id);
  }
  if (entries.size() >= limits.total) {
    v.totalFull = true;
    auto id = victim(nullptr);
    if (!id) return v;
    evict(*id);
  }
  Id id = nextId++;
  entries.emplace(id, Entry{source, Stage::Idle, nullptr});
  ++perSource[source];
  v.id = id;
  return v;
}

void ConnGate::attach(Id id, std::function<void()> close) {
  if (auto it = entries.find(id); it != entries.end()) it->second.close = std::move(close);
}

void ConnGate::setStage(Id id, Stage stage) {
  if (auto it = entries.find(id); it != entries.end()) it->second.stage = stage;
}

void ConnGate::release(Id id) {
  auto it = entries.find(id);
  if (it == entries.end()) return;
  auto count = perSource.find(it->second.source);
  // Must precede the erase below, which frees the source string used as the key.
  if (count != perSource.end() && --count->second == 0) perSource.erase(count);
  entries.erase(it);
}

bool ConnGate::evictIdle() {
  auto id = victim(nullptr);
  if (!id) return false;
  evict(*id);
  return true;
}

}  // namespace qmr::svc
