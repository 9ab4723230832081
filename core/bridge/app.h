// app.h: the core's one application object behind the C interface. App owns the device
// identity, the configuration (shared with the engine), the engine and the coordination-service
// connection, and turns every state change in the core into a wake-up of the app's waiting
// thread (WaitChanged).
//
// Ownership: the bridge holds the open App through std::shared_ptr; a method that copied the
// pointer before qmr_close finishes on it. No task holds a raw App*: the engine's update
// callback keeps only the shared change notification alive.
// Threads: OpenApp and Start run on the opening thread under the bridge lock; methods and
// WaitChanged run on the app's threads, several at once; Stop runs once, on the closing thread.
// Locks: App.mu (after the bridge lock, before Engine.mu and Service.mu) guards the connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/account/config.h"
#include "core/account/identity.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/notify.h"
#include "core/bridge/folder_commands.h"
#include "core/net/service.h"
#include "core/bridge/snapshot.h"
#include "core/sync/engine.h"
#include "core/sync/recovered.h"

namespace qmr {

struct AppOptions {
  std::string Service;  // coordination-service base address; "" = from the configuration
  qmr::Options Engine;  // only the ports are set by the opener; OpenApp fills in the rest
  // Limits and trust of every service connection; tests shorten the limits and name their
  // own certificate authority.
  ServiceOptions serviceForTest;
};

// "not implemented yet": the answer of an operation whose part of the core is not built yet.
extern const Error errNotImplemented;

// After a reported change, WaitChanged waits this long so that one report covers a burst.
inline constexpr auto kChangePause = std::chrono::milliseconds(50);

class App : public std::enable_shared_from_this<App> {
 public:
  // Use OpenApp. `clock` (realClock() or a test's FakeClock) must outlive the App.
  App(std::string dataDir, AppOptions opt, std::shared_ptr<const Identity> id,
      std::shared_ptr<Config> cfg, std::shared_ptr<Notify> changed, Clock& clock);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the engine. Its error is returned unchanged; whatever started before it keeps
  // running until Stop, which the caller must then run.
  Result<> Start();
  // Drops the service connection and stops the engine. Idempotent.
  void Stop();
  // Makes every later Start fail with the hook's error, after the engine started, when the
  // hook returns one (null hook: none). Not thread-safe: set it while no App starts.
  static void setStartHookForTest(std::function<Result<>(App&)> hook);

  // Reports a state change. Never blocks; callable from any thread under any lock.
  void notify();
  // Waits up to `timeout` (negative counts as 0) for a reported change. On a change it waits
  // kChangePause more, absorbs one change reported meanwhile, and returns true; a change that
  // is already pending wins over a time-out of 0. Both waits run on the App's clock.
  bool WaitChanged(std::chrono::milliseconds timeout);
  // The current coordination-service connection, or "Not signed in." (Code::Unavailable).
  Result<std::shared_ptr<Service>> service();
  // Replaces the coordination-service connection: closes the current one (holding App.mu
  // while its closing handshake runs, bounded by the socket's close limit), opens a new one
  // to the options' address (Engine::StartService), then reports a state change. Start runs
  // it when the configuration holds an account not marked removed.
  void startService();

  // Service operations (app_service.cpp), called with no lock held.
  //
  // Removes a device from the account: this device's own ID signs this device out
  // (SignOut); any other ID asks the service ({"t":"remove","id":…}) and waits up to 10 s.
  // Errors: "Not signed in." without a connection, the request's (Service::Request).
  Result<> RemoveDevice(const std::string& deviceID);
  // Signs this device out: takes the connection, asks the service to remove this device
  // (8 s, outcome ignored) and closes it; then, under Engine.mu, forgets the account, clears
  // the removed mark and saves (a failure is ignored); drops the engine's hub and empties its
  // device list; reports a state change. Never fails. Folders, indexes, recovered files and
  // the device key stay.
  Result<> SignOut();

  // Method operations.
  std::string AppleNonce() const;  // DeviceNonce of this device's public key
  // "Enter your password." (Code::Invalid) for an empty password; blanks count as characters.
  Result<> EmailSignIn(const std::string& email, const std::string& password);
  void CancelSignIn();  // ends the browser sign-in in progress, if any

  // Folder, device and recovered-file operations (folder_commands.cpp). Each copies the
  // records of the folders the engine syncs (Engine::Folders) under Engine.mu, then works on
  // the file system with no lock held.
  //
  // Whether `path` (taken as given) may be synced: the refusal of checkPath (with the data
  // directory and the home folder), else the clash with a synced folder (Engine's
  // pathConflict, in label order), else the size warning (sizeUp on the App's clock, up to about 2 s), else
  // describeContents as the note. Never fails.
  FolderCheck CheckFolder(const std::string& path);
  // Renames this device: deviceName() of `name`, or "Use a name of 1 to 64 characters."
  // (Code::Invalid). The name is set and the configuration saved under Engine.mu; a failed
  // save puts the old name back and is returned unchanged. Then every control stream resends
  // this device's state and a state change is reported. With a service connection the service
  // is told too ({"t":"rename","name":…}, up to 10 s, its outcome ignored).
  Result<> RenameDevice(const std::string& name);
  // The recovered files, newest first (listRecovered). Never fails.
  std::vector<RecoveredFile> Recovered();
  // restoreRecovered into the configured folders; reports a state change when done. Its
  // errors unchanged.
  Result<std::string> RestoreRecovered(const std::string& path);
  // deleteRecovered; reports a state change after any removal attempt. Its errors unchanged.
  Result<> DeleteRecovered(const std::string& path);

  // Folder registry operations (app_folders.cpp), called with no lock held.
  //
  // Starts syncing the folder at `path`: cleans it lexically, runs CheckFolder on it again
  // (a problem fails with its text, Code::Invalid; the note is ignored), and hands Engine's
  // AddFolder a new record: a random ID, cleanLabel of the last element, the cleaned path and
  // its homeRel. Engine::AddFolder's errors unchanged. Up to about 2 s (the size walk).
  Result<> AddFolder(const std::string& path);
  // Syncs, at `path`, the folder another device offers under `folderID`: takes the label of the
  // last offer of that ID among Engine's NetworkFolders, cleans the path lexically, runs
  // CheckFolder on it (a problem fails with its text, Code::Invalid) and hands Engine's
  // AddFolder the offered ID and label as they are, the cleaned path and its homeRel.
  // "That folder is not offered by any device right now." (Code::NotFound) when no offer has
  // that ID or its label is empty, and for an ID that is not one plain file-name element (it
  // names files under index/ and trash/). Engine::AddFolder's errors unchanged. Up to about 2 s.
  Result<> JoinFolder(const std::string& folderID, const std::string& path);
  // Engine::RemoveFolder; never fails, an unknown ID included.
  void RemoveFolder(const std::string& folderID);
  // The snapshot document (snapshot.cpp). Never fails. Takes Engine.mu, App.mu and each
  // folder's mutex one after another, never two at once; stats each folder's path and walks
  // the recovered files.
  qmr::Snapshot Snapshot();

  const std::string& dataDir() const { return dir; }
  const Identity& identity() const { return *id; }
  Engine& engine() { return *eng; }

 private:
  const std::string dir;
  const AppOptions opt;  // Service completed by OpenApp
  const std::shared_ptr<const Identity> id;
  const std::shared_ptr<Config> cfg;  // fields guarded by Engine.mu
  const std::shared_ptr<Notify> changed;
  Clock& clock;  // kept alive by whoever opened the App (see the constructor)
  std::shared_ptr<Engine> eng;

  // Tells the service this device's new name, when connected; up to 10 s, outcome ignored.
  void tellServiceName(const std::string& name);

  Mutex mu{"App.mu"};
  std::shared_ptr<Service> svc QMR_GUARDED_BY(mu);  // none while signed out or removed
};

// Loads or creates the device identity and the configuration in `dataDir`, and creates the
// engine; starts nothing and logs nothing. The identity or configuration error is returned
// unchanged ("the device key could not be read: …", a file-system error).
Result<std::shared_ptr<App>> OpenApp(const std::string& dataDir, AppOptions opt,
                                     Clock& clock = realClock());

}  // namespace qmr
