/*
 * Moves state between the core and the widgets. Snapshots come from refresh() on the model's
 * thread and from the pump by queued call; both paths end in apply(), which publishes them and
 * re-reads the recovered files when needed. Commands travel the other way: run() hands work to the
 * pool, and finishRun() brings the outcome back to the model's thread. The stopped flag cuts off
 * both return paths once stop() has begun.
 */
#include "app/model/app_model.h"

#include <QMetaObject>
#include <QStandardPaths>
#include <QUuid>
#include <utility>

#include "app/model/presentation.h"

namespace qmr::app {

AppModel::Options AppModel::fromEnvironment() {
  Options o;
  QString data = qEnvironmentVariable("QMR_DATA");
  if (data.isEmpty()) {
    data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Quillmere+");
  }
  o.dataDir = data;
  if (qEnvironmentVariableIsSet("QMR_SERVICE")) o.service = qEnvironmentVariable("QMR_SERVICE");
  return o;
}

// The client is built from opts.core, not from the parameter, which has already been moved from;
// this relies on opts being declared before client.
AppModel::AppModel(Options options, QObject* parent)
    : QObject(parent), opts(std::move(options)), client(opts.core) {
  createdSteady = steadyNow();
}

std::chrono::steady_clock::time_point AppModel::steadyNow() const {
  return opts.now ? opts.now() : std::chrono::steady_clock::now();
}

std::chrono::steady_clock::duration AppModel::sinceStart() const {
  return steadyNow() - createdSteady;
}

AppModel::~AppModel() {
  stop();
  pool.waitForDone();
}

void AppModel::start() {
  if (started) return;
  started = true;  // before anything can fail: a failed start is never retried
  // No sandbox on Linux: there is no stored folder access to restore before the core opens,
  // nor any to prune after the first snapshot (folder_access.h).
  if (auto opened_ = client.open(opts.dataDir, opts.service); !opened_) {
    startErr = opened_.error().message;
    emit startErrorChanged();
    return;
  }
  opened = true;
  // The first snapshot is published before start() returns, without waiting for the pump's first
  // queued delivery.
  refresh();
  // The callback only posts to the model's thread, and the ticket travels with its snapshot so
  // that apply() can judge its age on arrival.
  pump = std::make_unique<CorePump>(
      client, reads, opts.now, [this](Snapshot s, ReadOrder::Ticket ticket) {
        QMetaObject::invokeMethod(
            this, [this, s = std::move(s), ticket]() mutable { apply(std::move(s), ticket); },
            Qt::QueuedConnection);
      });
  pump->start();
}

void AppModel::stop() {
  // Set before the join, so a snapshot the pump has already queued is dropped by apply(). The pump
  // uses the client, so it must be gone before the core closes.
  stopped = true;
  if (pump) pump->stop();
  pump.reset();
  if (opened) {
    opened = false;
    client.close();
  }
}

void AppModel::refresh() {
  // The ticket is taken before the call, so reads are ordered by when they began, not by when they
  // answered.
  auto ticket = reads.begin();
  if (auto s = client.call<Snapshot>(QStringLiteral("snapshot"))) apply(std::move(*s), ticket);
}

void AppModel::reloadRecovered() {
  auto list = client.call<QList<RecoveredFile>>(QStringLiteral("recovered"));
  recoveredFiles = list ? std::move(*list) : QList<RecoveredFile>{};
  emit recoveredChanged();
}

void AppModel::apply(Snapshot s, ReadOrder::Ticket ticket) {
  if (stopped) return;
  // The pump hands its reads over with a queued call: one that began before a refresh() can
  // arrive after it and would put an older state back.
  if (!reads.admit(ticket)) return;
  // Must be saved before the move below overwrites the snapshot.
  int64_t oldCount = snapshot.recovered;
  if (!(s == snapshot)) {
    snapshot = std::move(s);
    emit snapshotChanged();
  }
  // The second condition retries a failed read: if the count stays at 2 but reloadRecovered() left
  // the list empty, the next admitted snapshot reads it again, even when nothing else changed.
  if (snapshot.recovered != oldCount || (snapshot.recovered > 0 && recoveredFiles.isEmpty())) {
    reloadRecovered();
  }
}

void AppModel::setPage(Page p) {
  if (p == currentPage) return;
  currentPage = p;
  emit pageChanged();
}

void AppModel::show(const QString& title, const QString& message) {
  pendingAlert = AlertInfo{QUuid::createUuid(), title, message, std::nullopt, false, {}};
  emit alertChanged();
}

void AppModel::confirm(const QString& title, const QString& message, const QString& confirmLabel,
                       bool destructive, std::function<void()> action) {
  pendingAlert =
      AlertInfo{QUuid::createUuid(), title, message, confirmLabel, destructive, std::move(action)};
  emit alertChanged();
}

void AppModel::clearAlert() {
  if (!pendingAlert) return;
  pendingAlert.reset();
  emit alertChanged();
}

void AppModel::run(Work work, std::function<void()> then, const QString& title) {
  if (stopped) return;
  pool.start([this, work = std::move(work), then = std::move(then), title]() mutable {
    auto r = work(client);
    std::optional<CoreError> error;
    if (!r) error = r.error();
    QMetaObject::invokeMethod(
        this,
        [this, error = std::move(error), then = std::move(then), title] {
          finishRun(error, then, title);
        },
        Qt::QueuedConnection);
  });
}

void AppModel::run(const QString& method, const CoreArgs& args, std::function<void()> then,
                   const QString& title) {
  // The lambda holds copies of method and args because it runs on the pool after the caller has
  // returned.
  run(
      [method, args](const CoreClient& c) -> CoreResult<> {
        auto r = c.call<Nothing>(method, args);
        if (!r) return failed(r.error());
        return {};
      },
      std::move(then), title);
}

void AppModel::finishRun(std::optional<CoreError> error, const std::function<void()>& then,
                         const QString& title) {
  // stop() may have run while the completion was queued. Otherwise the order matters: `then` runs
  // last, so it sees the refreshed snapshot and can replace the failure's alert.
  if (stopped) return;
  if (error) show(title, error->message);
  refresh();
  if (then) then();
}

Tone AppModel::tone(const Folder& f) const { return folderTone(f); }
QString AppModel::detail(const Folder& f) const { return folderDetail(f); }
QString AppModel::text(const Device& d) const { return deviceText(d, snapshot); }
Tone AppModel::tone(const Device& d) const { return deviceTone(d, snapshot); }
QList<Device> AppModel::sortedDevices() const { return sortDevices(snapshot); }
// The app:: prefix reaches the free function, which the member of the same name would otherwise
// hide.
QString AppModel::statusLine() const { return app::statusLine(snapshot, startErr); }
Tone AppModel::statusTone() const { return app::statusTone(snapshot, startErr); }
QString AppModel::menuBarSymbol() const { return app::menuBarSymbol(statusTone()); }

}  // namespace qmr::app
