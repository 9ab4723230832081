// row_focus.h: lets a page's rebuild drop rows that only hold the focus by accident. FormSection
// keeps a row that holds the focus, so a half-typed text is never lost; but a window gives the
// focus to its first button when it is shown, and a row whose Restore or Sync Here… button
// merely holds it would then stay on screen after its item is gone. Before a sync, this moves
// the focus out of every row that is going away when the focused widget takes no text. GUI
// thread only.
#pragma once

#include <QStringList>

namespace qmr::app {

class FormSection;

// `keep`: the ids the section is about to hold.
void releaseFocusOfLeavingRows(FormSection& section, const QStringList& keep);

}  // namespace qmr::app
