#include "core/net/punch_entry.h"

namespace qmr {

bool punchInbox::deliver(const sigMsg& m) {
  Lock l(mu);
  if (closed) return false;
  bool* slot = m.T == "go" ? &go : m.T == "bday" ? &bday : nullptr;
  if (m.T == "answer") {
    if (answer) return false;
    answer = m;
  } else if (slot) {
    if (*slot) return false;
    *slot = true;
  } else {
    return false;
  }
  cv.notifyAll();
  return true;
}

void punchInbox::close() {
  Lock l(mu);
  closed = true;
  cv.notifyAll();
}

template <class Take>
punchInbox::Wait punchInbox::waitFor(const std::shared_ptr<Context>& ctx, Time deadline,
                                     Take take) {
  // Context::done takes the context's own leaf lock, which may not be taken under ours: the
  // callback records it instead.
  bool cancelled = false;
  auto sub = ctx->onDone([&] {
    Lock l(mu);
    cancelled = true;
    cv.notifyAll();
  });
  Lock l(mu);
  for (;;) {
    if (take()) return Wait::Got;
    if (closed || cancelled) return Wait::Ended;
    if (!clock.waitUntil(cv, l, deadline)) {
      return take() ? Wait::Got : Wait::TimedOut;
    }
  }
}

punchInbox::Wait punchInbox::waitAnswer(const std::shared_ptr<Context>& ctx, Time deadline,
                                        sigMsg& out) {
  return waitFor(ctx, deadline, [&]() QMR_REQUIRES(mu) {
    if (!answer) return false;
    out = std::move(*answer);
    answer.reset();
    return true;
  });
}

punchInbox::Wait punchInbox::waitGo(const std::shared_ptr<Context>& ctx, Time deadline) {
  return waitFor(ctx, deadline, [&]() QMR_REQUIRES(mu) { return std::exchange(go, false); });
}

punchInbox::Wait punchInbox::waitBday(const std::shared_ptr<Context>& ctx, Time deadline) {
  return waitFor(ctx, deadline, [&]() QMR_REQUIRES(mu) { return std::exchange(bday, false); });
}

}  // namespace qmr
