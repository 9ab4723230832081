// conn_gate.h: how many connections qmr-service holds open, in total and per source network
// (sourceKey), and which one goes when a newcomer would pass a cap. Idle connections go first
// (an HTTP connection waiting for its request or its TLS handshake, oldest first), then
// WebSocket sessions that have not signed in yet (oldest first). Busy ones (a request being
// answered, a signed-in device's session) are never closed for a newcomer: it is refused
// instead. So a sender that opens connections and says nothing only ever pushes out its own
// or other idle ones, and a real request still gets in.
// Owned by the server. Not thread-safe: loop thread only. Each connection keeps its Ticket for
// as long as it lives; the gate calls a connection's close function (set with attach) when it
// evicts it, synchronously from admit() or evictIdle(). That function must close the socket
// and nothing more; the connection's own handlers end it later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qmr::svc {

class ConnGate {
 public:
  enum class Stage { Idle, Unready, Busy };

  struct Limits {
    size_t total = 1000;
    size_t perSource = 64;
  };

  using Id = uint64_t;

  // What admit() did, for the log line.
  struct Verdict {
    std::optional<Id> id;     // absent: refused, the caller closes the new socket
    bool sourceFull = false;  // the source was at its cap (one of its own went, or refused)
    bool totalFull = false;   // the service was at its cap (the idlest went, or refused)
  };

  explicit ConnGate(Limits limits) : limits(limits) {}

  // Makes room for a new connection from `source` (a sourceKey) and registers it as Idle.
  Verdict admit(const std::string& source);
  // The function that closes connection `id`'s socket. Unknown ids are ignored.
  void attach(Id id, std::function<void()> close);
  void setStage(Id id, Stage stage);
  // The connection is gone. Unknown ids (already evicted) are ignored.
  void release(Id id);
  // Closes the oldest idle connection, else the oldest unready one: gives back a descriptor
  // when accepting failed for lack of them. False when every connection is busy.
  bool evictIdle();

  size_t open() const { return entries.size(); }
  size_t openFrom(const std::string& source) const;
  const Limits& limitsInUse() const { return limits; }

 private:
  struct Entry {
    std::string source;
    Stage stage = Stage::Idle;
    std::function<void()> close;
  };

  // The oldest connection of the least busy stage (of `source` when given), if any.
  std::optional<Id> victim(const std::string* source) const;
  void evict(Id id);

  Limits limits;
  Id nextId = 1;
  std::map<Id, Entry> entries;  // id → connection; ids grow, so the map runs oldest first
  std::unordered_map<std::string, size_t> perSource;  // source → its entries; no zero counts
};

// A connection's place at the gate: released when it goes. Move-only.
class GateTicket {
 public:
  GateTicket() = default;
  GateTicket(ConnGate& gate, ConnGate::Id id) : gate(&gate), id(id) {}
  GateTicket(GateTicket&& o) noexcept : gate(std::exchange(o.gate, nullptr)), id(o.id) {}
  GateTicket& operator=(GateTicket&& o) noexcept {
    if (this != &o) {
      reset();
      gate = std::exchange(o.gate, nullptr);
      id = o.id;
    }
    return *this;
  }
  GateTicket(const GateTicket&) = delete;
  GateTicket& operator=(const GateTicket&) = delete;
  ~GateTicket() { reset(); }

  void attach(std::function<void()> close) {
    if (gate) gate->attach(id, std::move(close));
  }
  void setStage(ConnGate::Stage stage) {
    if (gate) gate->setStage(id, stage);
  }

 private:
  void reset() {
    if (gate) std::exchange(gate, nullptr)->release(id);
  }

  ConnGate* gate = nullptr;  // the server's, which outlives every connection
  ConnGate::Id id = 0;
};

}  // namespace qmr::svc
