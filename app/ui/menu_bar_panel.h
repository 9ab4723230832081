// menu_bar_panel.h: the panel that drops down from the tray icon: how syncing goes at a glance
// (the app's icon, "Quillmere", a status dot and the model's status line), up to six synced
// folders with their status, each opening its folder in the file manager when clicked, and the
// rows "Open Quillmere" and "Quit Quillmere" (Ctrl+Q, written as this desktop writes it).
// panel_rules.h decides the content; the panel reads only the model and sends no command to
// the core.
//
// A frameless popup (Qt::Popup: a click outside or Escape closes it), 330 px wide and as tall
// as its content, object name "menubar". It follows the model while it exists, shown or not:
// folder rows are updated in place while the folder list keeps its ids and order, and built
// anew when it changes. A click on a row closes the panel before the row acts. "Open Quillmere"
// is the opener's openMain (the regular policy, the main window forward or opened, the app
// active); "Quit Quillmere" is the shell's quit.
//
// GUI thread only. Top-level, without a parent: its owner (the tray icon) deletes it; the
// model and the opener outlive it.
#pragma once

#include <QList>
#include <QWidget>
#include <functional>

#include "app/ui/menu_row.h"
#include "app/ui/panel_rules.h"

class QLabel;
class QVBoxLayout;

namespace qmr::app {

class AppModel;
class ElidedLabel;
class FolderIcon;
class PlainLabel;
class StatusDot;
class StatusLabel;
class WindowOpener;

// A folder's row: its icon (18 px; the unavailable look for a missing or unreachable folder),
// its label, a flexible space of at least 12 px and the core's status with the folder's tone,
// in the callout font and the secondary ink; tooltip "Show “label” in Files". The label
// goes first: up to 150 px of it stay whole before the status is cut, which in turn keeps up to
// 70 px.
class PanelFolderRow : public MenuRow {
  Q_OBJECT

 public:
  explicit PanelFolderRow(QWidget* parent = nullptr);
  void set(const PanelRules::FolderLine& line);

  const PanelRules::FolderLine& line() const { return shown; }
  FolderIcon* icon() const { return iconView; }
  ElidedLabel* label() const { return name; }
  StatusLabel* status() const { return statusView; }

 private:
  PanelRules::FolderLine shown;
  FolderIcon* iconView;  // children
  ElidedLabel* name;
  StatusLabel* statusView;
};

class MenuBarPanel : public QWidget {
  Q_OBJECT

 public:
  MenuBarPanel(AppModel& model, WindowOpener& opener, std::function<void()> quit);
  ~MenuBarPanel() override;

  // Shows the panel by the tray icon at `icon` (global; empty: at the pointer) on the screen
  // that holds it, and gives it the keyboard.
  void popUp(const QRect& icon);

  // What the panel shows now.
  const PanelRules::Content& content() const { return shown; }
  QLabel* appIcon() const { return iconView; }
  StatusDot* statusDot() const { return dot; }
  ElidedLabel* statusText() const { return statusLine; }
  QList<PanelFolderRow*> folderRows() const { return rows; }
  MenuRow* openRow() const { return openItem; }
  MenuRow* quitRow() const { return quitItem; }
  PlainLabel* quitShortcut() const { return shortcut; }
  // The dividers shown (visible to the panel), top to bottom.
  QList<QWidget*> dividers() const;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void refresh();
  void fitHeight();
  void updateIcon();
  void act(const std::function<void()>& action);

  AppModel& model;
  WindowOpener& opener;
  std::function<void()> quit;
  PanelRules::Content shown;
  QLabel* iconView;  // children, as are all below
  StatusDot* dot;
  ElidedLabel* statusLine;
  QWidget* folderDivider;
  QWidget* folderSection;
  QVBoxLayout* folderList;
  QList<PanelFolderRow*> rows;
  QWidget* commandDivider;
  MenuRow* openItem;
  MenuRow* quitItem;
  PlainLabel* shortcut;
};

}  // namespace qmr::app
