// fake_link.h: a pair of in-process Links joined back to back, for engine tests that need
// links without TLS or a multiplexer. A stream opened on one end is a connPair() end whose
// other end the other side accepts. Like a real link: closing either end ends both (both
// done() signals fire), closes every stream of the pair and fails every later open and
// accept; open and accept ignore their context; accept fails once the link has ended, even
// with streams still queued. Streams waiting to be accepted are bounded like a multiplexer's
// backlog (kFakeBacklog); beyond it open fails.
// Any thread; one private leaf lock, never held while a stream or queue is touched.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/link/link.h"

namespace qmr {

inline constexpr size_t kFakeBacklog = 256;

struct FakeLinkShared;

class FakeLink final : public Link {
 public:
  FakeLink(std::shared_ptr<FakeLinkShared> s, int side, std::string peer, std::string initiator,
           std::string id, Path path);
  ~FakeLink() override;

  Result<std::shared_ptr<Conn>> accept(Context& ctx) override;
  Result<> close() override;
  Signal& done() override;
  const std::string& id() const override { return linkID; }
  const std::string& initiator() const override { return starter; }
  Result<std::shared_ptr<Conn>> open(Context& ctx) override;
  const Path& path() const override { return route; }
  const std::string& peer() const override { return peerID; }

  // While muted, streams the other end opens towards this one are held back and never
  // accepted: this end stops answering, though the link stays up.
  void setMute(bool on);
  // Streams this end has opened so far.
  int opened() const;
  bool closed() const;

 private:
  std::shared_ptr<FakeLinkShared> s;
  int side;
  std::string peerID;
  std::string starter;
  std::string linkID;
  Path route;
};

// The two ends of one link between devices `a` and `b`: first is a's end (its peer is b),
// second is b's end. Both report `linkID` and `path`; `a` started the link. Streams' deadlines
// run on `clock`, which must outlive the pair and every stream.
std::pair<std::shared_ptr<FakeLink>, std::shared_ptr<FakeLink>> fakeLinkPair(
    Clock& clock, const std::string& a, const std::string& b, const std::string& linkID,
    const Path& path);

}  // namespace qmr
