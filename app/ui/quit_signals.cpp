/*
 * Turns a caught signal into an ordinary event-loop quit by way of a pipe. The handler touches
 * just handlerFd and write(); the notifier then runs drain(), which empties the pipe, emits
 * received() and quits. The constructor has the pipe and notifier ready before it installs the
 * handlers, and the destructor takes things down in the reverse order.
 */
#include "app/ui/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

namespace qmr::app {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end for the handler; -1 while no QuitSignals exists.
volatile sig_atomic_t handlerFd = -1;

void onSignal(int sig) {
  // write() may change errno, which the interrupted code may be about to read.
  int saved = errno;
  int fd = handlerFd;
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);  // a full pipe already holds a wake-up
  }
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  int fds[2];
  // Non-blocking, so a full pipe cannot stall the handler and drain()'s last read fails instead of
  // waiting.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  readEnd = fds[0];
  writeEnd = fds[1];
  handlerFd = writeEnd;
  notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, &QuitSignals::drain);
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

QuitSignals::~QuitSignals() {
  for (int sig : kSignals) ::signal(sig, SIG_DFL);
  handlerFd = -1;
  if (notifier != nullptr) notifier->setEnabled(false);  // before its descriptor closes
  if (readEnd >= 0) ::close(readEnd);
  if (writeEnd >= 0) ::close(writeEnd);
}

void QuitSignals::drain() {
  unsigned char buf[64];
  ssize_t n;
  int last = 0;
  while ((n = ::read(readEnd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    // The last byte wins: SIGTERM then SIGINT in one read gives SIGINT, and received() fires once.
    if (n > 0) last = buf[n - 1];
  }
  if (last == 0) return;
  emit received(last);
  QCoreApplication::quit();
}

}  // namespace qmr::app
