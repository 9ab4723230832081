// login_items.h: the login item as the Account page drives it: the desktop's autostart entry
// (app/model/login_item.h) unless a test installs a double that can also answer "needs the
// user's approval", which no Linux desktop asks for. GUI thread only.
#pragma once

#include <QString>
#include <expected>

namespace qmr::app {

class LoginItems {
 public:
  virtual ~LoginItems() = default;
  virtual bool isEnabled() = 0;
  virtual bool needsApproval() = 0;
  // Fails with the system's text; the state is then as it was.
  virtual std::expected<void, QString> set(bool on) = 0;
  virtual void openSettings() = 0;

  // The one in use: the desktop's unless a test set its own.
  static LoginItems& current();
  // Replaces it; null restores the desktop's. The caller keeps `items` alive while it is set.
  static void setForTest(LoginItems* items);
};

}  // namespace qmr::app
