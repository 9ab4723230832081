// window_opener.h: brings the main window forward, opening it when needed, and holds the
// activation policy. One per program, owned by the shell (AppShell); the root view sets `open`
// each time it is shown, the tray and a second launch call openMain().
//
// Windows are told by their object name: a top-level widget whose name starts with "main" is
// the main window ("about" is the About window); widgets without a name are never windows of
// ours. The activation policy is a flag: regular shows the main window, accessory leaves only
// the tray icon.
//
// GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QWidget;

namespace qmr::app {

inline const QString kMainWindowId = QStringLiteral("main");
inline const QString kAboutWindowId = QStringLiteral("about");

enum class ActivationPolicy { Regular, Accessory };

class WindowOpener : public QObject {
  Q_OBJECT

 public:
  explicit WindowOpener(QObject* parent = nullptr) : QObject(parent) {}

  // Opens a window of the scene with this identifier ("main", "about"); empty until the root
  // view is first shown.
  std::function<void(const QString& id)> open;

  // Sets the policy to regular; brings the first window whose name starts with "main" to the
  // front (shown, raised, active), also a hidden one; only when there is none, calls `open`
  // with "main" if it is set. Then activates the app.
  void openMain();
  // Gives the focus to the app: raises and activates its main window when one is visible.
  void activate();

  ActivationPolicy policy() const { return current; }
  // Regular: nothing else changes. Accessory: the main window is hidden; the tray stays.
  void setPolicy(ActivationPolicy p);

  // The first top-level widget whose object name starts with `id`, shown or hidden; null.
  static QWidget* findWindow(const QString& id);

 signals:
  void policyChanged();

 private:
  ActivationPolicy current = ActivationPolicy::Regular;
};

}  // namespace qmr::app
