#include "core/link/mux_session.h"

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

}  // namespace qmr
