#include "core/net/qstream.h"

namespace qmr {

qstream::qstream(std::shared_ptr<QuicConnState> c, std::shared_ptr<QuicStreamState> s)
    : c(std::move(c)), s(std::move(s)) {}
qstream::~qstream() = default;
Result<size_t> qstream::read(std::span<uint8_t>) { return errClosed; }
Result<> qstream::write(std::span<const uint8_t>) { return errClosed; }
void qstream::close() {}
void qstream::setReadDeadline(Time) {}
void qstream::setWriteDeadline(Time) {}
Clock& qstream::clock() { return realClock(); }
std::string qstream::localAddr() const { return ""; }
std::string qstream::remoteAddr() const { return ""; }
int64_t qstream::id() const { return -1; }

}  // namespace qmr
