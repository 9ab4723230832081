// app_model.h: the app's one model. It owns the view state (the latest snapshot, the recovered
// files, the start error, the selected page, the one pending alert), opens the core once,
// follows it on the "core-pump" thread (core_pump.h) and runs the user's commands off the main
// thread, turning a failure into an alert. Widgets read it and listen to its *Changed signals;
// it reaches the core only through its CoreClient.
//
// Threads: every method, every change of the published state and every signal is on the thread
// that owns the model (the GUI thread). The pump and run()'s work never touch its fields: they
// hand results back with QMetaObject::invokeMethod(this, ..., Qt::QueuedConnection), which Qt
// drops when the model is gone. run()'s work runs on the model's own QThreadPool, so a slow
// command (a 15 s "delete_account") never holds up Qt's global pool.
//
// Lifetime: created by the program (one per process: the core holds one open data directory),
// started once when the event loop runs, stopped at quit: stop() joins the pump (at most one
// 1 s wait), then closes the core; completions of commands still running are dropped. The
// destructor stops it and waits for running commands, which hold its CoreClient.
#pragma once

#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/model/alert_info.h"
#include "app/model/core_client.h"
#include "app/model/core_error.h"
#include "app/model/core_functions.h"
#include "app/model/core_model.h"
#include "app/model/core_pump.h"
#include "app/model/page.h"
#include "app/model/read_order.h"
#include "app/model/tone.h"

namespace qmr::app {

inline const QString kDidntWork = QStringLiteral("That didn't work");

class AppModel : public QObject {
  Q_OBJECT

 public:
  struct Options {
    QString dataDir;                 // the core's data directory; the core creates it
    std::optional<QString> service;  // the coordination service; empty: stored, not sent
    CoreFunctions core = CoreFunctions::real();
    SteadyNow now;  // the pump's clock; empty: steady_clock
  };
  // dataDir: QMR_DATA when set and not empty, else GenericDataLocation + "/Quillmere+";
  // service: QMR_SERVICE when set, even empty.
  static Options fromEnvironment();

  explicit AppModel(Options options, QObject* parent = nullptr);
  ~AppModel() override;

  // Only the first call does anything, also after a failed one. Opens the core; on failure
  // startError() is the failure's text word for word and nothing else starts. On success reads
  // "snapshot" once (a failure is ignored) and starts the pump. Blocks while the core opens.
  void start();
  // Joins the pump, then closes the core when start() opened it (a core that never opened is
  // not closed). Completions of run() that arrive later are dropped. Idempotent.
  void stop();

  // Reads "snapshot" now and applies it; a failure keeps the snapshot shown. Blocks. A pump
  // read that began before this one and answers later is not shown over it.
  void refresh();
  // Reads "recovered" now and publishes it (even unchanged); null or a failure: empty. Blocks.
  void reloadRecovered();

  // Replaces the pending alert with a notice (a fresh id).
  void show(const QString& title, const QString& message);
  // Replaces the pending alert with a confirmation (a fresh id).
  void confirm(const QString& title, const QString& message, const QString& confirmLabel,
               bool destructive, std::function<void()> action);
  // The window answered the pending alert.
  void clearAlert();

  // Runs `work` on the model's pool and returns at once. Then, on the model's thread: a failure
  // becomes show(title, the error's message); the snapshot is re-read as refresh() does; `then`
  // runs, after a failure as after success. Nothing of this happens after stop().
  using Work = std::function<CoreResult<>(const CoreClient&)>;
  void run(Work work, std::function<void()> then = {}, const QString& title = kDidntWork);
  // The usual command: one state-changing method with its arguments.
  void run(const QString& method, const CoreArgs& args, std::function<void()> then = {},
           const QString& title = kDidntWork);

  // Runs `method` on the model's pool and returns at once; `done` gets the decoded result on
  // the model's thread, before anything queued after it. Nothing of this happens after stop().
  // For a call whose answer the interface needs but which may take long: a restore across
  // volumes copies the file, which would freeze the window on the GUI thread.
  template <class T>
  void callInBackground(const QString& method, const CoreArgs& args,
                        std::function<void(CoreResult<T>)> done) {
    if (stopped) return;
    pool.start([this, method, args, done = std::move(done)]() mutable {
      auto r = client.call<T>(method, args);
      QMetaObject::invokeMethod(
          this,
          [this, r = std::move(r), done = std::move(done)]() mutable {
            if (!stopped) done(std::move(r));
          },
          Qt::QueuedConnection);
    });
  }

  // As above for work that decides on the pool what to call (it may read state there, such as
  // the recording token, and may make no call at all). `done` runs on the model's thread, so
  // a caller that may be gone by then (a page) guards itself with a QPointer.
  template <class T>
  void callInBackground(std::function<CoreResult<T>(const CoreClient&)> work,
                        std::function<void(CoreResult<T>)> done) {
    if (stopped) return;
    pool.start([this, work = std::move(work), done = std::move(done)]() mutable {
      auto r = work(client);
      QMetaObject::invokeMethod(
          this,
          [this, r = std::move(r), done = std::move(done)]() mutable {
            if (!stopped) done(std::move(r));
          },
          Qt::QueuedConnection);
    });
  }

  // For the quick calls the interface makes on its own thread ("check_folder",
  // "restore_recovered", "sign_in", "apple_nonce", "cancel_sign_in").
  const CoreClient& core() const { return client; }

  // Published state.
  const Snapshot& snap() const { return snapshot; }
  const QList<RecoveredFile>& recovered() const { return recoveredFiles; }
  const std::optional<QString>& startError() const { return startErr; }
  Page page() const { return currentPage; }
  void setPage(Page p);
  const std::optional<AlertInfo>& alert() const { return pendingAlert; }

  std::chrono::system_clock::time_point startedAt() const { return created; }
  // How long ago the model was made, on its clock (Options::now), so rules that count from
  // the start run on a test's clock too.
  std::chrono::steady_clock::duration sinceStart() const;
  const QString& dataDir() const { return opts.dataDir; }
  const std::optional<QString>& service() const { return opts.service; }
  bool pumpRunning() const { return pump && pump->running(); }

  // Derived texts and tones of the published state (presentation.h), in the user's locale.
  Tone tone(const Folder& f) const;
  QString detail(const Folder& f) const;
  QString text(const Device& d) const;
  Tone tone(const Device& d) const;
  QList<Device> sortedDevices() const;
  QString statusLine() const;
  Tone statusTone() const;
  QString menuBarSymbol() const;

 signals:
  void snapshotChanged();
  void recoveredChanged();
  void startErrorChanged();
  void pageChanged();
  void alertChanged();

 private:
  // Shows `s` unless a read that began after its one (`ticket`) was shown already.
  void apply(Snapshot s, ReadOrder::Ticket ticket);
  std::chrono::steady_clock::time_point steadyNow() const;
  void finishRun(std::optional<CoreError> error, const std::function<void()>& then,
                 const QString& title);

  Options opts;
  const std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point createdSteady;  // on opts.now
  CoreClient client;
  Snapshot snapshot;
  QList<RecoveredFile> recoveredFiles;
  std::optional<QString> startErr;
  Page currentPage = Page::Folders;
  std::optional<AlertInfo> pendingAlert;
  bool started = false;
  bool opened = false;   // start() opened the core; stop() closes it once
  bool stopped = false;  // stop() ran: late completions are dropped
  QThreadPool pool;      // run()'s work; waited for by the destructor before `client` goes
  ReadOrder reads;       // tickets of refresh() and the pump's reads
  std::unique_ptr<CorePump> pump;  // last: joined first
};

}  // namespace qmr::app
