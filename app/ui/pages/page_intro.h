// page_intro.h: the grey explanation under a page section: callout font, secondary ink, plain
// text wrapped over as many lines as it needs at the full width of its place. Its height follows
// its width (height-for-width), so no layout ever cuts off a line. GUI thread only; owned by its
// parent.
#pragma once

#include "app/ui/widgets/plain_label.h"

namespace qmr::app {

class PageIntro : public PlainLabel {
  Q_OBJECT

 public:
  explicit PageIntro(const QString& text = {}, QWidget* parent = nullptr);
};

}  // namespace qmr::app
