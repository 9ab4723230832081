// placeholder_page.h: a page that names itself and nothing more, standing where a real page
// (a page of the main view, the sign-in screen) is not built yet. GUI thread only; owned by its
// parent.
#pragma once

#include <QWidget>

namespace qmr::app {

class PlaceholderPage : public QWidget {
  Q_OBJECT

 public:
  PlaceholderPage(const QString& title, const QString& note, QWidget* parent = nullptr);
};

}  // namespace qmr::app
