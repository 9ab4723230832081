// engine.h: the sync engine, hub of the core. It owns the synced folders, the bookkeeping of
// every other device of the account, the account's device list, the live links, the
// transports and the connector. One Engine per open core, created by App with NewEngine,
// started once (Start) and stopped once (Stop).
//
// Naming: the public operations the design names keep its Capitalised names (Start, Stop,
// AddFolder, SetDevices, Status...); every other method is lowerCamelCase.
//
// Ownership: shared. App holds it; every task it starts holds it weakly, or strongly only for
// as long as one step runs, so dropping the owners after Stop frees it. Stop signals and
// closes; it never frees and never waits for a task. Tasks run on detached threads counted in
// tasks() (no destructor ever joins its own thread).
//
// Threads: App's opening thread calls NewEngine and Start; App's closing thread calls Stop;
// every other method may be called from any thread.
//
// Locks: Engine.mu guards the shared Config (every read and write of its fields, by any
// subsystem, once the engine runs), `folders`, `peers`, `status`, `devices`, `links`,
// `stopped`, `hub`, and the transports' and connector's slots. Order: App.mu and connector.mu
// before Engine.mu; Engine.mu before FolderState.mu. The engine's parts with a lock of their
// own, each a leaf called with no engine lock held: the sync job queue (job_queue.h), the
// writer of "peers.json" (peer_cache_writer.h) and the update notifier (update_notifier.h).
// Engine.mu is not recursive: under it only the ...Locked helpers run. Never under Engine.mu:
// opening or closing a link or stream, pingLink, a TLS handshake (trust takes Engine.mu
// itself), connector and transport calls, scheduleSave, update, evalPeer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/config.h"
#include "core/account/identity.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/signal.h"
#include "core/link/link.h"
#include "core/link/msg.h"
#include "core/sync/control.h"
#include "core/sync/devices.h"
#include "core/sync/engine_seams.h"
#include "core/sync/folder_registry.h"
#include "core/sync/job_queue.h"
#include "core/sync/jobs.h"
#include "core/sync/link_registry.h"
#include "core/sync/peer_cache_writer.h"
#include "core/sync/peer_status.h"
#include "core/sync/task_set.h"
#include "core/sync/update_notifier.h"

namespace qmr {

class FolderState;

inline constexpr int kDefaultLANPort = 47781;     // TCP, LAN listener
inline constexpr int kDefaultBeaconPort = 47780;  // UDP, LAN beacons
inline constexpr int kDefaultUDPPort = 47782;     // UDP, QUIC, STUN and punch probes

inline constexpr auto kPruneEvery = std::chrono::hours(6);  // recovered-files pruning

// The three STUN servers asked when Options.STUNServers is absent: "host:port" each.
std::vector<std::string> defaultSTUNServers();

struct Options {
  std::string DataDir;
  std::shared_ptr<const qmr::Identity> Identity;
  std::shared_ptr<qmr::Config> Config;  // shared with App; fields guarded by Engine.mu
  std::function<void()> OnUpdate;       // after every change the snapshot can show
  int LANPort = 0;                      // 0: kDefaultLANPort; negative: no listener, no beacons
  int BeaconPort = 0;                   // 0: kDefaultBeaconPort; negative: no beacons
  int UDPPort = 0;                      // 0: kDefaultUDPPort; negative: no UDP transport
  // Absent: defaultSTUNServers(). An empty list stays empty (no STUN server is asked).
  std::optional<std::vector<std::string>> STUNServers;

  // Times every timer, deadline and wait of the engine; realClock() when null. Must outlive
  // the engine and every task it started.
  qmr::Clock* clock = nullptr;
  // What the engine calls up through (engine_seams.h), and what tests replace; each may be
  // empty.
  EngineSeams seams;
};

// The options with their defaults applied: ports 0 take the defaults, negative ports stay
// negative, an absent STUN list becomes the default list.
Options withDefaults(Options opt);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  struct Private {
    explicit Private() = default;
  };
  // Use NewEngine.
  Engine(Private, Options opt);
  // Fires the stop signal and ends the notifier and closes the links if Stop never ran;
  // joins nothing.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- lifecycle (engine.cpp) ----

  // Starts, in this order: each configured folder (startFolder), the LAN transport
  // (LAN port > 0), the UDP transport (UDP port > 0), the connector and its loop, the trash
  // pruner (at once, then every 6 hours until Stop). Returns the LAN transport's error
  // unchanged, and then starts nothing after it (the folders keep running until Stop, which
  // the caller must run). A UDP failure is logged "direct connections unavailable: {}" and the
  // engine runs without it. Called once; a later call, or one after Stop, starts nothing.
  Result<> Start();
  // Final stop, also of an engine whose Start failed or never ran: sets `stopped`, fires the
  // stop signal, unregisters and stops every folder, waits for its task (the scan it may be
  // running) and saves it, closes every link, then the LAN transport, the UDP transport and the
  // hub, and saves "peers.json". Waits only for those. A second call returns at once. Must not be
  // called from the update callback or a folder's change callback.
  void Stop();

  // This device's ID; takes no lock.
  const std::string& ID() const { return id->id; }
  bool isStopped() const;
  // Signals a state change: the update callback runs once per call, on the engine's one
  // notifier task (UpdateNotifier, started by Start); the caller never waits. Calls before
  // Start are delivered once it runs; after Stop they are dropped.
  void update();
  // Fires once, during Stop (the connector's loop and the pruner end on it).
  const std::shared_ptr<Signal>& stopSignal() const { return stopCh; }
  Clock& clock() const { return clk; }

  // Runs `fn` with the shared Config under Engine.mu and returns its result. `fn` must not
  // block or take a lock that is ordered before Engine.mu.
  template <class F>
  decltype(auto) withConfig(F&& fn) {
    Lock l(mu);
    return fn(*cfg);
  }

  const Options& options() const { return opt; }
  const std::string& dataDir() const { return opt.DataDir; }

  // The current hub, or none. setHub pokes the connector and signals a state change.
  void setHub(std::shared_ptr<Hub> h);
  std::shared_ptr<Hub> getHub() const;
  // The transports and the connector, or none (not started, off, failed, or stopped).
  std::shared_ptr<Transport> lan() const;
  std::shared_ptr<Transport> udp() const;
  std::shared_ptr<ConnectorSeam> connector() const;

  // ---- the folder registry (engine_folders.cpp) ----

  // Creates the folder's FolderState (its change callback announces this device's state and
  // signals a state change), registers it under its ID and starts its task. A folder already
  // registered under that ID is stopped and replaced (its task is awaited first). After Stop
  // nothing is registered or started. Takes Engine.mu to register; blocks for the index load.
  void startFolder(const Folder& f);
  // The registered folders sorted by labelKey; a copy of the list, sharing the states.
  std::vector<std::shared_ptr<FolderState>> Folders();
  bool HasFolder(const std::string& folderID);
  // The registered folder of that ID, or none. Pulls and serving keep it while they use it.
  std::shared_ptr<FolderState> folder(const std::string& folderID);
  // The clash of `path` with a registered folder (pathConflict over Folders' records, in that
  // order, links followed too), "" when none. Blocks for a few lstat/readlink calls.
  std::string pathConflict(const std::string& path);
  // Adds a folder on the user's command. Refusals (Code::Invalid, nothing changed): the ID is
  // registered (kAlreadySynced), the path clashes (pathConflict's text). Then creates the
  // directory with its parents (0755; its error unchanged, nothing changed). Then, under
  // Engine.mu, checks both again (a concurrent add may have come first), appends the record to
  // the configuration and saves it: a failed save is returned unchanged and the record is
  // dropped again (nothing started). Every peer's synced generation of the folder is
  // forgotten and the folder registered and started; then, outside the lock, announced
  // (kickAll), signalled (update) and every peer evaluated (evalAll). After Stop: "engine stopped"
  // (Code::Cancelled). Blocks for file-system calls; call it with no lock held.
  Result<> AddFolder(const Folder& f);
  // Stops syncing a folder: under Engine.mu closes its stop signal, marks it removed (waiting
  // for a scan it may be running), unregisters it, removes its records from the configuration
  // and saves it (a failure is ignored), drops its status text and deletes its two index files
  // (".json" and ".root"; not for an ID that cannot name a file). Then, with no lock held,
  // waits for its task, kicks every control stream and signals a state change. The folder on
  // disk, its recovered files and the peers' synced generations stay. An unknown ID still
  // saves, kicks and signals. Call it with no lock held.
  void RemoveFolder(const std::string& folderID);
  // The folders listed devices offer that this device does not sync, one row per folder ID (a
  // linked device's offer beats an unlinked one's), sorted by labelKey.
  std::vector<NetFolder> NetworkFolders();
  // The folder's status text: the pull's progress or the last failed sync's text (setStatus),
  // else the folder's own problem, else what it leaves out of the sync (FolderState::Notice),
  // else idleStatusLocked. Takes Engine.mu, then the folder's.
  std::string Status(const std::string& folderID);
  // "Not on any other computer yet" without holders (peers whose announced state lists the
  // folder); "Up to date" when a holder is linked; else "Waiting to reach " and the display
  // name of the holder with the smallest device ID.
  std::string idleStatusLocked(const std::string& folderID) QMR_REQUIRES(mu);
  // Stores the folder's progress or failure text ("" drops it), then signals a state change.
  void setStatus(const std::string& folderID, const std::string& text);
  // The one place status texts are stored (setStatus, syncWith's failure): "" drops the
  // folder's text, a longer one than kMaxStatusText is kept cut in its middle
  // (shortenMiddleUtf8).
  void setStatusLocked(const std::string& folderID, std::string_view text) QMR_REQUIRES(mu);
  // Folder ID -> the display names of the peers whose last announced state lists it, once per
  // listing (duplicates kept), in peer order; listed or not, linked or not.
  std::map<std::string, std::vector<std::string>> folderHolders();
  // Evaluates every known peer for sync jobs (evalPeer on each, outside the lock).
  void evalAll();

  // ---- sync jobs (engine_jobs.cpp) ----

  // Makes the due jobs of one peer: for each folder of its announced state, in that order,
  // that is registered here and whose announced generation differs from the one last synced
  // from it (none reads as 0). Nothing without an announced state or a link, or after Stop.
  // A folder the peer is pulling from this device right now (servePulls) waits: its index
  // grows with every file this device sends, and would be fetched whole again at each of its
  // announcements; the peer announces once more when its pull has applied anything, and the
  // end of the serving evaluates it again when nothing was asked for since the wait began.
  // While the peer backs off after a failure, arms its one retry timer instead (unless one is
  // armed), which evaluates it again 50 ms after the back-off ends. Takes Engine.mu, then
  // enqueues with it released; never blocks. Replaced by seams.evalPeer when that is set.
  void evalPeer(const std::string& deviceID);
  // After a scan of the folder recorded local changes (FolderState::takeRecordedChanges), the
  // folder is decided again against every linked peer that holds it: their synced generation
  // of it is forgotten and they are evaluated. A local change that loses to what a peer
  // already has (a restored old copy, say) is otherwise never looked at again, since that
  // peer's index does not change. Takes Engine.mu, then evaluates with it released.
  void recheckFolder(const std::string& folderID);
  // The fallback after pulls that met only files still being written on the peer (jobs.h):
  // forgets the generations they wait on and evaluates the peer. Takes Engine.mu, then
  // evaluates with it released.
  void retryChanging(const std::string& deviceID);
  // Queues a job under its key, replacing one still waiting there, and starts the key's
  // worker unless it runs (JobQueue). Takes JobQueue.jobMu; never blocks.
  void enqueue(job j);
  // Runs one job (workers only): looks up the folder, the peer's bookkeeping, its link and
  // name (nothing happens, nothing is recorded, when one is missing) and pulls with no engine
  // lock held (seams.pull in place of pull when that is set). Success: the peer's fails go to
  // 0, the generation counts as synced, the folder's status text goes. Failure: the peer
  // backs off (backoffFor), the folder's status becomes "Problem syncing with <name>:
  // <error>" (unless the folder was removed meanwhile),
  // "[label] sync with <name> failed: <error> (retry in <back-off>)" is logged and the peer is
  // evaluated again (arming its retry timer). A pull that failed only on files still being
  // written on the peer (errFileChanging) backs nothing off: its generation waits for the
  // peer's next (jobs.h), the status text is set as for a failure, and the log line ends
  // "(retry once it is quiet there, at the latest in <fallback>)". A failed pull whose link
  // another link to the peer has replaced meanwhile records nothing; the peer is evaluated
  // again, so the job runs over the new link at once. Signals a state change in every case.
  void syncWith(const job& j);

  // ---- pull (engine_pull.cpp; the Puller that applies its plan, puller.h) ----

  // Brings `folder` up to date with the peer at the other end of `link` (`name`: its display
  // name, for texts). Waits for the folder's first scan (or its stop), opens a "sync" stream
  // (20 s), fetches the peer's index (60 s), decides with planPull's rules as the index
  // arrives (a PullPlanner, keeping only the entries it wants) and applies the wanted
  // entries in order, fetching files on the same stream (small ones asked for ahead of their
  // turn, kPullAhead in pull.h, and taken in order; received files are flushed and put in
  // place in batches, receive_batch.h), showing "Syncing with <name> (<i> of <n>)" as the
  // folder's status meanwhile. A failed entry is logged "[label] <path>: <error>"
  // and skipped; the first one, as "<path>: <error>", is the result, though one that is not
  // a file still being written on the peer (errFileChanging) comes before those. The loop
  // stops at a broken stream (isConnError), errUnsynced or errNotThisFolder; after errEmptied
  // only deletions are applied still. Then clears the status, saves the index and, when
  // anything was applied, kicks every control stream. Errors of the stream, its open message
  // and the index request are returned unchanged, with nothing applied and the status
  // untouched. Blocks; call it with no lock held. The stream is closed when it returns.
  Result<> pull(const std::shared_ptr<FolderState>& folder, const std::shared_ptr<Link>& link,
                const std::string& name);

  // ---- serving a peer (engine_serve.cpp, serve.h) ----

  // Serves a peer's requests on a "sync" stream (serveSession over the registered folders)
  // until it says goodbye or the stream fails; the caller closes the stream. Replaced by
  // seams.serveSync when that is set.
  void serveSync(session& s);
  // serveSync for the stream handler, which holds the engine weakly (serving may last long):
  // each folder lookup holds it for that step only. While it runs, each folder asked for is
  // counted as pulled by the session's peer (servedPulls), for evalPeer; when it ends, the
  // peer is evaluated again if a job of such a folder waited since the last file asked for.
  // Takes Engine.mu for each lookup and once at the end.
  static void servePulls(const std::weak_ptr<Engine>& w, session& s);
  // servePulls' end: takes one session's folders (job keys) out of servedPulls; whether a
  // job of one of them was held back since its last file. Takes Engine.mu.
  bool endServedPulls(const std::vector<std::string>& keys);

  // ---- the account's devices (engine_devices.cpp) ----

  // Replaces the device list with the valid records of `list` (validDevice; a later record
  // with the same ID wins). Then, outside the lock: resets the connector's back-off of each
  // device that came online (or, online, came onto the same network); closes every link whose
  // device left the list or changed its key, logging "closing link to {}: no longer on the
  // account" with the device ID; forgets the bookkeeping of devices no longer listed;
  // schedules a save of "peers.json", pokes the connector and signals a state change.
  void SetDevices(const std::vector<Device>& list);
  // Whether a device of this ID with this key belongs to the account: false while this
  // device is marked removed, for IDs not in the list, for this device's own ID, and for a
  // key whose text differs from the listed one. Takes Engine.mu; never fails.
  bool trust(const std::string& deviceID, const PubKey& pub);
  // A TrustFunc calling trust on this engine (held weakly: false once the engine is gone).
  TrustFunc trustFunc();
  // Whether a device of this ID is in the device list (any key). Takes Engine.mu briefly.
  bool listed(const std::string& deviceID);
  // The device list sorted by lower-cased name.
  std::vector<Device> Devices();
  // The listed name, else the name of its announced state, else "another device".
  std::string deviceName(const std::string& deviceID);
  std::string deviceNameLocked(const std::string& deviceID) QMR_REQUIRES(mu);

  // ---- status rows (engine_peer_status.cpp) ----

  // One row per device of Devices(), in that order, this device's included (fillRow). A
  // device counts as reachable only while a connector exists and the device is online or the
  // LAN transport sights it. Takes Engine.mu, connector.mu (ConnectorSeam::waitOf) and the LAN
  // transport's lock one after the other, never two at once: call it with no lock held.
  std::vector<PeerStatus> PeerStatuses();

  // ---- the coordination service (engine_hub.cpp) ----

  // Opens the coordination-service connection to `address` through seams.startService; none
  // without that seam or once stopped. Takes Engine.mu briefly; returns at once.
  std::shared_ptr<Hub> StartService(const std::string& address);
  // A signal from device `from`: handed to seams.onSignal when `from` is on the account's
  // device list, dropped otherwise (and without the seam). No lock is held while it runs.
  void onSignal(const std::string& from, const std::string& payload);
  // This device was removed from the account. The first call sets the configuration's removed
  // mark and saves it (a failure is ignored), then closes every link, logs "this device was
  // removed from the account" and signals a state change; later calls do nothing.
  void markRemoved();
  // A session of hub `h` ended: the hub is cleared when it is still `h` (compared by
  // identity, so an older connection never clears a newer one's), every listed device is
  // shown offline, and a state change is signalled.
  void hubLost(const Hub* h);

  // ---- links (engine_links.cpp) ----

  // Registers a new authenticated link, or refuses it (closes it, no log line): when the
  // engine is stopped, the device is not listed, this device is marked removed, or the
  // registered link of the device is at least as good and still answers a ping (3 s, run
  // with no lock held; a silent one is logged "old link to {} did not answer; replacing it"
  // and closed). A registered link that is replaced is closed. Logs "linked to {} ({})",
  // starts the link's acceptor, control-stream sender and watcher, kicks every control
  // stream and signals a state change. Blocks up to the ping; call it with no lock held.
  void addLink(std::shared_ptr<Link> l);
  // The registered link of a device, or none.
  std::shared_ptr<linkInfo> link(const std::string& deviceID);
  // The registered links that could relay to `target`, in no particular order: those whose
  // peer is not `target`, whose path is not itself relayed (no link crosses two relays) and
  // whose peer last announced `relay` true with `target` in its `reach`. One scan under
  // Engine.mu; never blocks.
  std::vector<std::shared_ptr<linkInfo>> relayCandidates(const std::string& target);

  // ---- control streams and peer state (engine_control.cpp) ----

  // Wakes every control-stream sender (never blocks). announce is the same, named for a
  // change of this device's own state.
  void kickAll();
  void announce() { kickAll(); }
  // This device's state now: the configured name, every registered folder, the device IDs of
  // the registered links that are not relayed (sorted), relay true.
  PeerState myState();
  // Takes in a state received from a device's control stream: ignored when over the limits;
  // stored otherwise (folder entries over the limits dropped). When it changed
  // (stateChanged): schedules a save, signals a state change and pokes the connector. In
  // every case evaluates the device for sync jobs.
  void onPeerState(const std::string& deviceID, const PeerState& st);
  // A copy of a device's bookkeeping, or none.
  std::optional<peerState> peerInfo(const std::string& deviceID);

  // ---- "peers.json" (engine_peer_cache.cpp) ----

  // Writes "peers.json" 2 seconds from now unless a delayed write is already pending (which
  // then writes the newer data too). A delayed write that comes due after Stop is skipped:
  // Stop wrote the same data, and a newer engine may own the file by then.
  void scheduleSave();
  // Writes "peers.json" now (the data directory is made if missing; a failure leaves the old
  // file). Concurrent saves are serialised and never write older data over newer.
  void saveCacheNow();
  std::string cachePath() const;

  // ---- for tests ----

  // The engine's task set: tests keep it to await the end of every task.
  const std::shared_ptr<TaskSet>& tasks() const { return taskSet; }
  // Number of completed writes of "peers.json".
  int cacheWritesForTest() const;
  // Registers a folder without starting its task.
  void addFolderForTest(std::shared_ptr<FolderState> f);
  // Workers enqueue has started so far, and the keys a worker runs for now.
  uint64_t workersStartedForTest();
  size_t workersRunningForTest();
  // Records a generation as synced from a device, as a finished sync would.
  void setSyncedForTest(const std::string& deviceID, const std::string& folderID, int64_t gen);

 private:
  friend std::shared_ptr<Engine> NewEngine(Options opt);

  static void pruner(std::shared_ptr<Signal> stop, std::string dataDir, Clock& clock);

  // links
  static void watchLink(std::weak_ptr<Engine> w, std::shared_ptr<linkInfo> li);
  void linkGone(const std::shared_ptr<linkInfo>& li);
  // control
  static void acceptStreams(std::weak_ptr<Engine> w, std::shared_ptr<linkInfo> li);
  static void handleStream(std::weak_ptr<Engine> w, std::shared_ptr<linkInfo> li,
                           std::shared_ptr<Conn> stream);
  static void runControl(std::weak_ptr<Engine> w, std::shared_ptr<linkInfo> li);
  static std::optional<PeerState> stateOf(const std::weak_ptr<Engine>& w);
  peerState& peerLocked(const std::string& deviceID) QMR_REQUIRES(mu);
  // cache
  void loadCache();
  void savedLater();

  void pokeConnector();
  // registry
  std::shared_ptr<FolderState> makeFolder(const Folder& f);
  std::vector<Folder> folderRecordsLocked() const QMR_REQUIRES(mu);  // sorted by labelKey

  const Options opt;
  const std::shared_ptr<const Identity> id;
  Clock& clk;
  const std::shared_ptr<TaskSet> taskSet = TaskSet::create();
  const std::shared_ptr<Signal> stopCh;
  // The parts with a leaf lock of their own.
  const std::shared_ptr<UpdateNotifier> updates;  // of update(); shared with its task
  JobQueue jobQueue;                              // the sync jobs waiting for their worker
  PeerCacheWriter cacheWriter;                    // writes "peers.json"

  mutable Mutex mu{"Engine.mu"};
  std::shared_ptr<Config> cfg QMR_GUARDED_BY(mu);
  // folder ID -> registered folder
  std::map<std::string, std::shared_ptr<FolderState>> folders QMR_GUARDED_BY(mu);
  // device ID -> bookkeeping of another device
  std::map<std::string, peerState> peers QMR_GUARDED_BY(mu);
  // folder ID -> progress or problem text
  std::map<std::string, std::string> status QMR_GUARDED_BY(mu);
  // device ID -> the account's device; only valid records
  std::map<std::string, Device> devices QMR_GUARDED_BY(mu);
  // device ID -> the one registered link of the device
  std::map<std::string, std::shared_ptr<linkInfo>> links QMR_GUARDED_BY(mu);
  bool started QMR_GUARDED_BY(mu) = false;
  bool stopped QMR_GUARDED_BY(mu) = false;
  std::shared_ptr<Hub> hub QMR_GUARDED_BY(mu);
  std::shared_ptr<Transport> lanT QMR_GUARDED_BY(mu);
  std::shared_ptr<Transport> udpT QMR_GUARDED_BY(mu);
  std::shared_ptr<ConnectorSeam> conn QMR_GUARDED_BY(mu);
  uint64_t saveSeq QMR_GUARDED_BY(mu) = 0;  // numbers the copies taken for "peers.json"

  // A peer's pull of a folder that this device is serving (servePulls).
  struct ServedPull {
    int sessions = 0;      // serving sessions that asked for the folder
    bool waiting = false;  // evalPeer held a job back since the last file the peer asked for
  };
  // job key (jobKey) -> the peer's pull of the folder being served; absent: none
  std::map<std::string, ServedPull> servedPulls QMR_GUARDED_BY(mu);

  // jobs: a worker runs the jobs of its key (JobQueue::next) until none is left
  static void worker(std::weak_ptr<Engine> w, std::string key);
};

// Creates the engine from the options (defaults applied) and loads "peers.json": its
// devices become the device list, every one offline, and their states the peers' states.
// Cannot fail; starts no task and opens no port.
std::shared_ptr<Engine> NewEngine(Options opt);

}  // namespace qmr
