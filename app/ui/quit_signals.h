// quit_signals.h: SIGTERM, SIGINT and SIGHUP (the session ending, a service manager, Ctrl-C)
// end the app as its Quit command does: the handler only writes the signal's number into a
// pipe, and the GUI thread, woken by the pipe, calls QCoreApplication::quit(), so aboutToQuit
// runs and the model closes the core, which writes its state. A signal that comes while the
// core is still opening is handled once the event loop runs again.
//
// One per process, made on the GUI thread after QCoreApplication; its destructor puts the
// default handlers back.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace qmr::app {

class QuitSignals : public QObject {
  Q_OBJECT

 public:
  explicit QuitSignals(QObject* parent = nullptr);
  ~QuitSignals() override;

  // Whether the handlers are in place (the pipe could be made).
  bool installed() const { return notifier != nullptr; }

 signals:
  // One of the signals arrived; quit() is called right after.
  void received(int signal);

 private:
  void drain();

  int readEnd = -1;
  int writeEnd = -1;
  QSocketNotifier* notifier = nullptr;  // a child
};

}  // namespace qmr::app
