// notice.h: the sign-in screen's warning line: an orange triangle and the text (plain,
// wrapping, selectable) in the callout font, on a rounded box tinted orange with a faint orange
// outline. Re-tints with the scheme. GUI thread only; owned by its parent.
#pragma once

#include <QWidget>

namespace qmr::app {

class PlainLabel;

class Notice : public QWidget {
  Q_OBJECT

 public:
  explicit Notice(const QString& text, QWidget* parent = nullptr);
  QString text() const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  PlainLabel* label;  // a child
};

}  // namespace qmr::app
