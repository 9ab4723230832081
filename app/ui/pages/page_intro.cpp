/*
 * Sets up a PlainLabel in its constructor as wrapped secondary text, with a size policy that lets
 * layouts ask its height for a width.
 */
#include "app/ui/pages/page_intro.h"

#include "app/ui/widgets/fonts.h"

namespace qmr::app {

PageIntro::PageIntro(const QString& text, QWidget* parent) : PlainLabel(text, parent) {
  setFont(Fonts::callout());
  setInk(Ink::Secondary);
  setWordWrap(true);
  setAlignment(Qt::AlignLeading | Qt::AlignTop);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

}  // namespace qmr::app
