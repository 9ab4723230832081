#include "core/net/relay.h"

#include "core/sync/engine.h"

namespace qmr {

Result<> dialViaRelay(const std::shared_ptr<Engine>&, const std::shared_ptr<linkInfo>&,
                      const std::string&) {
  return fail(Code::Unavailable, "relay not built yet");
}

void serveRelay(const std::shared_ptr<Engine>&, const std::shared_ptr<linkInfo>&, session s,
                const std::string&) {
  s.conn().close();
}

void acceptRelayed(const std::shared_ptr<Engine>&, const std::shared_ptr<linkInfo>&, session s,
                   const std::string&) {
  s.conn().close();
}

bufConn::bufConn(session s) : s(std::move(s)) {}
Result<size_t> bufConn::read(std::span<uint8_t> buf) { return s.r().read(buf); }
Result<> bufConn::write(std::span<const uint8_t> data) { return s.conn().write(data); }
void bufConn::close() { s.conn().close(); }
void bufConn::setReadDeadline(Time t) { s.conn().setReadDeadline(t); }
void bufConn::setWriteDeadline(Time t) { s.conn().setWriteDeadline(t); }
Clock& bufConn::clock() { return s.conn().clock(); }
std::string bufConn::localAddr() const { return s.conn().localAddr(); }
std::string bufConn::remoteAddr() const { return s.conn().remoteAddr(); }

void splice(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b) {
  a->close();
  b->close();
}

}  // namespace qmr
