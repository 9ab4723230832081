/*
 * Settles which launch owns a data directory by trying one local socket from both ends. claim()
 * first acts as a client through ask(), and only when no connection comes about does it turn to
 * listen(). From then on newConnection leads to accept(), whose readyRead handler checks the line,
 * emits reopenRequested() and writes the answer. The asking side uses blocking waits and needs no
 * event loop, whereas the answering side needs one running on this object's thread.
 */
#include "app/ui/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

namespace qmr::app {
namespace {

constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 5000;
const QByteArray kReopen = "reopen\n";
const QByteArray kOk = "ok\n";

}  // namespace

QString SingleInstance::socketPath(const QString& runtimeDir, const QString& dataDir) {
  // Spellings of one directory must give one hash: "/data/" and "/x/../data" both become "/data"
  // before hashing.
  QString clean = QDir::cleanPath(QDir(dataDir).absolutePath());
  QByteArray hash = QCryptographicHash::hash(clean.toUtf8(), QCryptographicHash::Sha256);
  return QDir(runtimeDir)
      .filePath(QStringLiteral("quillmere-") + QString::fromLatin1(hash.toHex().left(16)));
}

QString SingleInstance::socketPath(const QString& dataDir) {
  return socketPath(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), dataDir);
}

SingleInstance::SingleInstance(QString path, QObject* parent)
    : QObject(parent), socketFile(std::move(path)) {}

SingleInstance::~SingleInstance() {
  // Null unless claim() ended in First, so a launch that was answered leaves the other's socket
  // file alone.
  if (server != nullptr) server->close();  // also removes the socket file
}

SingleInstance::Claim SingleInstance::claim() {
  Claim answer = ask();
  if (answer != Claim::First) return answer;
  if (listen()) return Claim::First;
  // Nobody answered on the socket, yet it is there: a crashed launch left it. Take its place.
  if (server->serverError() == QAbstractSocket::AddressInUseError &&
      QLocalServer::removeServer(socketFile) && listen()) {
    return Claim::First;
  }
  // Copied before the server that holds the error is deleted; the null pointer then lets a later
  // claim() build a new one.
  why = server->errorString();
  delete server;
  server = nullptr;
  return Claim::Unavailable;
}

SingleInstance::Claim SingleInstance::ask() {
  QLocalSocket s;
  s.connectToServer(socketFile);
  // No file and a file without a listener both end here; claim() tells them apart when it tries to
  // listen.
  if (!s.waitForConnected(kConnectMs)) return Claim::First;
  s.write(kReopen);
  if (!s.waitForBytesWritten(kConnectMs)) return Claim::NoAnswer;
  QByteArray reply;
  // A stream keeps no message bounds: "o" and "k\n" may arrive apart, so pieces are joined up to
  // the newline.
  while (!reply.contains('\n')) {
    if (!s.waitForReadyRead(kAnswerMs)) return Claim::NoAnswer;
    reply += s.readAll();
    if (reply.size() > 64) return Claim::NoAnswer;
  }
  return reply == kOk ? Claim::Reopened : Claim::NoAnswer;
}

bool SingleInstance::listen() {
  // Made once and kept when listening fails: claim() reads its error and may call again, and
  // accept() must not be connected twice.
  if (server == nullptr) {
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::accept);
  }
  return server->listen(socketFile);
}

void SingleInstance::accept() {
  while (QLocalSocket* s = server->nextPendingConnection()) {
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QLocalSocket::readyRead, this, [this, s] {
      // A request is one short line; anything else is dropped with its connection.
      if (s->bytesAvailable() > 64) {
        s->abort();
        return;
      }
      // With only "reo" received, the bytes stay in the socket's buffer until the next readyRead
      // completes the line.
      if (!s->canReadLine()) return;
      QByteArray line = s->readLine();
      if (line != kReopen) {
        s->disconnectFromServer();
        return;
      }
      // Receivers run inside the emit; if one spins an event loop, the asker may hang up and
      // deleteLater may destroy the socket meanwhile.
      QPointer<QLocalSocket> alive(s);
      emit reopenRequested();
      if (!alive) return;
      s->write(kOk);
      s->disconnectFromServer();  // after the answer is written
    });
  }
}

}  // namespace qmr::app
