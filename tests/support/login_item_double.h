// login_item_double.h: a login item that lives in memory, installed for its lifetime in place of
// the desktop's autostart entry (app/ui/login_items.h). It can ask for the user's approval, as
// no Linux desktop does: set(true) then leaves it disabled until approve(). Every call is
// counted. GUI thread of a widget test; one at a time.
#pragma once

#include <QString>
#include <expected>
#include <optional>
#include <vector>

#include "app/ui/pages/login_items.h"

namespace qmr::app {

class LoginItemDouble : public LoginItems {
 public:
  LoginItemDouble() { LoginItems::setForTest(this); }
  ~LoginItemDouble() override { LoginItems::setForTest(nullptr); }
  LoginItemDouble(const LoginItemDouble&) = delete;
  LoginItemDouble& operator=(const LoginItemDouble&) = delete;

  bool isEnabled() override { return enabled; }
  bool needsApproval() override { return waiting; }
  std::expected<void, QString> set(bool on) override {
    requests.push_back(on);
    if (refusal) return std::unexpected(*refusal);
    if (on && approvalNeeded) {
      waiting = true;
      return {};
    }
    enabled = on;
    waiting = false;
    return {};
  }
  void openSettings() override { settingsOpened++; }

  bool enabled = false;
  bool approvalNeeded = false;     // set(true) waits for the user's approval
  bool waiting = false;            // it waits now
  std::optional<QString> refusal;  // set() fails with this text
  std::vector<bool> requests;
  int settingsOpened = 0;
};

}  // namespace qmr::app
