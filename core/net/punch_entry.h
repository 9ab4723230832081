// punch_entry.h: what the UDP transport's session table knows of one hole-punching session
// (`PunchEntry`), and the session's three one-slot inboxes for the signals that reach it
// through the coordination service (`PunchInbox`).
//
// A session is shared-owned: the table holds it while it is live, the tasks it runs hold it
// until they end. The table calls deliver() on the service's reading task and finish() from
// whatever task replaces the session; neither may block. Waits run on the session's own task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/mutex.h"
#include "core/base/sock_addr.h"
#include "core/net/punch_probe.h"
#include "core/net/sig_msg.h"

namespace qmr {

class PunchEntry {
 public:
  virtual ~PunchEntry() = default;
  virtual const std::string& peerID() const = 0;
  // The 16 lower-case hexadecimal digits of the session ID: the key in the table.
  virtual const std::string& sidText() const = 0;
  virtual bool initiator() const = 0;
  // Whether a probe's tag was made with this session's key (constant time).
  virtual bool checkMAC(const ParsedProbe& p) const = 0;
  // A probe of this session from the shared socket that forProbe accepted, and its source.
  // Runs on the shared socket's reader: never waits for the network beyond one send.
  virtual void onProbe(const ParsedProbe& p, const SockAddr& from) = 0;
  // Hands an "answer", "go" or "bday" on without blocking. False when it was dropped: another
  // of its type is still waiting, the session has ended, or the type is none of those three.
  virtual bool deliver(const sigMsg& m) = 0;
  // Ends the session: safe from any task, more than once, with no lock held.
  virtual void finish() = 0;
};

// One slot per signal type. Items that find their slot full are dropped: a peer repeating a
// signal cannot queue work. Leaf lock inside; any thread.
class PunchInbox {
 public:
  enum class Wait { Got, TimedOut, Ended };

  // `clock` times the waits and must outlive the inbox.
  explicit PunchInbox(Clock& clock) : clock(clock) {}

  // See PunchEntry::deliver.
  bool deliver(const sigMsg& m);
  // Wakes every wait with Ended and drops every later delivery.
  void close();

  // Each waits until its signal is there (taking it), `deadline` passes, or `ctx` is done or
  // the inbox closed (Ended).
  Wait waitAnswer(const std::shared_ptr<Context>& ctx, Time deadline, sigMsg& out);
  Wait waitGo(const std::shared_ptr<Context>& ctx, Time deadline);
  Wait waitBday(const std::shared_ptr<Context>& ctx, Time deadline);

 private:
  template <class Take>
  Wait waitFor(const std::shared_ptr<Context>& ctx, Time deadline, Take take);

  Clock& clock;
  Mutex mu{"leaf"};
  CondVar cv;
  std::optional<sigMsg> answer QMR_GUARDED_BY(mu);
  bool go QMR_GUARDED_BY(mu) = false;
  bool bday QMR_GUARDED_BY(mu) = false;
  bool closed QMR_GUARDED_BY(mu) = false;
};

}  // namespace qmr
