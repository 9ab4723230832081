// quillmere: the desktop app. One per data directory: a launch that finds the app already
// running on the same data directory asks it to come forward and ends (status 0) before it
// opens the core. Otherwise it builds the shell (app/shell/app_shell.h) and runs until Quit,
// SIGTERM, SIGINT or SIGHUP, each of which stops the model and so closes the core.
//
// Environment: QMR_DATA (the data directory), QMR_SERVICE (the coordination service),
// QMR_NO_LISTEN=1 (no network ports), QMR_ACCOUNT (read by the core); the capture tools'
// options "--snapshot DIR" and "--record FILE" and the recorder's variables, read once here
// into the capture mode that the shell hands on (capture_mode.h). "--help" and "--version"
// print their text and end (status 0) before anything opens; any other argument is refused
// with the usage (status 2), also before the core opens (command_line.h).
#include <QApplication>
#include <QProcessEnvironment>
#include <QStringList>
#include <cstdio>

#include "app/model/app_model.h"
#include "app/model/capture_mode.h"
#include "app/shell/app_shell.h"
#include "app/ui/command_line.h"
#include "app/ui/quit_signals.h"
#include "app/ui/single_instance.h"
#include "app/ui/widgets/appearance.h"

namespace {

QStringList argumentsOf(int argc, char** argv) {
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  return args;
}

void print(std::FILE* to, const QString& text) {
  std::fputs(text.toLocal8Bit().constData(), to);
  std::fflush(to);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qmr::app;
  auto refuse = [](const QString& argument) {
    print(stderr, CommandLine::refusal(argument) + u'\n' + CommandLine::usage());
    return 2;
  };
  // Before the application exists: these need no display.
  switch (auto r = CommandLine::read(argumentsOf(argc, argv), true); r.ask) {
    case CommandLine::Ask::Help:
      print(stdout, CommandLine::usage());
      return 0;
    case CommandLine::Ask::Version:
      print(stdout, CommandLine::versionText() + u'\n');
      return 0;
    case CommandLine::Ask::Refuse:
      return refuse(r.refused);
    case CommandLine::Ask::Run:
      break;
  }
  QApplication app(argc, argv);
  // An option of Qt's that this platform's Qt did not take.
  if (auto r = CommandLine::read(argumentsOf(argc, argv)); r.ask == CommandLine::Ask::Refuse) {
    return refuse(r.refused);
  }
  QApplication::setApplicationName(QStringLiteral("Quillmere"));
  QApplication::setDesktopFileName(QStringLiteral("quillmere"));
  QApplication::setQuitOnLastWindowClosed(false);

  const CaptureMode capture =
      CaptureMode::read(QApplication::arguments(), QProcessEnvironment::systemEnvironment());
  AppModel::Options options = AppModel::fromEnvironment();
  SingleInstance instance(SingleInstance::socketPath(options.dataDir));
  // A capture tool never hands over to a running copy: it would end with nothing written.
  // Its own core then fails to open on the busy data directory, and the tool says so.
  const bool tool = capture.snapshotDir || capture.recordFile;
  switch (tool ? SingleInstance::Claim::First : instance.claim()) {
    case SingleInstance::Claim::First:
      break;
    case SingleInstance::Claim::Reopened:
      std::fprintf(stderr, "quillmere: already running on %s; brought it forward\n",
                   qPrintable(options.dataDir));
      return 0;
    case SingleInstance::Claim::NoAnswer:
      std::fprintf(stderr, "quillmere: already running on %s, but it did not answer\n",
                   qPrintable(options.dataDir));
      return 0;
    case SingleInstance::Claim::Unavailable:
      // The core's lock on the data directory still keeps a second copy out.
      std::fprintf(stderr, "quillmere: cannot make %s (%s); going on without it\n",
                   qPrintable(instance.path()), qPrintable(instance.problem()));
      break;
  }
  QuitSignals quitSignals;

  Appearance::apply(Appearance::detect());
  AppModel model(std::move(options));
  AppShell shell(model, capture);
  QObject::connect(&instance, &SingleInstance::reopenRequested, &shell, &AppShell::reopen);
  shell.launch();
  return QApplication::exec();
}
