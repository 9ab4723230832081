// avatar.h: the account's initials (AccountRules::initials) in white, Inter medium 17 px, on a
// grey circle 40 × 40 px (the system grey, 0x8E8E93 in both schemes). GUI thread only; owned by
// its parent.
#pragma once

#include <QWidget>

namespace qmr::app {

class Avatar : public QWidget {
  Q_OBJECT

 public:
  explicit Avatar(QWidget* parent = nullptr);

  // The account's display text, or "" when there is none.
  void setName(const QString& name);
  QString initials() const { return letters; }
  QSize sizeHint() const override { return {40, 40}; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString letters;
};

}  // namespace qmr::app
