// punch_table.h: the UDP transport's table of live hole-punching sessions and of recent
// offers, and the handling of every incoming punch signal (`onSignal`).
//
// Owned by the UDP transport, whose `udpNet.mu` guards both maps: the owner passes its mutex
// in. onSignal runs on the coordination service's reading task, one signal at a time; it takes
// udpNet.mu only around look-ups and inserts, never across a decode, a log line, a call into
// the host or a session. Session locks may be held while udpNet.mu is taken, never the reverse:
// nothing here calls a session under udpNet.mu except the host's newResponder, which only
// builds one.
//
// Bounds against a device that floods offers: one responding session per peer (a newer offer
// finishes the older one, whose initiator has given up on it) and at most kMaxLiveSessions
// sessions in the table; offers beyond that are dropped after `offers` has noted them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/mutex.h"
#include "core/net/punch_entry.h"
#include "core/net/punch_probe.h"
#include "core/net/sig_msg.h"

namespace qmr {

inline constexpr size_t kMaxSignalCands = 64;
inline constexpr size_t kMaxLiveSessions = 32;
inline constexpr size_t kMinSessionKey = 16;  // bytes; the initiator makes 24

// What the table asks of the transport that owns it. Must outlive the table.
class PunchHost {
 public:
  virtual ~PunchHost() = default;
  // Builds, without starting it, the responding session of an acceptable offer. Called under
  // udpNet.mu: it must take no lock but leaf locks and do nothing else.
  virtual std::shared_ptr<PunchEntry> newResponder(const std::string& peer, const SessionID& sid,
                                                   const std::string& sidStr,
                                                   std::vector<uint8_t> key) = 0;
  // Runs the session's answering side on a task of its own. Never blocks; no lock held.
  virtual void startResponder(std::shared_ptr<PunchEntry> s, sigMsg offer) = 0;
  // The device's display name for debug lines. No lock held.
  virtual std::string deviceName(const std::string& id) = 0;
};

// What became of one incoming signal; tests read it, the transport ignores it.
enum class SigOutcome {
  Malformed,  // not a signal, or sid not 16 characters, or more than 64 candidates
  BadSID,     // sid is 16 characters but not hexadecimal
  BadKey,     // an offer whose key is not unpadded base64url of at least 16 bytes
  Duplicate,  // an offer for a session that is already live
  TooMany,    // an offer while kMaxLiveSessions sessions are live
  Started,    // an offer that started a responding session
  NoSession,  // answer/go/bday for no live session
  NotPeer,    // answer/go/bday from a device other than the session's peer
  Full,       // answer/go/bday that found its slot taken, or the session ending
  Delivered,  // answer/go/bday handed to its session
  Ignored,    // an unknown type
};

class PunchTable {
 public:
  // `mu` is the owner's udpNet.mu; `clock` stamps offers. Both outlive the table.
  PunchTable(Mutex& mu, Clock& clock, PunchHost& host);

  // Handles one signal from `from` (a device of the account). Never blocks for the network;
  // debug lines: "signal from {} dropped: {} ({} bytes)" and
  // "signal {} <- {} sid {} (session here: {})".
  SigOutcome onSignal(const std::string& from, std::string_view data);

  // Whether an acceptable offer from `deviceID` arrived less than `window` ago.
  bool offeredWithin(const std::string& deviceID, Duration window);

  // Files an initiating session under its ID text. False, filing nothing, when the ID is
  // taken (the caller draws another).
  bool file(std::shared_ptr<PunchEntry> s);
  // Removes `s`, but only when the entry under its ID is that very session.
  void drop(const PunchEntry& s);
  // The live session under `sidStr` exactly as given, or null.
  std::shared_ptr<PunchEntry> find(std::string_view sidStr);
  // The live session a parsed probe belongs to: found by its session ID, sent by that
  // session's peer, with the session key's tag. Null otherwise: such probes are dropped
  // without a word.
  std::shared_ptr<PunchEntry> forProbe(const ParsedProbe& p);
  size_t size();
  // Empties the table, then finishes every session that was in it (no lock held meanwhile):
  // the owner is closing. Offers noted so far stay.
  void finishAll();

 private:
  SigOutcome onOffer(const std::string& from, const SessionID& sid, sigMsg m);

  Mutex& mu;  // udpNet.mu
  Clock& clock;
  PunchHost& host;
  // session ID text -> live session
  std::map<std::string, std::shared_ptr<PunchEntry>, std::less<>> sess QMR_GUARDED_BY(mu);
  // device ID -> when its last acceptable offer came; only account devices, never pruned
  std::map<std::string, Time> offers QMR_GUARDED_BY(mu);
};

}  // namespace qmr
