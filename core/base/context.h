// context.h: a cancellable scope with an optional deadline, like Go's context: the engine's stop
// signal, a dial's time limit, a task that must end when its parent ends.
//
// Contexts form a tree. Cancelling a context, or its deadline passing, makes it and every
// descendant done; a child's done never reaches its parent. A context is shared-owned: its
// owner (the one who may cancel it) and the tasks that watch it hold it. A child holds its
// parent only while the child is not done, and the parent knows its children only weakly, so
// a dropped child leaves the parent at once and a done child no longer keeps it alive: any
// number of short-lived children under one long-lived parent cost nothing after they go.
//
// Thread-safe: any thread may cancel, query, subscribe or wait. Each context has one private
// leaf lock; it is never held while another context's lock is taken or while callbacks run.
// onDone callbacks run once, with no lock held, on the thread that made the context done:
// the canceller, the clock's timer thread for a deadline (inside FakeClock::advance in tests),
// or the subscriber itself when the context is already done. They must be short and must not
// block: close a Conn, notify, post work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/mutex.h"

namespace qmr {

// The errors of a done context. Both are matchable through any chain that wraps them.
extern const Error errCanceled;          // "context canceled" (Code::Cancelled)
extern const Error errDeadlineExceeded;  // "context deadline exceeded" (Code::Timeout)

class Context;

// Registration of an onDone callback. Destroying it (or stop()) unregisters the callback; if the
// callback is running on another thread at that moment, the destructor waits for it to
// finish, so the callback may use whatever outlives its Subscription. (From inside the
// callback itself it does not wait.) Move-only; a default one is inert.
class Subscription {
 public:
  Subscription() = default;
  ~Subscription() { stop(); }
  Subscription(Subscription&& o) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // True when this call kept the callback from running.
  bool stop();

 private:
  friend class Context;
  Subscription(std::shared_ptr<Context> ctx, uint64_t id) : ctx(std::move(ctx)), id(id) {}
  std::shared_ptr<Context> ctx;  // keeps the context (and its deadline) alive while subscribed
  uint64_t id = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context without parent and without deadline: done only when cancelled.
  static std::shared_ptr<Context> root(Clock& clock = realClock());
  // A child, done when cancelled or when `parent` is done. Same clock as the parent.
  static std::shared_ptr<Context> withCancel(const std::shared_ptr<Context>& parent);
  // A child that is also done (errDeadlineExceeded) when the clock reaches `deadline` or the
  // parent's deadline, whichever is earlier. A deadline already past makes it done at once.
  static std::shared_ptr<Context> withDeadline(const std::shared_ptr<Context>& parent,
                                               Time deadline);
  static std::shared_ptr<Context> withTimeout(const std::shared_ptr<Context>& parent,
                                              Duration timeout);

  // Makes this context and its descendants done with errCanceled; their callbacks run before
  // it returns (unless another thread is already running them). Idempotent; never blocks
  // otherwise.
  void cancel();

  bool done() const;
  // Why it is done (errCanceled or errDeadlineExceeded, or the parent's reason), or nothing
  // while it is not.
  std::optional<Error> err() const;
  // The effective deadline (the earlier of its own and its ancestors'), or kNoDeadline.
  Time deadline() const { return deadlineAt; }
  Clock& clock() const { return clk; }

  // Runs `fn` once when this context is done; at once, on the calling thread, if it already is
  // (the returned Subscription is then inert). Keep the Subscription for as long as `fn` may
  // run.
  [[nodiscard]] Subscription onDone(std::function<void()> fn);

  // Blocks until done (true) or the clock reaches `until` (false).
  bool waitUntil(Time until);
  void wait() { (void)waitUntil(kNoDeadline); }

  // Number of registered, not yet done children.
  size_t childCountForTest() const;

  struct Private {
    explicit Private() = default;
  };
  Context(Private, Clock& clock, Time deadline, std::shared_ptr<Context> parent);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  friend class Subscription;
  static std::shared_ptr<Context> makeChild(const std::shared_ptr<Context>& parent, Time deadline);
  // Makes it done with `why`; `fromParent` when the parent is already forgetting its children.
  void finish(const Error& why, bool fromParent);
  void removeChild(uint64_t childId);
  bool unsubscribe(uint64_t subId);

  Clock& clk;
  const Time deadlineAt;
  uint64_t idInParent = 0;  // set before the child is shared

  mutable Mutex mu{"leaf"};
  CondVar cv;  // done, or a callback finished
  std::optional<Error> why QMR_GUARDED_BY(mu);
  std::shared_ptr<Context> parent QMR_GUARDED_BY(mu);  // null once done
  std::map<uint64_t, std::weak_ptr<Context>> children QMR_GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks QMR_GUARDED_BY(mu);
  uint64_t nextId QMR_GUARDED_BY(mu) = 1;
  uint64_t running QMR_GUARDED_BY(mu) = 0;    // id of the callback being run, 0 when none
  std::thread::id runner QMR_GUARDED_BY(mu);  // the thread running it
  Timer timer QMR_GUARDED_BY(mu);             // the deadline
};

}  // namespace qmr
