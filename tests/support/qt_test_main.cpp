// The main of the app's test programs (qmr_app_test in app/CMakeLists.txt): the Qt application
// object exists before any test runs, because the app model hands results to its thread with
// queued calls that only an event loop delivers. Widget tests get a QApplication.
#include <gtest/gtest.h>

#ifdef QMR_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef QMR_TEST_WIDGETS
  // CTest sets the offscreen platform; a build's test discovery and a run by hand do not, and
  // a QApplication without a display would abort.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
  TestApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
