// core_client.h: the app's only road into the core. Opens it on a data directory, runs one
// method with flat text arguments and decodes the reply envelope into a typed value, waits for
// the core's change signal, closes it. Every qmr_* call goes through the CoreFunctions table it
// was given. Each string the core returns is copied and released at once (CoreString), also when
// it does not decode. No state beyond the table and no lock: any thread may call any method at
// the same time as another (the core allows concurrent qmr_call and qmr_wait). Owned by
// AppModel, which outlives every thread that uses it.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "app/model/core_error.h"
#include "app/model/core_functions.h"
#include "app/model/core_model.h"
#include "app/model/decoder.h"

namespace qmr::app {

using CoreArgs = QMap<QString, QString>;

class CoreClient {
 public:
  explicit CoreClient(CoreFunctions functions = CoreFunctions::real()) : fns(functions) {}

  // qmr_open with the options {"service": service} when given and not empty, and
  // {"no_listen": true} when QMR_NO_LISTEN is exactly "1"; "{}" without either. Fails with
  // the core's "error" text, or "The Quillmere core did not start." when the reply carries no
  // string "error". Blocks while the core opens.
  CoreResult<> open(const QString& dataDir, const std::optional<QString>& service) const;

  // Runs `method` and decodes its result as T (QList<RecoveredFile> for "recovered", Nothing
  // for methods whose result is unused). Fails with "No reply from the Quillmere core." (null
  // reply), the decoder's error (Kind::Decode), "Unexpected reply to <method>." (ok without a
  // result, T not Nothing), the core's error text (also an empty one), or "That didn't work."
  // (not ok, no text). Blocks for as long as the method runs.
  template <class T>
  CoreResult<T> call(const QString& method, const CoreArgs& args = {}) const {
    auto env = callEnvelope(method, args);
    if (!env) return failed(env.error());
    if (!env->ok)
      return failed(coreError(env->error.value_or(QStringLiteral("That didn't work."))));
    if (!env->result) {
      if constexpr (std::is_same_v<T, Nothing>) return Nothing{};
      return failed(coreError(QStringLiteral("Unexpected reply to %1.").arg(method)));
    }
    return decodeAs<T>(*env->result);
  }

  // qmr_wait(ms): true exactly when it answered 1 (the core's state changed). Blocks up to ms.
  bool wait(int32_t ms) const { return fns.wait(ms) == 1; }

  // qmr_close. Cannot fail.
  void close() const { fns.close(); }

  // The options text open() hands to qmr_open (QMR_NO_LISTEN read now).
  static QByteArray openOptions(const std::optional<QString>& service);

 private:
  CoreResult<Envelope> callEnvelope(const QString& method, const CoreArgs& args) const;

  CoreFunctions fns;
};

}  // namespace qmr::app
