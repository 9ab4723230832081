// conn_checks.h: checks of the Conn contract (core/base/conn.h) that every byte stream must
// pass: TCP and AF_UNIX sockets, the in-process pipe, and later TLS sessions and yamux
// streams. Each check makes fresh ends, drives them from helper threads and reports through
// GoogleTest assertions in the calling test. They also let a test prove that a call is really
// blocked in the kernel (awaitBlocked) before it acts on it, so a wake-up path is exercised
// rather than a call that had not started yet.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "core/base/clock.h"
#include "core/base/conn.h"

namespace qmr::conncheck {

// Two connected ends: what one writes the other reads.
struct Ends {
  std::shared_ptr<Conn> a;
  std::shared_ptr<Conn> b;
};
// Makes fresh ends whose deadlines run on `clock`.
using MakeEnds = std::function<Ends(Clock& clock)>;

// Waits (up to 10 s of real time) until thread `tid` sleeps in poll, ppoll or a futex wait,
// that is, is blocked rather than merely slow. False when it never did (or has ended).
bool awaitBlocked(pid_t tid);

// The calling thread's kernel id, for awaitBlocked.
pid_t threadId();

enum class Dir { Read, Write };

// A deadline set in the past wakes a call blocked on `a` (a write blocks once every buffer
// between the ends is full) with errTimeout; cleared, the same end works again.
void pastDeadlineWakesBlockedCall(const MakeEnds& make, Dir dir);

// On a FakeClock: moving a pending deadline later keeps the blocked call waiting past the old
// one; it fails with errTimeout exactly when the clock reaches the new one.
void movedDeadlineExtends(const MakeEnds& make, Dir dir);

// A deadline already past fails the next read and write at once, even with data waiting.
void pastDeadlineFailsAtOnce(const MakeEnds& make);

// close() on `a` wakes a call blocked on it with errClosed; later calls fail the same way and
// the peer reads what was sent, then errEOF.
void closeWakesBlockedCall(const MakeEnds& make, Dir dir);

// The peer writes and closes: `a` reads every byte, then errEOF.
void peerCloseGivesDataThenEof(const MakeEnds& make);

}  // namespace qmr::conncheck
