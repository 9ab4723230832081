/*
 * Looks the main window up by name on each call instead of keeping a pointer that could dangle.
 * Opening sets the policy, then shows or requests the window, and activates last, because
 * activation skips a window that is not visible.
 */
#include "app/ui/window_opener.h"

#include <QApplication>
#include <QWidget>

namespace qmr::app {

QWidget* WindowOpener::findWindow(const QString& id) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isWindow() || w->objectName().isEmpty()) continue;
    if (w->objectName().startsWith(id)) return w;
  }
  return nullptr;
}

void WindowOpener::openMain() {
  setPolicy(ActivationPolicy::Regular);
  if (QWidget* w = findWindow(kMainWindowId)) {
    if (w->isMinimized()) {
      // A plain show() would leave it minimized.
      w->showNormal();
    } else {
      w->show();
    }
  } else if (open) {
    open(kMainWindowId);
  }
  activate();
}

void WindowOpener::activate() {
  QWidget* w = findWindow(kMainWindowId);
  if (w == nullptr || !w->isVisible()) return;
  w->raise();
  w->activateWindow();
}

void WindowOpener::setPolicy(ActivationPolicy p) {
  bool changed = p != current;
  current = p;  // before the hide: the window's hide hooks may ask for accessory again
  if (p == ActivationPolicy::Accessory) {
    // Runs even when the policy is unchanged, so a window shown since is hidden again.
    if (QWidget* w = findWindow(kMainWindowId)) w->hide();
  }
  if (changed) emit policyChanged();
}

}  // namespace qmr::app
