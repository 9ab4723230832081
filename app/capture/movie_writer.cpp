/*
 * Encodes pushed pictures as H.264 into a .mov on a thread of its own, so the caller is not held
 * up by encoding. start() builds the FFmpeg chain and opens the file before the thread exists.
 * push() stamps a picture with its time, drops it when it comes too early or the queue is full,
 * and otherwise queues it. stop() raises `closing`; the thread then empties the queue, drains the
 * encoder and writes the trailer before `finished` wakes stop() again. One mutex and one condition
 * variable serve both sides.
 */
#include "app/capture/movie_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <QFile>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qmr::app {
namespace {

// Closes a file that is still open, as after a failed start or write. After a normal end run() has
// already closed it and avio_closep left pb null.
struct FormatClose {
  void operator()(AVFormatContext* f) const {
    if (f->pb != nullptr) avio_closep(&f->pb);
    avformat_free_context(f);
  }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

QString averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return QString::fromUtf8(text);
}

struct Queued {
  QImage image;  // Format_RGB32: B, G, R, X bytes in memory on a little-endian machine
  std::int64_t pts;
};

}  // namespace

struct MovieWriter::State {
  std::unique_ptr<AVFormatContext, FormatClose> format;
  std::unique_ptr<AVCodecContext, CodecFree> codec;
  std::unique_ptr<SwsContext, SwsFree> scale;
  std::unique_ptr<AVFrame, FrameFree> yuv;
  std::unique_ptr<AVPacket, PacketFree> packet;
  AVStream* stream = nullptr;  // owned by `format`

  std::mutex mu;
  std::condition_variable wake;
  std::deque<Queued> queue;      // at most kMovieQueue; guarded by mu
  bool closing = false;          // guarded by mu: stop() asked for the trailer
  bool finished = false;         // guarded by mu: the trailer is written, or the writing failed
  std::optional<QString> error;  // guarded by mu: the first write error
  std::size_t accepted = 0;      // guarded by mu
  std::size_t written = 0;       // guarded by mu

  // The writer thread's loop; the only user of the FFmpeg objects after start.
  void run() {
    for (;;) {
      Queued next;
      {
        std::unique_lock l(mu);
        wake.wait(l, [&] { return !queue.empty() || closing; });
        // An empty queue here means `closing` is set; pictures queued before stop() are written
        // first.
        if (queue.empty()) break;
        next = std::move(queue.front());
        queue.pop_front();
      }
      if (auto failed = encode(&next); failed) return finish(failed);
    }
    std::optional<QString> failed = encode(nullptr);  // drains the encoder
    if (!failed) {
      // The mov index is written here; without it players cannot read the file.
      int r = av_write_trailer(format.get());
      if (r < 0) failed = QStringLiteral("cannot finish the movie: ") + averror(r);
    }
    // Closed by hand rather than left to FormatClose, because closing flushes the last bytes and
    // can fail, for example on a full disk.
    if (!failed && format->pb != nullptr) {
      if (int r = avio_closep(&format->pb); r < 0) failed = averror(r);
    }
    finish(failed);
  }

  void finish(const std::optional<QString>& failed) {
    std::lock_guard l(mu);
    if (failed && !error) error = failed;
    finished = true;
    queue.clear();
    wake.notify_all();
  }

  // Sends one picture and writes whatever packets come out, which may be none or several, since
  // the encoder can hold frames back. A null pointer starts the drain: the encoder gives up all it
  // still holds and ends with AVERROR_EOF.
  std::optional<QString> encode(const Queued* q) {
    if (q != nullptr) {
      // The encoder may still hold a reference to the last frame's buffer; overwriting it in place
      // would spoil a picture not yet encoded.
      if (int r = av_frame_make_writable(yuv.get()); r < 0) return averror(r);
      const uint8_t* src[1] = {q->image.constBits()};
      const int stride[1] = {int(q->image.bytesPerLine())};
      sws_scale(scale.get(), src, stride, 0, q->image.height(), yuv->data, yuv->linesize);
      yuv->pts = q->pts;
    }
    int r = avcodec_send_frame(codec.get(), q != nullptr ? yuv.get() : nullptr);
    if (r < 0) return QStringLiteral("cannot encode: ") + averror(r);
    for (;;) {
      r = avcodec_receive_packet(codec.get(), packet.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) return QStringLiteral("cannot encode: ") + averror(r);
      // The encoder counts in frame periods, but writing the header may have given the stream a
      // finer time base; unscaled stamps would play at the wrong speed.
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(format.get(), packet.get());
      if (r < 0) return averror(r);
    }
    if (q != nullptr) {
      std::lock_guard l(mu);
      written++;
    }
    return std::nullopt;
  }
};

// On failure it returns a text, and the State's deleters release what was built so far. The file
// is opened only after the encoder and stream are ready, so a bad size or a missing encoder leaves
// no empty file behind.
WriteResult<std::unique_ptr<MovieWriter>> MovieWriter::start(const QString& path, QSize frame,
                                                             Now now) {
  if (frame.width() <= 0 || frame.height() <= 0 || frame.width() % 2 != 0 ||
      frame.height() % 2 != 0) {
    return std::unexpected(QStringLiteral("a movie frame needs an even, non-empty size"));
  }
  av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics would flood the tool's lines
  auto s = std::make_shared<State>();
  const QByteArray file = QFile::encodeName(path);
  AVFormatContext* f = nullptr;
  if (int r = avformat_alloc_output_context2(&f, nullptr, "mov", file.constData()); r < 0) {
    return std::unexpected(averror(r));
  }
  s->format.reset(f);
  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  if (h264 == nullptr) return std::unexpected(QStringLiteral("no H.264 encoder (libx264)"));
  s->codec.reset(avcodec_alloc_context3(h264));
  AVCodecContext* c = s->codec.get();
  c->width = frame.width();
  c->height = frame.height();
  c->time_base = AVRational{1, kMovieRate};
  c->framerate = AVRational{kMovieRate, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = 2 * kMovieRate;
  av_opt_set(c->priv_data, "preset", "veryfast", 0);
  // The .mov keeps the codec's parameter sets in its header, not in each key frame.
  if ((s->format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  if (int r = avcodec_open2(c, h264, nullptr); r < 0) {
    return std::unexpected(QStringLiteral("cannot start the encoder: ") + averror(r));
  }
  s->stream = avformat_new_stream(s->format.get(), nullptr);
  if (s->stream == nullptr) return std::unexpected(QStringLiteral("cannot add a video stream"));
  s->stream->time_base = c->time_base;
  // Must follow avcodec_open2, which produces the parameter sets copied here for the header.
  if (int r = avcodec_parameters_from_context(s->stream->codecpar, c); r < 0) {
    return std::unexpected(averror(r));
  }
  if (int r = avio_open(&s->format->pb, file.constData(), AVIO_FLAG_WRITE); r < 0) {
    return std::unexpected(averror(r));
  }
  if (int r = avformat_write_header(s->format.get(), nullptr); r < 0) {
    return std::unexpected(averror(r));
  }
  s->scale.reset(sws_getContext(frame.width(), frame.height(), AV_PIX_FMT_BGRA, frame.width(),
                                frame.height(), AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                nullptr));
  s->yuv.reset(av_frame_alloc());
  s->packet.reset(av_packet_alloc());
  if (!s->scale || !s->yuv || !s->packet) {
    return std::unexpected(QStringLiteral("out of memory"));
  }
  s->yuv->format = AV_PIX_FMT_YUV420P;
  s->yuv->width = frame.width();
  s->yuv->height = frame.height();
  if (int r = av_frame_get_buffer(s->yuv.get(), 0); r < 0) return std::unexpected(averror(r));

  // Detached: it holds its own share of the state, so a stop() that gives up waiting leaves it
  // nothing dangling.
  std::thread([s] { s->run(); }).detach();
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  return std::unique_ptr<MovieWriter>(new MovieWriter(std::move(s), frame, std::move(now)));
}

MovieWriter::MovieWriter(std::shared_ptr<State> st, QSize f, Now n)
    : state(std::move(st)), frame(f), now(std::move(n)) {}

MovieWriter::~MovieWriter() { (void)stop(); }

// False means the picture was dropped. `first`, `lastPts` and `stopped` are used outside the
// mutex, so push() and stop() belong on one thread.
bool MovieWriter::push(const QImage& image) {
  if (stopped) return false;
  auto t = now();
  if (!first) first = t;
  // Whole frame periods since the first push, rounded down. At a rate of 30, say, 0.05 s and 0.06
  // s both give 1, so once the first of them is queued the second is dropped.
  auto pts = std::int64_t(std::chrono::duration<double>(t - *first).count() * kMovieRate);
  if (pts <= lastPts) return false;
  {
    // Checked before the costly scaling. lastPts has not moved yet, so a refusal for a full queue
    // does not use up this period.
    std::lock_guard l(state->mu);
    if (state->finished || state->closing || state->queue.size() >= kMovieQueue) return false;
  }
  QImage img = image.size() == frame
                   ? image
                   : image.scaled(frame, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  img = img.convertToFormat(QImage::Format_RGB32);
  lastPts = pts;
  std::lock_guard l(state->mu);
  state->queue.push_back({std::move(img), pts});
  state->accepted++;
  state->wake.notify_all();
  return true;
}

// The first call's result is kept, so a later call, such as the destructor's, returns it at once
// without waiting again.
WriteResult<> MovieWriter::stop() {
  if (stopped) return *stopped;
  std::unique_lock l(state->mu);
  state->closing = true;
  state->wake.notify_all();
  bool done = state->wake.wait_for(l, kMovieStopLimit, [&] { return state->finished; });
  if (!done) {
    stopped = std::unexpected(QStringLiteral("the movie was not finished within 8 s"));
  } else if (state->error) {
    stopped = std::unexpected(*state->error);
  } else {
    stopped = WriteResult<>{};
  }
  return *stopped;
}

std::size_t MovieWriter::accepted() const {
  std::lock_guard l(state->mu);
  return state->accepted;
}

std::size_t MovieWriter::written() const {
  std::lock_guard l(state->mu);
  return state->written;
}

}  // namespace qmr::app
