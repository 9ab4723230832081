// screen_recorder.h: films one screen as this process shows it into the demo's movie. A GUI
// timer (30 a second) composes a frame of the screen from this process's visible windows on it
// (the backdrop first, then the app's windows, dialogs and popups over them, each of these with
// a frame and a drop shadow (window_frame.h), the drawn pointer last), each rendered at the
// frame's scale, and hands it to the movie writer, whose queue drops what the encoder cannot
// keep up with. Nothing of other programs is filmed.
//
// GUI thread only. Owned by the demo script from start() to the end of the process.
#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QTimer>
#include <memory>

#include "app/capture/movie_writer.h"

class QScreen;
class QWidget;

namespace qmr::app {

class ScreenRecorder : public QObject {
 public:
  // Replaces a file at `path` and starts filming `screen`. The error is the writer's.
  static WriteResult<std::unique_ptr<ScreenRecorder>> start(const QString& path, QScreen* screen);
  ~ScreenRecorder() override;

  // Stops filming and finishes the movie (at most 8 s); the writer's error, if any. Later
  // calls return the first one's result.
  WriteResult<> stop();

  // This process's visible top-level windows in the order they are drawn.
  static QList<QWidget*> windowsInOrder();
  // One frame of `frame` pixels showing `windows` as they lie on a screen at `screenRect`.
  static QImage compose(const QRect& screenRect, QSize frame, const QList<QWidget*>& windows);

  MovieWriter& writer() { return *movie; }

 private:
  ScreenRecorder(std::unique_ptr<MovieWriter> writer, QScreen* screen, QSize frame);
  void tick();

  std::unique_ptr<MovieWriter> movie;
  QPointer<QScreen> screen;
  QSize frame;
  QTimer timer;
};

}  // namespace qmr::app
