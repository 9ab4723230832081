/*
 * Maps each Page to a newly built view. The folders page also receives the folder access current
 * at that moment.
 */
#include "app/ui/pages/page_views.h"

#include "app/ui/pages/account_view.h"
#include "app/ui/pages/devices_view.h"
#include "app/ui/pages/folders_view.h"
#include "app/ui/pages/recovered_view.h"

namespace qmr::app {

QWidget* makePageView(Page p, AppModel& model, QWidget* parent, const CaptureMode& capture) {
  switch (p) {
    case Page::Folders:
      return new FoldersView(model, parent, FolderAccess::current(), capture);
    case Page::Recovered:
      return new RecoveredView(model, parent);
    case Page::Devices:
      return new DevicesView(model, parent);
    case Page::Account:
      return new AccountView(model, parent, capture);
  }
  // With no default case above, compilers can warn when a new Page value is left out.
  Q_UNREACHABLE();
  return nullptr;
}

}  // namespace qmr::app
