/*
 * Runs the writer against real files in a temporary directory and checks its counts and errors
 * from outside, with ffprobe and ffmpeg judging the finished movie. Where frames are pushed, a
 * hand-stepped clock sets their stamps, so a repeat or a new 1/30 s unit is the test's choice
 * while encoding still runs at machine speed. The movie is inspected after stop(), because its
 * index is written there.
 */
#include "app/capture/movie_writer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <csignal>
#include <thread>

#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

using namespace std::chrono_literals;

// The function from now() points back at this object, so the clock must stay in place and outlive
// the writer; the tests declare it before the writer, which is therefore destroyed first.
struct StepClock {
  std::chrono::steady_clock::time_point t{};
  MovieWriter::Now now() {
    return [this] { return t; };
  }
};

QImage picture(QSize size, int i) {
  QImage img(size, QImage::Format_ARGB32);
  img.fill(QColor::fromHsv((i * 7) % 360, 160, 230));
  QPainter p(&img);
  p.fillRect(QRect(i * 4 % size.width(), 20, 40, 40), Qt::black);
  return img;
}

// ffprobe's view of a movie, one "key=value" per line.
QString probe(const QString& file) {
  QProcess p;
  // -count_frames decodes the stream, so nb_read_frames is what was really read and not a figure
  // from the header.
  p.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                      "stream=codec_name,width,height,nb_read_frames:format=format_name", "-of",
                      "default=nw=1", file});
  EXPECT_TRUE(p.waitForFinished(60000));
  return QString::fromUtf8(p.readAllStandardOutput());
}

TEST(MovieWriter, WritesH264InAQuickTimeMovie) {
  TempDir dir;
  const QString file = QString::fromStdString(dir.file("demo.mov"));
  StepClock clock;
  auto w = MovieWriter::start(file, {320, 240}, clock.now());
  ASSERT_TRUE(w.has_value()) << w.error().toStdString();
  int pushed = 0;
  for (int i = 0; i < 45; i++) {
    // A frame that the writer's queue has no room for is dropped, never waited for; here the
    // test waits for room so that every frame counts.
    while ((*w)->accepted() - (*w)->written() >= kMovieQueue) std::this_thread::yield();
    if ((*w)->push(picture({640, 480}, i))) pushed++;  // scaled down to the frame
    EXPECT_FALSE((*w)->push(picture({320, 240}, i))) << "a repeat of the same 1/30 s";
    // Two thirds of a nanosecond over 1/30 s: the step is rounded up so that i steps never fall
    // just short of unit i, and 44 of them overrun by less than 30 ns.
    clock.t += 33'333'334ns;
  }
  EXPECT_EQ(pushed, 45);
  ASSERT_TRUE((*w)->stop().has_value());
  EXPECT_EQ((*w)->written(), 45u);
  EXPECT_FALSE((*w)->push(picture({320, 240}, 99))) << "after stop";

  QString facts = probe(file);
  EXPECT_TRUE(facts.contains("codec_name=h264")) << facts.toStdString();
  EXPECT_TRUE(facts.contains("width=320")) << facts.toStdString();
  EXPECT_TRUE(facts.contains("height=240")) << facts.toStdString();
  EXPECT_TRUE(facts.contains("nb_read_frames=45")) << facts.toStdString();
  EXPECT_TRUE(facts.contains("format_name=mov,")) << facts.toStdString();

  QProcess check;
  // Decodes the whole movie and discards the output; at this log level an empty standard error
  // means no decoding error was reported.
  check.start("ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
  ASSERT_TRUE(check.waitForFinished(60000));
  EXPECT_EQ(check.exitCode(), 0);
  EXPECT_EQ(check.readAllStandardError(), QByteArray());
}

TEST(MovieWriter, AFullQueueDropsFramesInsteadOfWaiting) {
  TempDir dir;
  StepClock clock;
  auto w =
      MovieWriter::start(QString::fromStdString(dir.file("burst.mov")), {640, 480}, clock.now());
  ASSERT_TRUE(w.has_value()) << w.error().toStdString();
  int pushed = 0;
  for (int i = 0; i < 200; i++) {
    if ((*w)->push(picture({640, 480}, i))) pushed++;
    // 40 ms is 1.2 units, so no stamp repeats and, without a write error, a refused push means a
    // full queue. How many are refused depends on the encoder's speed, hence the loose bound of
    // one below.
    clock.t += 40ms;
  }
  ASSERT_TRUE((*w)->stop().has_value());
  EXPECT_EQ(std::size_t(pushed), (*w)->accepted());
  EXPECT_EQ((*w)->written(), (*w)->accepted());
  EXPECT_GE(pushed, 1);
}

TEST(MovieWriter, AWriteThatFailsMidMovieEndsItWithTheReason) {
  // A file size limit stands in for a disk that fills up: the header fits, the frames do not.
  // (A limit of the whole process: nothing else in it writes files meanwhile.)
  TempDir dir;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process, so it is ignored before the limit is lowered.
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit answers EFBIG
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  StepClock clock;
  auto w =
      MovieWriter::start(QString::fromStdString(dir.file("full.mov")), {320, 240}, clock.now());
  QImage noise(320, 240, QImage::Format_RGB32);
  std::uint32_t seed = 1;
  // Noise does not compress: a few frames outgrow the limit.
  for (int i = 0; w.has_value() && i < 60; i++) {
    for (int y = 0; y < noise.height(); y++) {
      auto* row = reinterpret_cast<std::uint32_t*>(noise.scanLine(y));
      // Unsigned overflow wraps, so every run gets the same noise; a raw frame is 320 x 240 x 4 =
      // 307200 bytes against a limit of 65536.
      for (int x = 0; x < noise.width(); x++) row[x] = (seed = seed * 1664525 + 1013904223);
    }
    (void)(*w)->push(noise);
    clock.t += 40ms;
  }
  std::optional<WriteResult<>> stopped;
  // Stopped while the limit still holds, so the flush meets it too; the assertions wait until
  // limit and signal are restored, since a failed ASSERT returns at once.
  if (w.has_value()) stopped = (*w)->stop();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);

  ASSERT_TRUE(w.has_value()) << w.error().toStdString();
  ASSERT_FALSE(stopped->has_value());
  EXPECT_EQ(stopped->error(), "File too large");
}

TEST(MovieWriter, RefusesWhatItCannotWrite) {
  TempDir dir;
  struct Case {
    const char* what;
    QString path;
    QSize frame;
    QString error;
  };
  // 4:2:0 halves the colour planes in both directions, hence even sides; 0 is even, so the empty
  // size needs a case of its own.
  const Case cases[] = {
      {"a missing directory",
       QString::fromStdString(dir.file("nowhere/demo.mov")),
       {320, 240},
       "No such file or directory"},
      {"an odd height",
       QString::fromStdString(dir.file("odd.mov")),
       {320, 241},
       "a movie frame needs an even, non-empty size"},
      {"no size",
       QString::fromStdString(dir.file("none.mov")),
       {0, 0},
       "a movie frame needs an even, non-empty size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = MovieWriter::start(c.path, c.frame);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), c.error);
  }
}

}  // namespace
}  // namespace qmr::app
