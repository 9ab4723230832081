// page_views.h: the widget of each page of the main view. The main view builds the selected
// page's widget when the page is chosen and deletes it when another is chosen or the window
// closes, so a page's own state (a name being edited, rows being removed) lives only while it
// is shown; completions that outlive it hold a QPointer.
// GUI thread only; the model outlives every page.
#pragma once

#include "app/model/capture_mode.h"
#include "app/model/page.h"

class QWidget;

namespace qmr::app {

class AppModel;

// A new widget for page `p`, owned by `parent`.
// `capture` reaches the pages that act differently while a capture tool runs.
QWidget* makePageView(Page p, AppModel& model, QWidget* parent, const CaptureMode& capture = {});

}  // namespace qmr::app
