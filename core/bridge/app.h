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
// Locks: App.mu (after the bridge lock, before Engine.mu and Service.mu) guards the connection,
// the browser sign-in state and the account-token cache.
// Tasks: the account-token loop and one waiter per browser sign-in run on the App's own task
// set; each holds the App while it runs, and Stop ends them and waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/account_client.h"
#include "core/account/config.h"
#include "core/account/identity.h"
#include "core/account/sign_in_flow.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/notify.h"
#include "core/bridge/folder_commands.h"
#include "core/bridge/join_request.h"
#include "core/bridge/snapshot.h"
#include "core/net/service.h"
#include "core/sync/engine.h"
#include "core/sync/recovered.h"
#include "core/sync/task_set.h"

namespace qmr {

struct AppOptions {
  std::string Service;  // coordination-service base address; "" = from the configuration
  qmr::Options Engine;  // only the ports are set by the opener; OpenApp fills in the rest
  // Limits and trust of every service connection; tests shorten the limits and name their
  // own certificate authority.
  ServiceOptions serviceForTest;
  // Runs every account-service request in place of accountRequest when set (tests record
  // the requests and pass them on).
  std::function<decltype(accountRequest)> accountRequestForTest;
  // Runs the engine without a connector (the status rows then show every other device
  // "offline"): for tests that make every link by hand and would otherwise race it.
  bool noConnectorForTest = false;
};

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
  // Drops the service connection, ends a browser sign-in in progress ("sign-in cancelled"),
  // cancels every account request under way, waits for the token loop and the sign-in waiters
  // to end, and stops the engine. Afterwards no connection is opened and no loop is started.
  // Idempotent.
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
  // it when the configuration holds an account not marked removed. Does nothing once stopped.
  void startService();

  // Service operations (app_service.cpp), called with no lock held.
  //
  // Removes a device from the account: this device's own ID signs this device out
  // (SignOut); any other ID asks the service ({"t":"remove","id":…}) and waits up to 10 s.
  // Errors: "Not signed in." without a connection, the request's (Service::Request).
  Result<> RemoveDevice(const std::string& deviceID);
  // Signs this device out: when registered at the account service, tells it (accountSignOut);
  // clears the cached account token; takes the connection, asks the service to remove this
  // device (8 s, outcome ignored) and closes it; then, under Engine.mu, forgets the account,
  // clears the removed mark and saves (a failure is ignored); drops the engine's hub and
  // empties its device list; reports a state change. Never fails. Folders, indexes, recovered
  // files and the device key stay.
  Result<> SignOut();

  // ---- accounts and sign-in (app_account.cpp, app_sign_in.cpp) ----
  // Called with no lock held. App.mu guards the sign-in state and the token cache and is never
  // held during a request, nor together with Engine.mu. Every request ends when Stop runs.
  //
  // One account-service request (accountRequest) to accountBase(options' Service address).
  Result<AccountAnswer> accountCall(const std::shared_ptr<Context>& ctx, std::string_view method,
                                    std::string_view path, const std::optional<AccountBody>& body,
                                    std::string_view token);
  // An account token no older than 600 s (on the App's clock): the cached one, else a new one
  // (token challenge, then the signed challenge), which is cached. Two callers that find the
  // cache stale may both fetch; the later store wins. A failure leaves the cache as it was:
  // accountCall's errors, Protocol "the account service sent no challenge" / "the account
  // service sent no token" for a 200 without it.
  Result<std::string> accountToken(const std::shared_ptr<Context>& ctx);
  // Caches `token` with the current time; "" empties the cache.
  void setAccountToken(const std::string& token);
  // Starts the token loop unless it runs (or the App is stopped). Each pass, the first at once
  // and each next 15 s after the previous ended, hands the coordination service a token when
  // its connection is connected and is new, has a new session, or was handed one 600 s ago.
  // The loop ends when the account is gone, not registered at the account service, or the
  // device is marked removed; when the account service answers "signed out" (the device is
  // then marked removed and the connection closed); and when the App stops.
  void startTokenLoop();
  // Whether the token loop runs now (set when it starts, cleared when it has ended).
  bool tokenLoopRunningForTest();
  // Replaces the 15 s between the token loop's passes for every loop that starts afterwards in
  // this process. Programs that drive a core on the real clock from another process set it
  // before opening the core, so that a first pass that found the connection not yet ready is
  // followed promptly; tests in this process move their FakeClock instead.
  static void setTokenPassEveryForTest(Duration every);
  // True when the configuration holds an account registered at the account service ("varnel").
  bool AccountSignedIn();
  // "email_code": asks for a one-time code for the address (30 s).
  Result<> AccountEmailCode(const std::string& email);
  // "email_signup", "email_reset", "email_code_signin", "email_login": signs in by e-mail
  // (emailSignInBody's rules), then registers the device (joinMesh, provider "email", the
  // normalised address as display), all within 60 s after the verifier is computed.
  Result<> AccountEmailSignIn(const std::string& email, const std::string& code,
                              const std::string& password);
  // "Enter your password." (Code::Invalid) for an empty password (blanks count as
  // characters); else AccountEmailSignIn with no code.
  Result<> EmailSignIn(const std::string& email, const std::string& password);
  // Tells the account service that this device leaves (10 s, outcome ignored) and empties the
  // token cache in every case.
  void accountSignOut();
  // Deletes the account at the account service (30 s): accountToken's or the request's error.
  Result<> accountDelete();

  // "sign_in": starts a browser sign-in with the built-in provider of that ID and returns the
  // URL to open. A pending one ends ("sign-in cancelled"). Errors: "sign-in with <id> is not
  // set up in this build" (NotFound); StartSignIn's.
  Result<std::string> BeginSignIn(const std::string& providerID);
  // "cancel_sign_in": ends the browser sign-in in progress, if any; the next snapshot shows
  // none pending and no error. Never fails.
  void CancelSignIn();
  // Exchanges a provider's ID token for an account token ("/v1/app/signin") and registers the
  // device (joinMesh) under ctx. `code`: the authorization code, if any; `browser`: it came
  // through the browser flow.
  Result<> accountSignIn(const std::shared_ptr<Context>& ctx, const std::string& provider,
                         const std::string& idToken, const std::string& code, bool browser);
  // "apple_sign_in" ("apple", token and code) and "test_sign_in" ("test", token alone):
  // accountSignIn within 30 s, not through the browser.
  Result<> signInWith(const std::string& provider, const std::string& idToken,
                      const std::string& code);
  // Registers the device with the coordination service (joinRequest), completes the sign-in,
  // then caches the account token, marks the account registered at the account service and
  // starts the token loop. The token is cached only once the sign-in is complete, so a failed
  // one never leaves another account's token behind.
  Result<> joinMesh(const std::shared_ptr<Context>& ctx, const std::string& token,
                    const std::string& provider, const std::string& display);
  // Stores the account (not yet "varnel"), clears the removed mark and saves; takes the device
  // list; opens the service connection; logs "signed in: account {}, device {}". Errors:
  // "the service registered a different device" (Protocol) when `r` names another device;
  // the save's (the configuration is then put back as it was); Cancelled once stopped.
  Result<> completeSignIn(const RegisterResult& r, const std::string& provider,
                          const std::string& display);
  // "delete_account": deletes the account at the account service (when registered there) and
  // at the coordination service, then ends signed out, not marked removed. Errors: "Not signed
  // in." without a connection; "Not connected to the Quillmere service. Check the internet
  // connection and try again."; accountDelete's; the service's refusal. Each leaves the device
  // signed in; once the account service has deleted the account the record is no longer
  // marked registered there, so a retry asks the coordination service alone.
  Result<> DeleteAccount();

  // Method operations.
  std::string AppleNonce() const;  // DeviceNonce of this device's public key

  // Folder, device and recovered-file operations (folder_commands.cpp). Each copies the
  // records of the folders the engine syncs (Engine::Folders) under Engine.mu, then works on
  // the file system with no lock held.
  //
  // Whether `path` (taken as given) may be synced: the refusal of checkPath (with the data
  // directory and the home folder), else the clash with a synced folder (Engine's
  // pathConflict, in label order), else the size warning (sizeUp on the App's clock, up to about 2
  // s), else describeContents as the note. Never fails.
  FolderCheck CheckFolder(const std::string& path);
  // Renames this device: deviceName() of `name`, or "Use a name of 1 to 64 characters."
  // (Code::Invalid) when that is none (also for a control, format or separator character
  // inside it). The name is set and the configuration saved under Engine.mu; a failed save
  // puts the old name back and is returned unchanged. Then the service is told
  // (tellServiceName), every control stream resends this device's state and a state change is
  // reported.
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

  // Tells the service this device's configured name (Service::tellName: at once when its
  // session is ready, up to 10 s, outcome ignored; else when the next session is ready). With
  // no connection nothing is sent: the next one's first ready session sends the name when the
  // service lists this device under another.
  void tellServiceName();
  // Forgets the account: under Engine.mu clears it and the removed mark and saves (a failed save
  // is ignored), then drops the engine's hub and empties its device list. Folders, indexes,
  // recovered files and the device key stay.
  void forgetAccount();

  // The token loop's memory of its last successful hand-over.
  struct HandOver {
    std::weak_ptr<Service> conn;  // weak: an old connection is not kept alive for the compare
    int64_t gen = 0;
    std::optional<Time> at;
  };
  void tokenLoopRun();
  // One pass; false when the loop ends.
  bool tokenPass(HandOver& last);
  // The account service answered "signed out": mark removed, drop the connection.
  // `accountID`: the account the failing pass was for; a device that has left it meanwhile
  // (signed out, or signed in elsewhere) is left alone.
  void signedOutByAccountService(const std::string& accountID);
  // Waits for the flow's result until ctx ends (600 s), signs in with it under the same ctx,
  // and records the outcome when the flow is still the pending one.
  void signInWaiter(std::shared_ptr<SignInFlow> f, std::shared_ptr<Context> ctx);
  // Runs `fn` on a task of its own that Stop waits for; false when none could be started.
  bool spawn(std::string name, std::function<void()> fn);

  // Cancelled by Stop: the parent of every request and wait of the sign-in and the token loop.
  const std::shared_ptr<Context> life;
  const std::shared_ptr<TaskSet> tasks = TaskSet::create();  // the token loop, the waiters

  Mutex mu{"App.mu"};
  std::shared_ptr<Service> svc QMR_GUARDED_BY(mu);      // none while signed out or removed
  std::shared_ptr<SignInFlow> flow QMR_GUARDED_BY(mu);  // the browser sign-in in progress
  std::string signErr QMR_GUARDED_BY(mu);               // the last failed browser sign-in's text
  std::string signing QMR_GUARDED_BY(mu);    // provider name of the pending one, "" when none
  std::string acctToken QMR_GUARDED_BY(mu);  // cached account token, "" when none
  Time acctAt QMR_GUARDED_BY(mu){};          // when acctToken was obtained
  // Bumped by every setAccountToken: a fetch that began before a newer store does not replace it.
  uint64_t acctEpoch QMR_GUARDED_BY(mu) = 0;
  bool tokenLoop QMR_GUARDED_BY(mu) = false;  // the token loop runs
  bool stopped QMR_GUARDED_BY(mu) = false;    // Stop has run
};

// Loads or creates the device identity and the configuration in `dataDir`, and creates the
// engine; starts nothing and logs nothing. The identity or configuration error is returned
// unchanged ("the device key could not be read: …", a file-system error).
Result<std::shared_ptr<App>> OpenApp(const std::string& dataDir, AppOptions opt,
                                     Clock& clock = realClock());

}  // namespace qmr
