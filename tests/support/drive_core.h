// drive_core.h: a core in a process of its own (qmr-drive, drive_lines.h), driven line by line
// from an app test: opens `dir` with no network ports and the test's service. Its calls are
// round trips over the child's standard input and output. Header-only; Qt.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <chrono>
#include <string>

namespace qmr {

class DriveCore {
 public:
  DriveCore(const QString& program, const QString& dir, const std::string& service) {
    QString options =
        QString::fromUtf8(QJsonDocument(QJsonObject{{"no_listen", true},
                                                    {"service", QString::fromStdString(service)}})
                              .toJson(QJsonDocument::Compact));
    proc.start(program, {"--data", dir, "--options", options});
  }
  ~DriveCore() {
    if (proc.state() == QProcess::NotRunning) return;
    proc.closeWriteChannel();  // end of input closes the core
    if (!proc.waitForFinished(30'000)) {
      proc.kill();
      proc.waitForFinished();
    }
  }
  DriveCore(const DriveCore&) = delete;
  DriveCore& operator=(const DriveCore&) = delete;

  // The next line the child printed, without its line break; "" when none came in time.
  QString line(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!proc.canReadLine()) {
      if (std::chrono::steady_clock::now() > until || proc.state() == QProcess::NotRunning) {
        return {};
      }
      proc.waitForReadyRead(100);
    }
    return QString::fromUtf8(proc.readLine()).trimmed();
  }
  // The reply envelope of one call.
  QJsonObject call(const QString& method, const QJsonObject& args = {}) {
    QByteArray req = method.toUtf8();
    if (!args.isEmpty()) req += ' ' + QJsonDocument(args).toJson(QJsonDocument::Compact);
    proc.write(req + '\n');
    return QJsonDocument::fromJson(line().toUtf8()).object();
  }
  // Closes the core and awaits the child's end.
  bool close() {
    proc.write("close\n");
    return line() == "closed" && proc.waitForFinished(30'000) && proc.exitCode() == 0;
  }

 private:
  QProcess proc;
};

}  // namespace qmr
