// app_version.h: the app's version as the Account page and the About window show it. The
// version is the top-level CMake project's VERSION; the build number is the cache value
// QMR_BUILD_NUMBER (empty unless a packager sets it). Both are fixed when app_version.cpp is
// compiled. Pure functions; any thread.
#pragma once

#include <QString>

namespace qmr::app::AppVersion {

// The version built in, or "0.0.0" when the project names none.
QString version();
// The build number built in; empty when none was given.
QString build();

// `version`, or "0.0.0" when it is empty.
QString orDefault(const QString& version);
// "Version 1.4 (212)": the version (orDefault), then " (build)" only when `build` is not empty.
QString versionLine(const QString& version, const QString& build);
// The same for this program.
QString versionLine();

}  // namespace qmr::app::AppVersion
