// birthday_runner.h: the hard side's extra sockets at work. One sender task pings the easy
// side's public address from every socket, kBdayRounds rounds kBdayRoundEvery apart; one
// reader task polls all the sockets at once (never a thread per socket) and hands each
// socket's first valid probe of the session on, typically to a claim of that socket.
//
// Shared-owned: the session holds the runner while the sockets are its; each task holds it
// until it ends. Sockets are shared: one closes only when neither the runner nor a task in the
// middle of a send holds it any more, so a descriptor is never reused under a send or a read.
// Threads: stop() and claim() from any task; the hooks run on the reader (onProbe, valid) or
// the sender (linked) with no lock held. One leaf lock inside.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/base/clock.h"
#include "core/base/fd.h"
#include "core/base/mutex.h"
#include "core/base/sock_addr.h"
#include "core/net/birthday_sockets.h"
#include "core/net/punch_probe.h"

namespace qmr {

class BirthdayRunner : public std::enable_shared_from_this<BirthdayRunner> {
 public:
  struct Hooks {
    // Whether a probe belongs to the session: its session ID, its sender, its tag.
    std::function<bool(const ParsedProbe&)> valid;
    // A socket's first valid probe and its source (IPv4-mapped made plain). May call claim().
    std::function<void(const ParsedProbe&, const SockAddr& from, const std::shared_ptr<Fd>& sock)>
        onProbe;
    // Whether the session already has a good link: the sender then stops.
    std::function<bool()> linked;
  };

  // Takes over `socks` (and their gate hold). `clock` times the rounds and outlives the runner.
  static std::shared_ptr<BirthdayRunner> make(BirthdaySockets socks, Clock& clock);
  ~BirthdayRunner();

  // Starts the sender (pinging `target` with `ping`) and the reader, each a task of its own.
  // Call once.
  void start(SockAddr target, std::vector<uint8_t> ping, Hooks hooks);
  // Takes `sock` out for a claim and lets every other socket go (the tasks end). Null when a
  // socket was claimed before, the runner was stopped, or `sock` is not one of its sockets.
  std::shared_ptr<Fd> claim(const std::shared_ptr<Fd>& sock);
  // Lets every socket go and ends both tasks soon. Idempotent, never blocks.
  void stop();

  // Sockets the runner still holds, and tasks still running.
  std::vector<std::shared_ptr<Fd>> socketsForTest();
  int tasksForTest();

  struct Private {
    explicit Private() = default;
  };
  BirthdayRunner(Private, BirthdaySockets socks, Clock& clock);

 private:
  void sender(SockAddr target, std::vector<uint8_t> ping, std::function<bool()> linked);
  void reader(Hooks hooks);
  void release() QMR_REQUIRES(mu);  // the caller lets the sockets and the hold go

  Clock& clock;
  Fd wake;  // eventfd: tells the reader to look at `stopped` again

  Mutex mu{"leaf"};
  CondVar cv;  // stopped
  std::vector<std::shared_ptr<Fd>> socks QMR_GUARDED_BY(mu);
  BirthdayHold hold QMR_GUARDED_BY(mu);  // let go with the sockets
  bool stopped QMR_GUARDED_BY(mu) = false;
  bool claimed QMR_GUARDED_BY(mu) = false;
  int tasks QMR_GUARDED_BY(mu) = 0;
};

}  // namespace qmr
