// main_view.h: the signed-in screen: a splitter of the sidebar (a list 180 to 260 px wide,
// 200 at first) and the page the model has selected. The sidebar lists the four pages in two
// groups (Folders, Computers, Recovered Files; a gap; Account), each with its symbol; "Recovered
// Files" carries the model's count of recovered files as a badge when there is at least one.
//
// The selection is the model's: choosing a row sets the model's page, a page set elsewhere
// selects its row, and a cleared selection snaps back to the model's page. Only the selected
// page's widget exists (page_views.h); it is built when its page is chosen and deleted when
// another is chosen or the window closes (dropPage), and built again when it opens (keepPage).
// While the capture mode says recording, each row carries a recording target named by its title.
//
// GUI thread only; owned by its parent (the root view); the model outlives it.
#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

#include "app/model/capture_mode.h"
#include "app/model/page.h"

class QListWidget;
class QListWidgetItem;
class QSplitter;
class QVBoxLayout;

namespace qmr::app {

class AppModel;

class MainView : public QWidget {
  Q_OBJECT

 public:
  explicit MainView(AppModel& model, QWidget* parent = nullptr, const CaptureMode& capture = {});

  QListWidget* sidebar() const { return list; }
  QSplitter* splitter() const { return split; }
  QListWidgetItem* row(Page p) const;
  // The shown page's widget; null while the window is closed.
  QWidget* pageView() const { return page; }
  std::optional<Page> pageViewPage() const { return pageOf; }

  // The window closed: the page's widget goes. The window opened: it comes back.
  void dropPage();
  void keepPage();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void showPage();
  void rowChosen();
  void updateBadge();
  void placeMarks();

  AppModel& model;
  CaptureMode capture;  // handed to each page
  QSplitter* split;     // a child
  QListWidget* list;    // a child of split
  QWidget* detail;      // a child of split: holds the page's widget
  QVBoxLayout* detailLayout;
  QPointer<QWidget> page;  // a child of detail, or null
  std::optional<Page> pageOf;
  bool dropped = false;   // the window is closed: no page widget
  QList<QWidget*> marks;  // recording marks over the rows, in kAllPages order; children
};

}  // namespace qmr::app
