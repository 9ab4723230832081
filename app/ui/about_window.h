// about_window.h: the About window, "About Quillmere" (object name "about"), sized to what it
// shows: the product's name and version. GUI thread only; owned by the shell.
#pragma once

#include <QWidget>

namespace qmr::app {

class AboutWindow : public QWidget {
  Q_OBJECT

 public:
  AboutWindow();
};

}  // namespace qmr::app
