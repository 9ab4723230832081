/*
 * Turns Qt values into the C strings the core takes, and its replies back into Qt values. Both
 * ways in hold the reply first, test it for null, then copy and parse it, but null means opposite
 * things: success from open, failure from call.
 */
#include "app/model/core_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cstdlib>
#include <cstring>

namespace qmr::app {

namespace {

// The core's string, copied up to its NUL; the holder releases it when the copy is made.
QByteArray copyOut(const CoreString& reply) {
  // strlen needs a real string, so callers test the reply for null first.
  return QByteArray(reply.get(), std::strlen(reply.get()));
}

}  // namespace

QByteArray CoreClient::openOptions(const std::optional<QString>& service) {
  QJsonObject o;
  if (service && !service->isEmpty()) o.insert(QLatin1String("service"), *service);
  const char* noListen = std::getenv("QMR_NO_LISTEN");
  if (noListen != nullptr && std::strcmp(noListen, "1") == 0) {
    o.insert(QLatin1String("no_listen"), true);
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

CoreResult<> CoreClient::open(const QString& dataDir, const std::optional<QString>& service) const {
  // Named, because the pointers passed on must stay valid through the call.
  QByteArray dir = dataDir.toUtf8();
  QByteArray options = openOptions(service);
  CoreString reply = holdReply(fns, fns.open(dir.constData(), options.constData()));
  if (!reply) return {};
  QJsonDocument doc = QJsonDocument::fromJson(copyOut(reply));
  // A reply that is not an object yields a null value, which fails isString() below just like a
  // missing or numeric error.
  QJsonValue error = doc.isObject() ? doc.object().value(QLatin1String("error")) : QJsonValue();
  if (error.isString()) return failed(coreError(error.toString()));
  return failed(coreError(QStringLiteral("The Quillmere core did not start.")));
}

CoreResult<Envelope> CoreClient::callEnvelope(const QString& method, const CoreArgs& args) const {
  QJsonObject o;
  for (auto it = args.begin(); it != args.end(); ++it) o.insert(it.key(), it.value());
  QByteArray name = method.toUtf8();
  QByteArray argsText = QJsonDocument(o).toJson(QJsonDocument::Compact);
  CoreString reply = holdReply(fns, fns.call(name.constData(), argsText.constData()));
  if (!reply) return failed(coreError(QStringLiteral("No reply from the Quillmere core.")));
  return decodeEnvelope(copyOut(reply));
}

}  // namespace qmr::app
