// start_error_view.h: what the main window shows when the core could not be opened: why, in
// the core's own words as plain text (selectable, to copy into a report), and a button that
// quits the app.
// GUI thread only; owned by its parent (the root view).
#pragma once

#include <QWidget>

class QLabel;

namespace qmr::app {

class StartErrorView : public QWidget {
  Q_OBJECT

 public:
  explicit StartErrorView(QWidget* parent = nullptr);
  void setMessage(const QString& message);
  QString message() const;

 private:
  QLabel* text;  // a child (a PlainLabel): the core's words, never markup
};

}  // namespace qmr::app
