/*
 * Turns the core's reply text into typed values in two steps. decodeEnvelope() parses the text and
 * keeps the result member as raw JSON; decodeAs() then turns such a value into the type the caller
 * names. Except for Nothing, decodeAs() goes through decodeWith() to the overloaded read()
 * functions: those for objects list their fields in a Fields chain, which calls read() again for
 * the members it finds, so the recursion follows the nesting of the JSON. The first error travels
 * back up with the path of its member, and the partly filled value is dropped.
 */
#include "app/model/decoder.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace qmr::app {

// Splits the key into leading underscores, a middle and trailing underscores, and rewrites only
// the middle. For "__a_b__" first is 2 and last is 5, so "a_b" becomes "aB" and the result is
// "__aB__".
QString camelKey(QStringView key) {
  qsizetype first = 0;
  while (first < key.size() && key[first] == u'_') first++;
  // The backward scan below has no bound of its own: it relies on this return having left at least
  // one character that is not an underscore.
  if (first == key.size()) return key.toString();  // empty, or only underscores
  qsizetype last = key.size();
  while (key[last - 1] == u'_') last--;
  QString out = key.left(first).toString();
  // A flag, so a run of underscores counts once. A character without an upper case just loses the
  // underscore before it: "a_1" gives "a1".
  bool upper = false;
  for (qsizetype i = first; i < last; i++) {
    QChar c = key[i];
    if (c == u'_') {
      upper = true;
      continue;
    }
    out += upper ? c.toUpper() : c;
    upper = false;
  }
  out += key.mid(last);
  return out;
}

namespace {

// Reading one value into a field. The error names the member path ("folders[2].files").
using Err = std::optional<QString>;

// Both texts go into one arg() call, so a percent sign in the path is not taken for a placeholder.
Err typeError(const QString& where, const char* what) {
  return QStringLiteral("%1: expected %2").arg(where, QLatin1String(what));
}

// The type of the field picks the overload. Nothing is converted (1 is not a boolean), and out is
// written only after the check has passed.
Err read(const QJsonValue& v, bool& out, const QString& where) {
  if (!v.isBool()) return typeError(where, "a boolean");
  out = v.toBool();
  return std::nullopt;
}

Err read(const QJsonValue& v, QString& out, const QString& where) {
  if (!v.isString()) return typeError(where, "a string");
  out = v.toString();
  return std::nullopt;
}

// QJsonDocument keeps integers that fit in 64 bits as such and everything else as a double;
// toInteger gives the default for a double that is not a whole number within range, so two
// different defaults agree only for a real integer (2^63 and 1.5 both fail).
Err read(const QJsonValue& v, int64_t& out, const QString& where) {
  // isDouble() is true for every JSON number, whole or not, so this only turns away the other
  // types.
  if (!v.isDouble()) return typeError(where, "an integer");
  qint64 a = v.toInteger(0), b = v.toInteger(1);
  if (a != b) return typeError(where, "an integer of 64 bits");
  out = a;
  return std::nullopt;
}

// These come before the templates because the readers sit in an unnamed namespace, where
// argument-dependent lookup does not find them: a template sees only what was declared above it. A
// new type used as a field or a list item needs its line here.
template <class T>
Err read(const QJsonValue& v, QList<T>& out, const QString& where);
Err read(const QJsonValue& v, Folder& out, const QString& where);
Err read(const QJsonValue& v, AvailableFolder& out, const QString& where);
Err read(const QJsonValue& v, Device& out, const QString& where);
Err read(const QJsonValue& v, RecoveredFile& out, const QString& where);
Err read(const QJsonValue& v, Snapshot::Account& out, const QString& where);
Err read(const QJsonValue& v, Snapshot::Provider& out, const QString& where);
Err read(const QJsonValue& v, Snapshot::ServiceState& out, const QString& where);
Err read(const QJsonValue& v, Snapshot::Network& out, const QString& where);

// Fills a local list, so out keeps its old value when an item fails. A null item is not skipped:
// it goes to the item's read() and fails there, with a path such as
// "snapshot.folders[0].onDevices[1]".
template <class T>
Err read(const QJsonValue& v, QList<T>& out, const QString& where) {
  if (!v.isArray()) return typeError(where, "an array");
  const QJsonArray a = v.toArray();
  QList<T> list;
  list.reserve(a.size());
  for (qsizetype i = 0; i < a.size(); i++) {
    T item{};
    if (auto e = read(a[i], item, QStringLiteral("%1[%2]").arg(where).arg(i))) return e;
    list.append(std::move(item));
  }
  out = std::move(list);
  return std::nullopt;
}

// The members of one object by their camelCase names; the first failure sticks.
class Fields {
 public:
  // A value that is not an object sets err at once, and the req() and opt() calls that follow then
  // return without a lookup.
  Fields(const QJsonValue& v, QString where) : at(std::move(where)) {
    if (!v.isObject()) {
      err = typeError(at, "an object");
      return;
    }
    const QJsonObject o = v.toObject();
    // Two keys can end up with one name, as "a_b" and "aB" do; insert() replaces, so the one
    // visited later stays.
    for (auto it = o.begin(); it != o.end(); ++it) members.insert(camelKey(it.key()), it.value());
  }

  // Because err is tested first, a chain reports the first failure in the order of its calls, not
  // in the order of the JSON. The name must be the camelCase form: "signed_in" would never match a
  // renamed key.
  template <class T>
  Fields& req(const char* name, T& out) {
    if (err) return *this;
    auto it = members.constFind(QLatin1String(name));
    // Null is caught before read(), so the message is "snapshot: signedIn is missing" and not a
    // type error.
    if (it == members.constEnd() || it->isNull()) {
      err = QStringLiteral("%1: %2 is missing").arg(at, QLatin1String(name));
      return *this;
    }
    err = read(*it, out, path(name));
    return *this;
  }

  template <class T>
  Fields& opt(const char* name, std::optional<T>& out) {
    if (err) return *this;
    auto it = members.constFind(QLatin1String(name));
    if (it == members.constEnd() || it->isNull()) {
      out.reset();
      return *this;
    }
    // Read into a local, so out is untouched on failure. An empty array still makes out present,
    // which keeps it distinct from a missing one.
    T value{};
    err = read(*it, value, path(name));
    if (!err) out = std::move(value);
    return *this;
  }

  Err done() const { return err; }

 private:
  // An empty at gives the bare name, without a leading dot.
  QString path(const char* name) const {
    return at.isEmpty() ? QLatin1String(name) : at + u'.' + QLatin1String(name);
  }

  QString at;
  QHash<QString, QJsonValue> members;
  Err err;
};

Err read(const QJsonValue& v, Folder& f, const QString& where) {
  return Fields(v, where)
      .req("id", f.id)
      .req("label", f.label)
      .req("path", f.path)
      .req("status", f.status)
      .req("files", f.files)
      .req("bytes", f.bytes)
      .opt("onDevices", f.onDevices)
      .opt("missing", f.missing)
      .done();
}

Err read(const QJsonValue& v, AvailableFolder& f, const QString& where) {
  return Fields(v, where)
      .req("id", f.id)
      .req("label", f.label)
      .opt("rel", f.rel)
      .req("from", f.from)
      .req("fromId", f.fromId)
      .req("reachable", f.reachable)
      .req("suggestedPath", f.suggestedPath)
      .done();
}

// Any string passes as the state; for one outside the known set isThis() is simply false.
Err read(const QJsonValue& v, Device& d, const QString& where) {
  return Fields(v, where)
      .req("id", d.id)
      .req("name", d.name)
      .req("state", d.state)
      .req("text", d.text)
      .opt("via", d.via)
      .opt("path", d.path)
      .opt("lastSeen", d.lastSeen)
      .opt("detail", d.detail)
      .opt("platform", d.platform)
      .done();
}

// Every member is required, so a single entry without its size fails the whole list.
Err read(const QJsonValue& v, RecoveredFile& r, const QString& where) {
  return Fields(v, where)
      .req("path", r.path)
      .req("folder", r.folder)
      .req("folderId", r.folderId)
      .req("rel", r.rel)
      .req("name", r.name)
      .req("when", r.when)
      .req("size", r.size)
      .req("expires", r.expires)
      .done();
}

Err read(const QJsonValue& v, Snapshot::Account& a, const QString& where) {
  return Fields(v, where)
      .req("id", a.id)
      .req("provider", a.provider)
      .opt("display", a.display)
      .done();
}

Err read(const QJsonValue& v, Snapshot::Provider& p, const QString& where) {
  return Fields(v, where).req("id", p.id).req("name", p.name).done();
}

Err read(const QJsonValue& v, Snapshot::ServiceState& s, const QString& where) {
  return Fields(v, where).req("connected", s.connected).opt("error", s.error).done();
}

Err read(const QJsonValue& v, Snapshot::Network& n, const QString& where) {
  return Fields(v, where)
      .opt("nat", n.nat)
      .opt("portMap", n.portMap)
      .opt("nat64", n.nat64)
      .opt("udpPort", n.udpPort)
      .opt("tcpPort", n.tcpPort)
      .done();
}

// service and network must both be there, but an empty object is enough for network, whose members
// are all optional, while service needs its connected flag. recovered is only the count; the files
// have their own decodeAs().
Err read(const QJsonValue& v, Snapshot& s, const QString& where) {
  return Fields(v, where)
      .req("signedIn", s.signedIn)
      .req("removed", s.removed)
      .opt("account", s.account)
      .req("deviceId", s.deviceId)
      .req("deviceName", s.deviceName)
      .opt("providers", s.providers)
      .opt("signingIn", s.signingIn)
      .opt("signInError", s.signInError)
      .req("service", s.service)
      .opt("folders", s.folders)
      .opt("available", s.available)
      .opt("devices", s.devices)
      .req("recovered", s.recovered)
      .req("network", s.network)
      .done();
}

// req() refuses null but accepts "", which is how the core says there is no problem or no note.
Err read(const QJsonValue& v, FolderCheck& c, const QString& where) {
  return Fields(v, where).req("problem", c.problem).req("note", c.note).done();
}
Err read(const QJsonValue& v, SignInStart& s, const QString& where) {
  return Fields(v, where).req("url", s.url).done();
}
Err read(const QJsonValue& v, RestoreResult& r, const QString& where) {
  return Fields(v, where).req("path", r.path).done();
}
Err read(const QJsonValue& v, AppleNonce& n, const QString& where) {
  return Fields(v, where).req("nonce", n.nonce).done();
}

// The text in what starts every path, as in "snapshot.recovered: expected an integer".
template <class T>
CoreResult<T> decodeWith(const QJsonValue& v, const QString& what) {
  T out{};
  if (auto e = read(v, out, what)) return failed(decodeError(*e));
  return out;
}

}  // namespace

// The names are looked up as sent, without camelKey(). The result stays raw because its type
// depends on the method that was called. ok is not checked against the other two: false without an
// error text still decodes.
CoreResult<Envelope> decodeEnvelope(QByteArrayView text) {
  QJsonParseError perr{};
  QJsonDocument doc = QJsonDocument::fromJson(text.toByteArray(), &perr);
  if (perr.error != QJsonParseError::NoError) return failed(decodeError(perr.errorString()));
  // An array is valid JSON too, but has no members to look up.
  if (!doc.isObject()) return failed(decodeError(QStringLiteral("reply: expected an object")));
  const QJsonObject o = doc.object();
  Envelope env;
  auto ok = o.constFind(QLatin1String("ok"));
  if (ok == o.constEnd()) return failed(decodeError(QStringLiteral("reply: ok is missing")));
  // A null ok is not treated as missing; it gets here and fails as not a boolean.
  if (auto e = read(*ok, env.ok, QStringLiteral("reply.ok"))) return failed(decodeError(*e));
  auto result = o.constFind(QLatin1String("result"));
  if (result != o.constEnd() && !result->isNull()) env.result = *result;
  auto error = o.constFind(QLatin1String("error"));
  if (error != o.constEnd() && !error->isNull()) {
    // read() needs a plain QString to write to. An empty error text is kept as present, not turned
    // into an absent one.
    QString text;
    if (auto e = read(*error, text, QStringLiteral("reply.error"))) return failed(decodeError(*e));
    env.error = text;
  }
  return env;
}

template <>
CoreResult<Snapshot> decodeAs<Snapshot>(const QJsonValue& v) {
  return decodeWith<Snapshot>(v, QStringLiteral("snapshot"));
}
// The value itself must be the array, so an error in the first file starts with "recovered[0]".
template <>
CoreResult<QList<RecoveredFile>> decodeAs<QList<RecoveredFile>>(const QJsonValue& v) {
  return decodeWith<QList<RecoveredFile>>(v, QStringLiteral("recovered"));
}
template <>
CoreResult<FolderCheck> decodeAs<FolderCheck>(const QJsonValue& v) {
  return decodeWith<FolderCheck>(v, QStringLiteral("check"));
}
template <>
CoreResult<SignInStart> decodeAs<SignInStart>(const QJsonValue& v) {
  return decodeWith<SignInStart>(v, QStringLiteral("sign-in"));
}
template <>
CoreResult<RestoreResult> decodeAs<RestoreResult>(const QJsonValue& v) {
  return decodeWith<RestoreResult>(v, QStringLiteral("restore"));
}
template <>
CoreResult<AppleNonce> decodeAs<AppleNonce>(const QJsonValue& v) {
  return decodeWith<AppleNonce>(v, QStringLiteral("nonce"));
}
template <>
CoreResult<Nothing> decodeAs<Nothing>(const QJsonValue&) {
  return Nothing{};
}

}  // namespace qmr::app
