#include "core/link/mux_session.h"

#include <atomic>

#include "core/base/context.h"
#include "core/link/mux_core.h"

namespace qmr {
Result<std::shared_ptr<MuxSession>> MuxSession::client(std::shared_ptr<Conn> conn,
                                                       const MuxSettings& settings) {
  if (auto ok = checkMuxSettings(settings); !ok) return ok.error();
  return std::make_shared<MuxSession>(Private{}, std::move(conn), MuxRole::Client, settings);
}

Result<std::shared_ptr<MuxSession>> MuxSession::server(std::shared_ptr<Conn> conn,
                                                       const MuxSettings& settings) {
  if (auto ok = checkMuxSettings(settings); !ok) return ok.error();
  return std::make_shared<MuxSession>(Private{}, std::move(conn), MuxRole::Server, settings);
}

MuxSession::MuxSession(Private, std::shared_ptr<Conn> conn, MuxRole role,
                       const MuxSettings& settings)
    : core(std::make_shared<MuxCore>(std::move(conn), role, settings)) {
  core->start();
  reader = std::jthread([c = core] { c->readLoop(); });
  writer = std::jthread([c = core] { c->writeLoop(); });
}

MuxSession::~MuxSession() { close(); }

void MuxSession::close() {
  core->end(errClosed);
  core->conn->close();  // the reader thread would too; doing it here does not wait for it
  std::call_once(joined, [this] {
    for (auto* t : {&reader, &writer}) {
      if (!t->joinable()) continue;
      // A done() subscriber on the reader thread dropped the last reference. The thread
      // keeps the core alive and is about to finish: let it go.
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
      } else {
        t->join();
      }
    }
  });
}

Result<std::shared_ptr<MuxStream>> MuxSession::open() { return core->open(); }
Result<std::shared_ptr<MuxStream>> MuxSession::accept(Time deadline) {
  return core->accept(deadline);
}
namespace {

// Runs `wait` (a MuxCore open or accept given a stop flag) so that it ends once `ctx` is done.
template <class Wait>
Result<std::shared_ptr<MuxStream>> untilDone(MuxCore& core, Context& ctx, Wait wait) {
  std::atomic<bool> stop{false};
  // The flag is set before the waiters are woken, and they test it under the session's lock:
  // a wake-up cannot fall between their test and their wait.
  Subscription sub = ctx.onDone([&] {
    stop = true;
    core.wakeWaiters();
  });
  auto r = wait(&stop);
  sub.stop();  // waits for a running callback, which uses `stop`
  if (r) return r;
  if (r.error().is(errCanceled) || r.error().is(errTimeout)) {
    if (auto why = ctx.err()) return *why;
    if (r.error().is(errTimeout)) return errDeadlineExceeded;  // the timer has yet to run
  }
  return r;
}

}  // namespace

Result<std::shared_ptr<MuxStream>> MuxSession::open(Context& ctx) {
  return untilDone(*core, ctx, [&](const std::atomic<bool>* stop) { return core->open(stop); });
}

Result<std::shared_ptr<MuxStream>> MuxSession::accept(Context& ctx) {
  Time deadline = ctx.deadline();
  return untilDone(*core, ctx,
                   [&](const std::atomic<bool>* stop) { return core->accept(deadline, stop); });
}

Signal& MuxSession::done() { return core->done; }
bool MuxSession::waitDone(Time deadline) { return core->done.waitUntil(deadline); }
bool MuxSession::isClosed() { return core->ended(); }
Error MuxSession::err() { return core->endError(); }
Result<Duration> MuxSession::ping(Time deadline) { return core->ping(deadline); }
Result<> MuxSession::goAway() { return core->goAway(); }
size_t MuxSession::numStreams() { return core->numStreams(); }
Clock& MuxSession::clock() { return core->clock; }
std::string MuxSession::localAddr() const { return core->conn->localAddr(); }
std::string MuxSession::remoteAddr() const { return core->conn->remoteAddr(); }
void MuxSession::setNextStreamIdForTest(uint32_t id) { core->setNextStreamIdForTest(id); }
size_t MuxSession::queuedBytesForTest() { return core->queuedBytesForTest(); }
uint32_t MuxSession::readingStreamForTest() { return core->readingStreamForTest(); }
size_t MuxSession::seekersForTest() { return core->seekersForTest(); }

}  // namespace qmr
