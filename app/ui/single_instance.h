// single_instance.h: one app per data directory. The first launch listens on a local socket
// named from a hash of the data directory; a later launch on the same directory finds it, sends
// "reopen" and ends before it opens the core. The first answers "ok" once it has handled the
// request (brought its window forward). A socket file that nobody listens on (left by a crash)
// is removed, and the launch proceeds. Should two launches still race past this, the core's
// own lock on the data directory stops the second ("Another copy of Quillmere+ is using this
// data folder.").
//
// The socket lies in the user's runtime directory ($XDG_RUNTIME_DIR, private to the user),
// else Qt's fallback for it. GUI thread only, except that claim() may run on any thread when
// the listening instance runs on another (tests).
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace qmr::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // The socket for `dataDir` (made absolute and clean; the directory need not exist) inside
  // `runtimeDir`: "quillmere-" and 16 hex digits of the SHA-256 of the path.
  static QString socketPath(const QString& runtimeDir, const QString& dataDir);
  // The same inside the user's runtime directory.
  static QString socketPath(const QString& dataDir);

  explicit SingleInstance(QString path, QObject* parent = nullptr);
  ~SingleInstance() override;  // stops listening and removes the socket file

  enum class Claim {
    First,        // this launch listens now: it is the one
    Reopened,     // another has the directory and answered the reopen request
    NoAnswer,     // another has the directory but did not answer within the limit
    Unavailable,  // the socket could not be made: the launch goes on without it
  };
  // Decides which launch this is. Blocks up to about 6 s when another instance runs and does
  // not answer; otherwise a few milliseconds.
  Claim claim();

  const QString& path() const { return socketFile; }
  // Why claim() answered Unavailable.
  const QString& problem() const { return why; }

 signals:
  // Another launch asked this one to come forward. Handled synchronously: the answer goes back
  // once every receiver has returned.
  void reopenRequested();

 private:
  Claim ask();  // as a later launch: send "reopen", read the answer
  bool listen();
  void accept();

  QString socketFile;
  QString why;
  QLocalServer* server = nullptr;  // a child, once listening
};

}  // namespace qmr::app
