/*
 * Builds the main window: the root view fills the centre, and one menu offers the about window,
 * the privacy page and quitting. The root view and the menu share the same openWindow callback,
 * through which the about window is asked for by id.
 */
#include "app/ui/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMenuBar>
#include <QUrl>

#include "app/ui/root_view.h"
#include "app/ui/window_opener.h"

namespace qmr::app {

MainWindow::MainWindow(AppModel& model, WindowOpener& opener,
                       std::function<void(const QString& id)> openWindow,
                       const CaptureMode& capture) {
  setObjectName(kMainWindowId);
  setWindowTitle(QStringLiteral("Quillmere"));
  setMinimumSize(680, 500);
  resize(940, 640);
  rootView = new RootView(model, opener, openWindow, this, capture);
  setCentralWidget(rootView);

  QMenu* app = menuBar()->addMenu(tr("&Quillmere"));
  QAction* about = app->addAction(tr("About Quillmere"));
  // The callback is copied and may be empty; the opener is held by reference and must outlive the
  // window.
  connect(about, &QAction::triggered, this, [openWindow, &opener] {
    if (openWindow) openWindow(kAboutWindowId);
    opener.activate();
  });
  QAction* privacy = app->addAction(tr("Privacy Policy"));
  connect(privacy, &QAction::triggered, this,
          [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kPrivacyUrl))); });
  app->addSeparator();
  quit = app->addAction(tr("Quit Quillmere"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutContext(Qt::ApplicationShortcut);
  // Queued, so quit() runs from the event loop after the action's own handling has returned.
  connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace qmr::app
