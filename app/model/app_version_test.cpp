/*
 * Checks the version line for each mix of given and empty parts, then the values compiled into the
 * program.
 */
#include "app/model/app_version.h"

#include <gtest/gtest.h>

namespace qmr::app {
namespace {

using namespace AppVersion;

TEST(AppVersion, Lines) {
  struct Case {
    QString version, build, want;
  };
  const Case cases[] = {
      {"1.4", "212", "Version 1.4 (212)"},
      {"1.4", "", "Version 1.4"},
      {"", "", "Version 0.0.0"},
      {"", "7", "Version 0.0.0 (7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.version + "/" + c.build).toStdString());
    EXPECT_EQ(versionLine(c.version, c.build), c.want);
  }
}

TEST(AppVersion, TheProjectsVersionIsBuiltIn) {
  // This literal repeats the CMake project's VERSION, so a version bump must change it and those
  // below.
  EXPECT_EQ(version(), "0.1.0");
  EXPECT_EQ(versionLine(),
            build().isEmpty() ? QString("Version 0.1.0") : "Version 0.1.0 (" + build() + ")");
}

}  // namespace
}  // namespace qmr::app
