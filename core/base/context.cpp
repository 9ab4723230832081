/*
 * Carries the done state down a tree of contexts. makeChild registers a child with its parent and
 * arms its deadline timer; cancel(), that timer and a finishing parent all end in finish(), where
 * the first caller sets the reason. finish() takes what it needs under the context's own lock,
 * then releases it to stop the timer, leave the parent, finish the children and run the callbacks.
 */
#include "core/base/context.h"

#include <algorithm>
#include <vector>

namespace qmr {

const Error errCanceled = sentinel(Code::Cancelled, "context canceled");
const Error errDeadlineExceeded = sentinel(Code::Timeout, "context deadline exceeded");

// Stops the registration held so far, which may wait for its callback. Without the self check,
// assigning an object to itself would unregister it.
Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    stop();
    ctx = std::move(o.ctx);
    id = o.id;
  }
  return *this;
}

bool Subscription::stop() {
  auto c = std::move(ctx);
  if (!c) return false;
  return c->unsubscribe(id);
}

Context::Context(Private, Clock& clock, Time deadline, std::shared_ptr<Context> parent)
    : clk(clock), deadlineAt(deadline), parent(std::move(parent)) {}

Context::~Context() {
  // No Subscription and no undone child can exist any more (each holds a reference), so only
  // the deadline timer and the registration with the parent are left.
  std::shared_ptr<Context> up;
  Timer t;
  {
    Lock l(mu);
    up = std::move(parent);
    t = timer;
  }
  t.stop();
  if (up) up->removeChild(idInParent);
}

std::shared_ptr<Context> Context::root(Clock& clock) {
  return std::make_shared<Context>(Private(), clock, kNoDeadline, nullptr);
}

std::shared_ptr<Context> Context::withCancel(const std::shared_ptr<Context>& parent) {
  return makeChild(parent, kNoDeadline);
}

std::shared_ptr<Context> Context::withDeadline(const std::shared_ptr<Context>& parent,
                                               Time deadline) {
  return makeChild(parent, deadline);
}

std::shared_ptr<Context> Context::withTimeout(const std::shared_ptr<Context>& parent,
                                              Duration timeout) {
  return makeChild(parent, parent->clk.now() + timeout);
}

std::shared_ptr<Context> Context::makeChild(const std::shared_ptr<Context>& parent, Time deadline) {
  // kNoDeadline is the largest Time, so a child without a deadline takes its parent's. A child
  // asking for 20 s under a parent at 10 s gets 10 s.
  Time effective = std::min(deadline, parent->deadlineAt);
  auto child = std::make_shared<Context>(Private(), parent->clk, effective, parent);
  std::optional<Error> parentWhy;
  {
    // Checking and registering under one lock leaves no gap: either the parent's reason is seen
    // here, or the parent's finish() finds the child in its map.
    Lock l(parent->mu);
    parentWhy = parent->why;
    if (!parentWhy) {
      child->idInParent = parent->nextId++;
      parent->children.emplace(child->idInParent, child);
    }
  }
  if (parentWhy) {
    child->finish(*parentWhy, true);
    return child;
  }
  if (effective != kNoDeadline) {
    if (child->clk.now() >= effective) {
      child->finish(errDeadlineExceeded, false);
    } else {
      // Weak, so that a pending timer does not keep a dropped child alive.
      std::weak_ptr<Context> weak = child;
      Timer t = child->clk.afterFunc(effective, [weak] {
        if (auto c = weak.lock()) c->finish(errDeadlineExceeded, false);
      });
      bool already;
      {
        Lock l(child->mu);
        child->timer = t;
        already = child->why.has_value();  // the parent ended it meanwhile
      }
      // finish() copied the timer field before this one was stored, so stopping it falls to this
      // thread.
      if (already) t.stop();
    }
  }
  return child;
}

void Context::cancel() { finish(errCanceled, false); }

bool Context::done() const {
  Lock l(mu);
  return why.has_value();
}

std::optional<Error> Context::err() const {
  Lock l(mu);
  return why;
}

size_t Context::childCountForTest() const {
  Lock l(mu);
  return children.size();
}

void Context::finish(const Error& reason, bool fromParent) {
  std::shared_ptr<Context> up;
  std::map<uint64_t, std::weak_ptr<Context>> kids;
  Timer t;
  {
    Lock l(mu);
    // The first reason stays: a cancel after the deadline changes nothing and runs no callback
    // twice.
    if (why) return;
    why = reason;
    up = std::move(parent);
    kids.swap(children);
    t = timer;
  }
  cv.notifyAll();
  t.stop();
  // A finishing parent has already emptied its map, so there is nothing to remove.
  if (up && !fromParent) up->removeChild(idInParent);

  for (auto& [id, weak] : kids) {
    if (auto kid = weak.lock()) kid->finish(reason, true);
  }

  // Callbacks one at a time, so that a Subscription being destroyed can tell whether its
  // callback is running and wait for exactly that one.
  for (;;) {
    std::function<void()> fn;
    {
      Lock l(mu);
      if (callbacks.empty()) break;
      auto it = callbacks.begin();
      // Set in the same locked step as the erase, so unsubscribe() finds the callback either in
      // the map or as the running one. Ids start at 1, so 0 matches no subscription.
      running = it->first;
      runner = std::this_thread::get_id();
      fn = std::move(it->second);
      callbacks.erase(it);
    }
    fn();
    fn = nullptr;  // its captures die with no lock held
    {
      Lock l(mu);
      running = 0;
    }
    cv.notifyAll();
  }
  // `up`, possibly the parent's last reference, goes here, with no lock held.
}

void Context::removeChild(uint64_t childId) {
  Lock l(mu);
  children.erase(childId);
}

Subscription Context::onDone(std::function<void()> fn) {
  {
    // finish() sets the reason before it drains the callbacks, so one added while the reason is
    // unset is sure to be picked up.
    Lock l(mu);
    if (!why) {
      uint64_t id = nextId++;
      callbacks.emplace(id, std::move(fn));
      return Subscription(shared_from_this(), id);
    }
  }
  fn();
  return Subscription();
}

bool Context::unsubscribe(uint64_t subId) {
  std::function<void()> dropped;  // destroyed after the lock is released
  Lock l(mu);
  auto it = callbacks.find(subId);
  if (it != callbacks.end()) {
    dropped = std::move(it->second);
    callbacks.erase(it);
    return true;
  }
  while (running == subId && runner != std::this_thread::get_id()) cv.wait(l);
  // Reached when the callback has already run, or at once from inside it, where waiting would
  // never end.
  return false;
}

bool Context::waitUntil(Time until) {
  Lock l(mu);
  while (!why) {
    // The reason is read again after a timeout, so a context that ended at that moment still
    // counts as done.
    if (!clk.waitUntil(cv, l, until)) return why.has_value();
  }
  return true;
}

}  // namespace qmr
