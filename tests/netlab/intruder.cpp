/*
 * Forks a child that enters a lab namespace and sends rounds of malformed and forged datagrams
 * until told to stop. Two pipes join parent and child: closing the write end of one ends the
 * child, and the other brings back a byte for each round. stop() closes the first, reaps the child
 * and only then counts the bytes.
 */
#include "tests/netlab/intruder.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/sock_addr.h"
#include "core/net/lan_beacon.h"

namespace qmr::netlab {

std::vector<std::string> garbageDatagrams(const std::string& account) {
  const std::string tag = accountTag(account);
  // `p` goes in unquoted, so a caller can pass a number, a fraction or, with its own quotes, a
  // JSON string.
  auto beacon = [&](std::string m, std::string d, std::string p, std::string a) {
    return "{\"m\":\"" + m + "\",\"d\":\"" + d + "\",\"p\":" + p + ",\"a\":\"" + a + "\"}";
  };
  // 4295015077 is 2^32 + 47781, so a parser that cut the port to 32 bits would take it for 47781.
  return {
      "",
      "{",
      beacon("qmr1", "padding", "47781", tag) + std::string(3000, ' '),
      beacon("qmr1", "bad\xff\xfe", "47781", tag),
      "[\"qmr1\",\"x\",47781]",
      "{\"m\":\"qmr1\",\"d\":\"x\",\"p\":47781}",
      beacon("qmr1", "x", "\"47781\"", tag),
      beacon("qmr1", "x", "47781.5", tag),
      beacon("qmr1", "x", "0", tag),
      beacon("qmr1", "x", "65536", tag),
      beacon("qmr1", "x", "4295015077", tag),
      beacon("qmr1", std::string(65, 'x'), "47781", tag),
      beacon("QMR1", "x", "47781", tag),
      beacon("qmr1", "x", "47781", accountTag("another-account")),
      beacon("qmr1", "unlisted-device", "47781", tag),
  };
}

namespace {

// Runs in the forked child and leaves only through _exit, so the parent's destructors and exit
// handlers don't run a second time here.
[[noreturn]] void sendRounds(const IntruderPlan& plan, int stopFd, int roundsFd) {
  std::string path = "/run/netns/" + plan.ns;
  int nsFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Must come before the sockets are made: a socket stays in the network namespace it was created
  // in.
  if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(3);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  std::vector<SockAddr> hosts;
  for (const auto& h : plan.hosts) {
    if (auto a = parseSockAddr(h + ":" + std::to_string(plan.beaconPort))) hosts.push_back(*a);
  }
  std::vector<SockAddr> to = hosts;
  if (auto a = parseSockAddr(plan.broadcast + ":" + std::to_string(plan.beaconPort))) {
    to.push_back(*a);
  }
  // One socket per foreign source, bound to it so that the datagrams carry it.
  std::vector<int> foreign;
  for (const auto& src : plan.foreignSources) {
    auto a = parseSockAddr(src + ":0");
    if (!a) continue;
    int f = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 in the address lets the kernel choose a free source port.
    if (f >= 0 && ::bind(f, a->get(), a->len) == 0) foreign.push_back(f);
  }
  auto datagrams = garbageDatagrams(plan.account);
  datagrams.insert(datagrams.end(), plan.forged.begin(), plan.forged.end());
  for (;;) {
    for (const auto& a : to) {
      for (const auto& d : datagrams) {
        (void)::sendto(s, d.data(), d.size(), MSG_DONTWAIT, a.get(), a.len);
      }
    }
    for (int f : foreign) {
      for (const auto& a : hosts) {
        for (const auto& d : plan.forged) {
          (void)::sendto(f, d.data(), d.size(), MSG_DONTWAIT, a.get(), a.len);
        }
      }
    }
    char c = 1;
    (void)!::write(roundsFd, &c, 1);
    // The pause between rounds is also the wait for the stop: the pipe's end wakes it.
    pollfd p{stopFd, POLLIN, 0};
    // Nothing is written to this pipe; closing its last write end raises POLLHUP, which poll
    // reports unasked. A timeout returns 0 and starts the next round.
    int n = ::poll(&p, 1, 1000);
    if (n > 0) ::_exit(0);
  }
}

}  // namespace

Result<Intruder> Intruder::start(const IntruderPlan& plan) {
  int stopPipe[2], roundsPipe[2];
  // O_CLOEXEC keeps programs the parent starts later from inheriting the write end and holding the
  // pipe open.
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return sysError("pipe");
  Fd stopR(stopPipe[0]), stopW(stopPipe[1]);
  if (::pipe2(roundsPipe, O_CLOEXEC | O_NONBLOCK) != 0) return sysError("pipe");
  Fd roundsR(roundsPipe[0]), roundsW(roundsPipe[1]);
  pid_t pid = ::fork();
  if (pid < 0) return sysError("fork");
  if (pid == 0) {
    stopW.reset();  // the child's copy must not keep the stop pipe open
    sendRounds(plan, stopR.get(), roundsW.get());
  }
  return Intruder(pid, std::move(stopW), std::move(roundsR));
}

int Intruder::stop() {
  // Already stopped or moved from, so the destructor can follow an explicit stop().
  if (pid < 0) return 0;
  stopW.reset();
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  // The child has exited, so its bytes are all in the pipe: after 12 rounds, one read returns 12
  // and the next 0.
  int rounds = 0;
  char buf[256];
  ssize_t n;
  while ((n = ::read(roundsR.get(), buf, sizeof buf)) > 0) rounds += int(n);
  return rounds;
}

Intruder::~Intruder() { (void)stop(); }

}  // namespace qmr::netlab
