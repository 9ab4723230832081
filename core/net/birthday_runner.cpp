/*
 * Runs the extra sockets with two detached threads, one that sends rounds of pings and one that
 * polls for answers. Both work on copies of the socket list taken under the lock, so no send, poll
 * or hook call happens while it is held. A stop or a successful claim empties the list, sets the
 * stopped flag and wakes both threads, which then return.
 */
#include "core/net/birthday_runner.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/net/birthday_rules.h"
#include "core/net/punch_targets.h"

namespace qmr {

std::shared_ptr<BirthdayRunner> BirthdayRunner::make(BirthdaySockets socks, Clock& clock) {
  return std::make_shared<BirthdayRunner>(Private(), std::move(socks), clock);
}

BirthdayRunner::BirthdayRunner(Private, BirthdaySockets s, Clock& clock)
    : clock(clock), wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), hold(std::move(s.hold)) {
  for (auto& fd : s.socks) socks.push_back(std::make_shared<Fd>(std::move(fd)));
}

BirthdayRunner::~BirthdayRunner() = default;

// The sender sleeps on the condition variable and the reader in poll, so each needs its own
// wakeup. The caller copies the list first, or clearing it could close sockets under the lock.
void BirthdayRunner::release() {
  socks.clear();
  stopped = true;
  cv.notifyAll();
  uint64_t one = 1;
  (void)!write(wake.get(), &one, sizeof one);
}

void BirthdayRunner::stop() {
  // Both let go after the lock: a socket closes, and the gate's own leaf lock is taken.
  std::vector<std::shared_ptr<Fd>> closing;
  BirthdayHold freed;
  // Locals are destroyed in reverse order, so the lock declared last is released before the
  // sockets and the hold go.
  Lock l(mu);
  closing = socks;
  freed = std::move(hold);
  release();
}

std::shared_ptr<Fd> BirthdayRunner::claim(const std::shared_ptr<Fd>& sock) {
  std::vector<std::shared_ptr<Fd>> closing;
  BirthdayHold freed;
  Lock l(mu);
  if (claimed || stopped || std::find(socks.begin(), socks.end(), sock) == socks.end()) {
    return nullptr;
  }
  claimed = true;
  // This copy includes the claimed socket too; the share returned to the caller keeps that one
  // open.
  closing = socks;
  freed = std::move(hold);
  release();
  return sock;
}

std::vector<std::shared_ptr<Fd>> BirthdayRunner::socketsForTest() {
  Lock l(mu);
  return socks;
}

int BirthdayRunner::tasksForTest() {
  Lock l(mu);
  return tasks;
}

void BirthdayRunner::start(SockAddr target, std::vector<uint8_t> ping, Hooks hooks) {
  {
    Lock l(mu);
    // Set before either thread exists, so that a thread ending at once cannot have its decrement
    // overwritten.
    tasks = 2;
  }
  auto self = shared_from_this();
  std::thread([self, target, ping = std::move(ping), linked = hooks.linked]() mutable {
    self->sender(target, std::move(ping), std::move(linked));
    Lock l(self->mu);
    self->tasks--;
  }).detach();
  std::thread([self, hooks = std::move(hooks)]() mutable {
    self->reader(std::move(hooks));
    Lock l(self->mu);
    self->tasks--;
  }).detach();
}

void BirthdayRunner::sender(SockAddr target, std::vector<uint8_t> ping,
                            std::function<bool()> linked) {
  Time next = clock.now();
  for (int round = 0; round < kBdayRounds; round++) {
    if (linked && linked()) return;
    std::vector<std::shared_ptr<Fd>> list;
    {
      Lock l(mu);
      if (stopped) return;
      list = socks;
    }
    for (const auto& s : list) {
      (void)sendto(s->get(), ping.data(), ping.size(), MSG_DONTWAIT, target.get(), target.len);
    }
    // Counted from the previous deadline and not from now, so slow sends do not add up: rounds
    // start at 0, 2, 4 and so on up to 28 seconds.
    next += kBdayRoundEvery;
    Lock l(mu);
    while (!stopped && clock.waitUntil(cv, l, next)) {
    }
    if (stopped) return;
  }
}

void BirthdayRunner::reader(Hooks hooks) {
  // Plain pointers serve as keys because the runner's list keeps these sockets alive until it
  // stops.
  std::set<const Fd*> answered;  // sockets whose first valid probe was handed on
  std::vector<uint8_t> buf(kBdayReadBuffer);
  for (;;) {
    std::vector<std::shared_ptr<Fd>> list;
    {
      Lock l(mu);
      if (stopped) return;
      for (const auto& s : socks)
        if (!answered.contains(s.get())) list.push_back(s);
    }
    // The wakeup descriptor takes slot 0, so fds[i] belongs to list[i - 1]. With no timeout, it is
    // what gets an idle reader out of poll.
    std::vector<pollfd> fds{{wake.get(), POLLIN, 0}};
    for (const auto& s : list) fds.push_back({s->get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      uint64_t n;
      (void)!read(wake.get(), &n, sizeof n);
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      const auto& sock = list[i - 1];
      // Reads past datagrams that are no valid probe until one is or the queue is empty.
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(sock->get(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        auto p = parseProbe(std::span(buf.data(), size_t(n)));
        if (!p || !hooks.valid(*p)) continue;
        answered.insert(sock.get());
        // Called before the lock is taken, since claim() takes the same one.
        hooks.onProbe(*p, normAddr(sockAddrFrom(reinterpret_cast<sockaddr*>(&from), len)), sock);
        break;
      }
      // A claim made in onProbe ends the reading at once: the claimed socket is no longer ours.
      Lock l(mu);
      if (stopped) return;
    }
  }
}

}  // namespace qmr
