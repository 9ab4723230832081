// finder.h: showing folders and files in the desktop's file manager. Finder::open(folder) opens
// the folder; Finder::reveal(file) shows the file selected in its folder through the
// org.freedesktop.FileManager1 "ShowItems" call, sent asynchronously on the session bus, and
// opens the file's parent folder instead when no bus or file manager answers. Neither reports
// anything: a missing path or a refusing desktop leaves things as they were, and nothing blocks
// the window.
//
// The work is done by a FileViewer, which tests replace with setViewer to see the calls.
// GUI thread only.
#pragma once

#include <QString>

namespace qmr::app {

class FileViewer {
 public:
  virtual ~FileViewer() = default;
  virtual void open(const QString& folder) = 0;
  virtual void reveal(const QString& file) = 0;
};

namespace Finder {

void open(const QString& folder);
void reveal(const QString& file);

// The viewer in use: the desktop's unless a test set its own.
FileViewer& viewer();
// Replaces the viewer; null restores the desktop's. The caller keeps `v` alive while it is set.
void setViewer(FileViewer* v);

}  // namespace Finder

}  // namespace qmr::app
