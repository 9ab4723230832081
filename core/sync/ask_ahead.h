// ask_ahead.h: the window of files a pull has asked for ahead of their turn. Small files are
// asked for before the reply to the one being received arrives, so that each does not wait a
// round trip; the replies come back in the order asked and are taken in that order. The window
// holds at most kPullAhead requests whose announced sizes add up to at most kPullAheadBytes
// (a larger file is asked for at its own turn, alone).
//
// Owned by one pull and used on its thread only; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace qmr {

// A pull asks for up to this many files ahead of the one it receives, as long as their
// announced sizes add up to no more than kPullAheadBytes. Requests are small and the peer
// answers them in order on the same stream, so a deep window costs little; a shallow one
// leaves the peer idle while this side puts a batch of small files in place.
inline constexpr size_t kPullAhead = 64;
inline constexpr int64_t kPullAheadBytes = 1 << 20;

class AskAhead {
 public:
  // Whether a file of `size` bytes (a negative size counts as 0) may be asked for ahead now.
  bool roomFor(int64_t size) const;
  // Records a request for the file at `position` of the plan, behind those asked before it.
  void asked(int position, int64_t size);
  // Records a request made at the file's own turn, when nothing was asked ahead of it: its
  // reply is the next to come.
  void askedNow(int position, int64_t size);
  // The plan position whose reply comes next, if any was asked.
  std::optional<int> next() const;
  // The reply of next() was taken: its request leaves the window.
  void taken();
  bool empty() const { return window.empty(); }
  size_t count() const { return window.size(); }
  int64_t bytes() const { return announced; }

 private:
  struct Request {
    int position;
    int64_t size;  // announced, at least 0
  };
  std::deque<Request> window;  // in the order asked, which is the order replies come
  int64_t announced = 0;       // the sizes in `window`, added up
};

}  // namespace qmr
