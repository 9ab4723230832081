// alert_info.h: the one alert the app model holds for the window to present: a notice (no
// confirm label: a single "OK") or a confirmation (the confirm label and "Cancel"). Every alert
// gets a fresh id, so a replaced alert is told from the one before even with equal texts.
#pragma once

#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

namespace qmr::app {

struct AlertInfo {
  QUuid id;
  QString title;
  QString message;
  std::optional<QString> confirm;  // the confirming choice's label; absent for a notice
  bool destructive = false;        // the confirming choice destroys something
  std::function<void()> action;    // run on the main thread when the user confirms; may be empty
};

}  // namespace qmr::app
