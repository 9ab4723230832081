// warning_row.h: a warning inside a page: the "exclamationmark.triangle.fill" symbol in orange
// beside a column of the title (medium weight) and the message (callout, secondary ink,
// wrapped), 10 px apart, 2 px above and below. GUI thread only; owned by its parent.
#pragma once

#include <QWidget>

namespace qmr::app {

class PlainLabel;

class WarningRow : public QWidget {
  Q_OBJECT

 public:
  WarningRow(const QString& title, const QString& message, QWidget* parent = nullptr);

  void set(const QString& title, const QString& message);
  QString title() const;
  QString message() const;

 private:
  PlainLabel* titleLabel;    // a child
  PlainLabel* messageLabel;  // a child
};

}  // namespace qmr::app
