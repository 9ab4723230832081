/*
 * Joins the version and build strings given as macros into display text; an undefined macro
 * becomes "", which orDefault() and versionLine() then handle.
 */
#include "app/model/app_version.h"

#ifndef QMR_VERSION
// A given value must carry its own quotes, since QStringLiteral takes only a literal.
#define QMR_VERSION ""
#endif
#ifndef QMR_BUILD_NUMBER
#define QMR_BUILD_NUMBER ""
#endif

namespace qmr::app::AppVersion {

QString version() { return orDefault(QStringLiteral(QMR_VERSION)); }

QString build() { return QStringLiteral(QMR_BUILD_NUMBER); }

QString orDefault(const QString& version) {
  return version.isEmpty() ? QStringLiteral("0.0.0") : version;
}

QString versionLine(const QString& version, const QString& build) {
  QString line = QStringLiteral("Version ") + orDefault(version);
  if (!build.isEmpty()) line += QStringLiteral(" (") + build + u')';
  return line;
}

QString versionLine() { return versionLine(version(), build()); }

}  // namespace qmr::app::AppVersion
