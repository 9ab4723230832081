/*
 * Joins two in-process link ends through one shared state, so that a stream opened on one end
 * comes out of accept() on the other. open() makes a connected pair of Conns, returns one and
 * queues its partner for the other end, or sets it aside when that end is muted. Closing either
 * end closes both. The mutex covers only the flags, counts and lists; queues and streams are used
 * outside it, so open() and accept() must each cope with a close that comes in between.
 */
#include "tests/support/fake_link.h"

#include <vector>

#include "core/base/chan.h"
#include "core/base/mutex.h"
#include "core/base/signal.h"
#include "tests/support/conn_pair.h"

namespace qmr {

struct FakeLinkShared {
  explicit FakeLinkShared(Clock& c) : clock(c) {
    for (int i = 0; i < 2; i++) {
      incoming[i] = std::make_unique<Chan<std::shared_ptr<Conn>>>(kFakeBacklog, c);
      done[i] = std::make_unique<Signal>(c);
    }
  }
  Clock& clock;
  Mutex mu{"leaf"};
  bool closed QMR_GUARDED_BY(mu) = false;
  bool muted[2] QMR_GUARDED_BY(mu) = {false, false};
  int opened[2] QMR_GUARDED_BY(mu) = {0, 0};
  // Every stream end of the pair (closed with the link), and the ends held back by a mute.
  std::vector<std::weak_ptr<Conn>> streams QMR_GUARDED_BY(mu);
  std::vector<std::shared_ptr<Conn>> held QMR_GUARDED_BY(mu);
  std::unique_ptr<Chan<std::shared_ptr<Conn>>> incoming[2];  // incoming[i]: for end i to accept
  std::unique_ptr<Signal> done[2];

  void closeAll() {
    std::vector<std::weak_ptr<Conn>> ends;
    // Keeps the held ends alive until the loop below has closed them, as `streams` has only weak
    // pointers.
    std::vector<std::shared_ptr<Conn>> kept;
    {
      Lock l(mu);
      if (closed) return;
      closed = true;
      ends.swap(streams);
      kept.swap(held);
    }
    for (auto& q : incoming) q->close();
    for (auto& w : ends) {
      if (auto c = w.lock()) c->close();
    }
    for (auto& q : incoming) {
      while (auto c = q->tryRecv()) (*c)->close();
    }
    // Fired last, so a thread woken by it finds the streams and queues already closed.
    for (auto& d : done) d->fire();
  }
};

namespace {
const Error errLinkClosed = sentinel(Code::Io, "link closed");
}  // namespace

FakeLink::FakeLink(std::shared_ptr<FakeLinkShared> s, int side, std::string peer,
                   std::string initiator, std::string id, Path path)
    : s(std::move(s)),
      side(side),
      peerID(std::move(peer)),
      starter(std::move(initiator)),
      linkID(std::move(id)),
      route(std::move(path)) {}

FakeLink::~FakeLink() = default;

Result<std::shared_ptr<Conn>> FakeLink::accept(Context&) {
  auto c = s->incoming[side]->recv();
  if (!c) return errLinkClosed;
  {
    Lock l(s->mu);
    // The link may have closed after recv() took this stream, which is then closed instead of
    // handed out.
    if (!s->closed) return c;
  }
  (*c)->close();
  return errLinkClosed;
}

Result<> FakeLink::close() {
  s->closeAll();
  return {};
}

Signal& FakeLink::done() { return *s->done[side]; }

Result<std::shared_ptr<Conn>> FakeLink::open(Context&) {
  auto [mine, theirs] = connPair(s->clock);
  int other = 1 - side;
  bool hold = false;
  {
    Lock l(s->mu);
    if (s->closed) return errLinkClosed;
    if (s->streams.size() > 1024) std::erase_if(s->streams, [](auto& w) { return w.expired(); });
    s->streams.push_back(mine);
    s->streams.push_back(theirs);
    s->opened[side]++;
    // With end 1 muted, open() on end 0 still succeeds, but accept() on end 1 never sees the
    // stream.
    hold = s->muted[other];
    if (hold) s->held.push_back(theirs);
  }
  // trySend() fails on a full backlog or when closeAll() ran since the lock was dropped; reading
  // `closed` again picks the error.
  if (!hold && !s->incoming[other]->trySend(theirs)) {
    mine->close();
    theirs->close();
    Lock l(s->mu);
    return s->closed ? errLinkClosed : fail(Code::Unavailable, "too many streams waiting");
  }
  return mine;
}

// Affects later opens only: ends already held stay held until the link closes.
void FakeLink::setMute(bool on) {
  Lock l(s->mu);
  s->muted[side] = on;
}

int FakeLink::opened() const {
  Lock l(s->mu);
  return s->opened[side];
}

bool FakeLink::closed() const {
  Lock l(s->mu);
  return s->closed;
}

std::pair<std::shared_ptr<FakeLink>, std::shared_ptr<FakeLink>> fakeLinkPair(
    Clock& clock, const std::string& a, const std::string& b, const std::string& linkID,
    const Path& path) {
  auto s = std::make_shared<FakeLinkShared>(clock);
  return {std::make_shared<FakeLink>(s, 0, b, a, linkID, path),
          std::make_shared<FakeLink>(s, 1, a, a, linkID, path)};
}

}  // namespace qmr
