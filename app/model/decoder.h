// decoder.h: the core's JSON replies into the values of core_model.h, with QJsonDocument.
// Each object's keys go through camelKey(), one rule for every key, and are then matched with
// the field names. A required field must be present, not null and of its type; an optional one
// may be missing or null (absent) but, when present, must have its type; integers must be
// whole numbers that fit in 64 bits (2^63 does not). Members without a field are ignored. One
// bad value anywhere fails the whole reply: no partial value results. Failures are
// CoreError::Kind::Decode, worded by the JSON parser or naming the member. Pure; any thread.
#pragma once

#include <QByteArrayView>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringView>
#include <optional>

#include "app/model/core_error.h"
#include "app/model/core_model.h"

namespace qmr::app {

// snake_case to camelCase: every run of underscores between two word characters is removed and
// the character after it upper-cased; underscores at the very start or end stay ("_x", "x_"),
// so do keys that are only underscores; a key without underscores is unchanged.
// "signed_in" -> "signedIn", "a__b" -> "aB", "nat64" -> "nat64".
QString camelKey(QStringView key);

// The reply envelope of qmr_call: "ok" required and a boolean; "result" and "error" optional
// (missing or null: absent); other members ignored.
struct Envelope {
  bool ok = false;
  std::optional<QJsonValue> result;
  std::optional<QString> error;
};
CoreResult<Envelope> decodeEnvelope(QByteArrayView text);

// One decoder per reply type. Nothing accepts any value.
template <class T>
CoreResult<T> decodeAs(const QJsonValue& v);

template <>
CoreResult<Snapshot> decodeAs<Snapshot>(const QJsonValue& v);
template <>
CoreResult<QList<RecoveredFile>> decodeAs<QList<RecoveredFile>>(const QJsonValue& v);
template <>
CoreResult<FolderCheck> decodeAs<FolderCheck>(const QJsonValue& v);
template <>
CoreResult<SignInStart> decodeAs<SignInStart>(const QJsonValue& v);
template <>
CoreResult<RestoreResult> decodeAs<RestoreResult>(const QJsonValue& v);
template <>
CoreResult<AppleNonce> decodeAs<AppleNonce>(const QJsonValue& v);
template <>
CoreResult<Nothing> decodeAs<Nothing>(const QJsonValue& v);

}  // namespace qmr::app
