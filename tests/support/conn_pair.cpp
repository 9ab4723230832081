#include "tests/support/conn_pair.h"

#include <algorithm>
#include <deque>

#include "core/base/mutex.h"

namespace qmr {
namespace {

const Error errClosedPipe = sentinel(Code::Io, "io: read/write on closed pipe");

// One direction of the pipe. Both ends share the pair's lock.
struct Half {
  std::deque<uint8_t> buf;
  bool writerClosed = false;  // the writing end closed: reader drains, then EOF
  bool readerClosed = false;  // the reading end closed: writes fail
  Time readDeadline = kNoDeadline;
  Time writeDeadline = kNoDeadline;
};

struct Shared {
  explicit Shared(Clock& c, size_t cap) : clock(c), capacity(cap) {}
  Clock& clock;
  size_t capacity;
  Mutex mu{"leaf"};
  CondVar cv;   // any change on either side
  Half dir[2];  // dir[i]: bytes written by end i
};

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s(std::move(s)), side(side) {}
  ~PipeEnd() override { close(); }

  Result<size_t> read(std::span<uint8_t> out) override {
    Lock l(s->mu);
    Half& in = s->dir[1 - side];
    Half& mine = s->dir[side];
    for (;;) {
      if (mine.writerClosed) return errClosed;  // we closed our end
      // Before the data: a passed deadline fails the call even when bytes are waiting.
      if (s->clock.now() >= in.readDeadline) return errTimeout;
      if (!in.buf.empty()) break;
      if (in.writerClosed) return errEOF;
      if (out.empty()) return size_t{0};
      s->clock.waitUntil(s->cv, l, in.readDeadline);
    }
    size_t n = std::min(out.size(), in.buf.size());
    std::copy_n(in.buf.begin(), n, out.begin());
    in.buf.erase(in.buf.begin(), in.buf.begin() + long(n));
    s->cv.notifyAll();
    return n;
  }

  Result<> write(std::span<const uint8_t> data) override {
    Lock l(s->mu);
    Half& outDir = s->dir[side];
    while (!data.empty()) {
      if (outDir.writerClosed) return errClosed;
      if (outDir.readerClosed) return errClosedPipe;
      if (s->clock.now() >= outDir.writeDeadline) return errTimeout;
      size_t room = s->capacity - std::min(s->capacity, outDir.buf.size());
      if (room == 0) {
        s->clock.waitUntil(s->cv, l, outDir.writeDeadline);
        continue;
      }
      size_t n = std::min(room, data.size());
      outDir.buf.insert(outDir.buf.end(), data.begin(), data.begin() + long(n));
      data = data.subspan(n);
      s->cv.notifyAll();
    }
    return {};
  }

  void close() override {
    Lock l(s->mu);
    s->dir[side].writerClosed = true;
    s->dir[1 - side].readerClosed = true;
    s->cv.notifyAll();
  }

  // The read deadline of this end lives on the incoming direction, the write deadline on the
  // outgoing one, so each wait reads one field.
  void setReadDeadline(Time t) override {
    Lock l(s->mu);
    s->dir[1 - side].readDeadline = t;
    s->cv.notifyAll();
  }
  void setWriteDeadline(Time t) override {
    Lock l(s->mu);
    s->dir[side].writeDeadline = t;
    s->cv.notifyAll();
  }

  Clock& clock() override { return s->clock; }
  std::string localAddr() const override { return "pipe"; }
  std::string remoteAddr() const override { return "pipe"; }

 private:
  std::shared_ptr<Shared> s;
  int side;
};

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> connPair(Clock& clock, size_t capacity) {
  auto s = std::make_shared<Shared>(clock, capacity);
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

}  // namespace qmr
