/*
 * Gives whichever page is asked for the same placeholder, differing only in its title.
 */
#include "app/ui/page_views.h"

#include "app/ui/placeholder_page.h"

namespace qmr::app {

QWidget* makePageView(Page p, AppModel&, QWidget* parent) {
  return new PlaceholderPage(pageTitle(p), QObject::tr("This page comes in a later version."),
                             parent);
}

}  // namespace qmr::app
