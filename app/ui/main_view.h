// main_view.h: the signed-in screen: a sidebar of the four pages in two groups (Folders,
// Computers, Recovered Files; then Account) beside the page the model has selected. The
// selection is the model's: choosing a row sets the model's page, and a page set elsewhere
// selects its row; a row can never be deselected. GUI thread only; owned by its parent (the
// root view); the model outlives it.
#pragma once

#include <QWidget>

#include "app/model/page.h"

class QListWidget;
class QStackedWidget;

namespace qmr::app {

class AppModel;

class MainView : public QWidget {
  Q_OBJECT

 public:
  explicit MainView(AppModel& model, QWidget* parent = nullptr);

  QListWidget* sidebar() const { return list; }

 private:
  void showPage();
  void rowChosen();

  AppModel& model;
  QListWidget* list;       // a child
  QStackedWidget* pages;   // a child; one page per Page, in kAllPages order
};

}  // namespace qmr::app
