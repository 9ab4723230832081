// movie_writer.h: the demo's movie file: H.264 (libx264, preset veryfast) in a QuickTime .mov,
// at most 30 frames a second. The GUI thread hands in composed frames; a thread of the
// writer's own converts them (BGRA to 4:2:0 YUV), encodes and writes them, so a slow encoder
// or disk never holds up the GUI: at most kMovieQueue frames wait, and a frame that finds the
// queue full is dropped.
//
// Time stamps come from the monotonic clock in units of 1/30 s since the first frame; a frame
// that falls into the same unit as the one before is a repeat and is dropped.
//
// Threads: start, push and stop on one thread (the GUI thread); the writer thread owns every
// FFmpeg object after start. A write error (a full disk) stops the writing; stop() reports it.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "app/capture/window_capture.h"

namespace qmr::app {

inline constexpr int kMovieRate = 30;  // frames a second at most
inline constexpr std::size_t kMovieQueue = 6;
inline constexpr std::chrono::seconds kMovieStopLimit{8};

class MovieWriter {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // Opens `path` (replacing a file there) for frames of `frame` pixels, both sides even. The
  // error is FFmpeg's or the OS's reason ("No such file or directory").
  static WriteResult<std::unique_ptr<MovieWriter>> start(const QString& path, QSize frame,
                                                         Now now = {});
  ~MovieWriter();  // stops as stop() does when it was not called

  // Queues `image` (scaled to the frame size when it differs) stamped with now. False when it
  // was dropped: a repeat of the last stamp, a full queue, or after a write error or stop().
  bool push(const QImage& image);

  // Flushes the encoder and writes the file's index (the trailer). Waits at most
  // kMovieStopLimit; a writer that has not finished by then is left to finish alone and the
  // result is an error. Later calls return the first call's result.
  WriteResult<> stop();

  // Frames accepted into the queue, and frames the writer thread wrote (for tests).
  std::size_t accepted() const;
  std::size_t written() const;

  struct State;

 private:
  explicit MovieWriter(std::shared_ptr<State> state, QSize frame, Now now);

  std::shared_ptr<State> state;  // shared with the writer thread, which may outlive a late stop
  QSize frame;
  Now now;
  std::optional<std::chrono::steady_clock::time_point> first;
  std::int64_t lastPts = -1;
  std::optional<WriteResult<>> stopped;
};

}  // namespace qmr::app
