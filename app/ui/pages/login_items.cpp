/*
 * Passes the login item calls on to LoginItem's static functions, unless setForTest has put
 * another object in front, which current() looks up afresh at each call.
 */
#include "app/ui/pages/login_items.h"

#include "app/model/login_item.h"

namespace qmr::app {
namespace {

class DesktopLoginItems : public LoginItems {
 public:
  bool isEnabled() override { return LoginItem::isEnabled(); }
  bool needsApproval() override { return LoginItem::needsApproval(); }
  std::expected<void, QString> set(bool on) override { return LoginItem::set(on); }
  void openSettings() override { LoginItem::openSettings(); }
};

LoginItems* installed = nullptr;  // a test's double, or null

}  // namespace

LoginItems& LoginItems::current() {
  // Made at the first call and kept, so references to it stay valid.
  static DesktopLoginItems desktop;
  return installed ? *installed : desktop;
}

void LoginItems::setForTest(LoginItems* items) { installed = items; }

}  // namespace qmr::app
