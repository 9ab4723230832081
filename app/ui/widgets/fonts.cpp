/*
 * Builds each text style through sized(), so the family is named in one place and the styles
 * differ only in pixel size and weight.
 */
#include "app/ui/widgets/fonts.h"

namespace qmr::app::Fonts {

QFont sized(int pixels, QFont::Weight weight) {
  QFont f(QString::fromLatin1(kFamily));
  f.setPixelSize(pixels);
  f.setWeight(weight);
  return f;
}

QFont body() { return sized(13); }
QFont callout() { return sized(12); }
QFont headline() { return sized(13, QFont::DemiBold); }
QFont caption() { return sized(10); }
QFont title3() { return sized(15); }
QFont title2() { return sized(17); }

}  // namespace qmr::app::Fonts
