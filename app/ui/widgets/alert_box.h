// alert_box.h: the look of the app's alerts (the model's notices and confirmations, the
// keep-in-tray question): a QMessageBox with no icon unless asked, the title in the headline
// font over the message, both plain text whatever they hold (a folder named "<b>x</b>" shows
// those characters), at least kTextWidth px wide so a short title never squeezes the message
// into a narrow column. A title or message too long for kTitleLines or kMessageLines lines at
// that width is cut there, its last line ending in "…"; a shorter one is set as given (text()
// and informativeText() return it unchanged). The window title is the alert's title cut to one
// line. markDestructive() titles a button in the red of the scheme.
//
// GUI thread only; owned by its parent (or deleted on close by whoever shows it).
#pragma once

#include <QMessageBox>

class QLabel;

namespace qmr::app {

class AlertBox : public QMessageBox {
  Q_OBJECT

 public:
  static constexpr int kTextWidth = 360;
  static constexpr int kTitleLines = 4;
  static constexpr int kMessageLines = 12;

  // The texts may also be set later with setText() and setInformativeText() (the app's own
  // fixed texts): they stay plain text, and are not cut.
  explicit AlertBox(const QString& title = {}, const QString& message = {},
                    QWidget* parent = nullptr);

  // The labels that show the title and the message (the message's: null when it is empty).
  QLabel* titleLabel() const;
  QLabel* messageLabel() const;

  static void markDestructive(QAbstractButton* button);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void shapeLabels();
};

}  // namespace qmr::app
