#include "core/link/tls_conn.h"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace qmr {

namespace {

// Records a writer sends in one call are gathered into lower writes of up to this size: a
// syscall per record would cost more than the encryption.
constexpr size_t kGatherLimit = 256 * 1024;
// Bytes read ahead from the lower Conn: whole records for several reads per syscall.
constexpr size_t kReadAhead = 128 * 1024;
// The most plaintext one record carries.
constexpr size_t kMaxRecordPlain = 16 * 1024;
// TLS record header: type, version, length.
constexpr size_t kRecordHeader = 5;

ssize_t pullFn(gnutls_transport_ptr_t p, void* buf, size_t n) {
  return static_cast<TlsConn*>(p)->pullBytes(buf, n);
}

ssize_t vecPushFn(gnutls_transport_ptr_t p, const giovec_t* iov, int count) {
  std::span<const uint8_t> parts[16];
  std::vector<std::span<const uint8_t>> many;
  std::span<std::span<const uint8_t>> use(parts, size_t(count));
  if (count > int(std::size(parts))) {
    many.resize(size_t(count));
    use = many;
  }
  for (int i = 0; i < count; i++) {
    use[size_t(i)] = {static_cast<const uint8_t*>(iov[i].iov_base), iov[i].iov_len};
  }
  return static_cast<TlsConn*>(p)->pushBytes(use);
}

ssize_t pushFn(gnutls_transport_ptr_t p, const void* data, size_t n) {
  std::span<const uint8_t> part(static_cast<const uint8_t*>(data), n);
  return static_cast<TlsConn*>(p)->pushBytes(std::span(&part, 1));
}

// GnuTLS asks whether data is ready before a read only when it runs its own timers, which are
// off: deadlines live on the lower Conn. Say "ready" and let the read block under them; a
// zero-time poll is answered "nothing yet".
int pullTimeoutFn(gnutls_transport_ptr_t p, unsigned int ms) {
  return ms == 0 && !static_cast<TlsConn*>(p)->hasReadAhead() ? 0 : 1;
}

bool retryable(long code) { return code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED; }

}  // namespace

TlsConn::TlsConn(std::shared_ptr<Conn> lower, std::unique_ptr<TlsSession> s)
    : lower(std::move(lower)), tls(std::move(s)) {
  gnutls_session_t g = tls->get();
  gnutls_transport_set_ptr(g, this);
  gnutls_transport_set_pull_function(g, pullFn);
  gnutls_transport_set_push_function(g, pushFn);
  gnutls_transport_set_vec_push_function(g, vecPushFn);
  gnutls_transport_set_pull_timeout_function(g, pullTimeoutFn);
  gnutls_handshake_set_timeout(g, 0);
}

TlsConn::~TlsConn() { close(); }

Result<std::shared_ptr<TlsConn>> TlsConn::handshake(std::shared_ptr<Conn> lower,
                                                    std::unique_ptr<TlsSession> session) {
  auto c = std::make_shared<TlsConn>(lower, std::move(session));
  c->pullErr.reset();
  c->pullEnded = false;
  auto h = c->tls->handshake();
  if (h) {
    c->linkId = linkID(c->native());
    Lock l(c->mu);
    c->established = true;
    return c;
  }
  // GnuTLS saw only "Error in the pull function."; the lower Conn knows what happened.
  Error err = h.error();
  if (!c->tls->refusal()) {
    std::optional<Error> lowerErr = c->pullErr;
    if (!lowerErr) c->takeLowerErr(lowerErr);
    if (lowerErr) {
      err = wrap("tls handshake", *lowerErr);
    } else if (c->pullEnded) {
      err = wrap("tls handshake", errEOF);
    }
  }
  lower->close();
  return err;
}

long TlsConn::pullBytes(void* buf, size_t n) {
  if (inPos == inEnd) {
    if (noBlock) {
      errno = EAGAIN;
      return -1;
    }
    if (inBuf.empty()) inBuf.resize(kReadAhead);
    auto r = lower->read(inBuf);
    if (!r) {
      if (r.error().is(errEOF)) {
        pullEnded = true;
        return 0;
      }
      errno = r.error().is(errTimeout) ? EAGAIN : EIO;
      pullErr = r.error();
      return -1;
    }
    inPos = 0;
    inEnd = *r;
  }
  size_t k = std::min(n, inEnd - inPos);
  std::memcpy(buf, inBuf.data() + inPos, k);
  inPos += k;
  return long(k);
}

bool TlsConn::wholeRecordReadAhead() const {
  size_t have = inEnd - inPos;
  if (have < kRecordHeader) return false;
  const uint8_t* h = inBuf.data() + inPos;
  return have >= kRecordHeader + (size_t(h[3]) << 8 | h[4]);
}

long TlsConn::pushBytes(std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (auto p : parts) total += p.size();
  bool mine;
  {
    // Our writer and GnuTLS itself (an alert or key update from the reading thread) may push
    // at once: their bytes must not interleave on the lower Conn.
    Lock l(mu);
    while (pushing) cv.wait(l);
    pushing = true;
    mine = gatherer == std::this_thread::get_id();
  }
  // Records of the gathering writer wait in `outBuf` until its call ends or the buffer is full;
  // any other push (an alert from the reader) sends them first, so the order holds.
  Result<> w;
  if (mine && !outBuf.empty() && outBuf.size() + total > kGatherLimit) {
    w = lower->write(outBuf);
    outBuf.clear();
  }
  if (w) {
    for (auto p : parts) outBuf.insert(outBuf.end(), p.begin(), p.end());
    if (!mine) {
      w = lower->write(outBuf);
      outBuf.clear();
    }
  }
  Lock l(mu);
  pushing = false;
  cv.notifyAll();
  if (!w) {
    errno = w.error().is(errTimeout) ? EAGAIN : EIO;
    pushErr = w.error();
    return -1;
  }
  return long(total);
}

Result<> TlsConn::flushGathered() {
  {
    Lock l(mu);
    while (pushing) cv.wait(l);
    if (outBuf.empty()) return {};
    pushing = true;
  }
  auto w = lower->write(outBuf);
  outBuf.clear();
  Lock l(mu);
  pushing = false;
  cv.notifyAll();
  if (!w) pushErr = w.error();
  return w;
}

void TlsConn::takeLowerErr(std::optional<Error>& out) {
  Lock l(mu);
  if (pushErr) out = std::move(pushErr);
  pushErr.reset();
}

Result<size_t> TlsConn::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (closedFlag.load(std::memory_order_acquire)) return errClosed;
  if (readBroken) return *readBroken;
  for (;;) {
    pullErr.reset();
    pullEnded = false;
    ssize_t n = gnutls_record_recv(tls->get(), buf.data(), buf.size());
    if (n > 0) return size_t(n) + readMore(buf.subspan(size_t(n)));
    if (n == 0) {
      readBroken = errEOF;  // the peer's close_notify
      return errEOF;
    }
    if (retryable(n) || gnutls_error_is_fatal(int(n)) == 0) {
      if (pullErr && pullErr->is(errTimeout)) return *pullErr;  // resumable
      if (!pullErr) continue;
    }
    readFailed(n);
    return *readBroken;
  }
}

size_t TlsConn::readMore(std::span<uint8_t> buf) {
  // Only records already read ahead: the caller has data and must not wait for more.
  size_t got = 0;
  while (buf.size() - got >= kMaxRecordPlain && wholeRecordReadAhead()) {
    pullErr.reset();
    pullEnded = false;
    noBlock = true;
    ssize_t n = gnutls_record_recv(tls->get(), buf.data() + got, buf.size() - got);
    noBlock = false;
    if (n > 0) {
      got += size_t(n);
      continue;
    }
    // An end or a failure is the next read's answer; anything else (a record that was not
    // data) lets this one return what it has.
    if (n == 0) {
      readBroken = errEOF;
    } else if (!retryable(n) && gnutls_error_is_fatal(int(n)) != 0) {
      readFailed(n);
    }
    break;
  }
  return got;
}

void TlsConn::readFailed(long code) {
  Error e = recordError(code, pullErr);
  if (!pullErr && pullEnded) e = errUnexpectedEOF;  // ended without close_notify
  readBroken = e;
  Lock l(mu);
  readFatal = e;
  cv.notifyAll();
}

Result<> TlsConn::write(std::span<const uint8_t> data) {
  return writeParts(std::span<const std::span<const uint8_t>>(&data, 1));
}

Result<> TlsConn::writeParts(std::span<const std::span<const uint8_t>> parts) {
  Clock& clk = lower->clock();
  {
    Lock l(mu);
    for (;;) {
      if (closed) return errClosed;
      if (writeBroken) return *writeBroken;
      if (!sending) break;
      if (clk.now() >= writeDeadline) return errTimeout;
      clk.waitUntil(cv, l, writeDeadline);
    }
    sending = true;
    gatherer = std::this_thread::get_id();
  }
  auto r = sendRecords(parts);
  if (r) {
    if (auto f = flushGathered(); !f) {
      std::optional<Error> lowerErr;
      takeLowerErr(lowerErr);
      r = recordError(GNUTLS_E_PUSH_ERROR, lowerErr);
    }
  }
  Lock l(mu);
  gatherer = std::thread::id();
  if (!r) {
    // The session is broken for writing: what waits must never follow.
    while (pushing) cv.wait(l);
    outBuf.clear();
  }
  sending = false;
  cv.notifyAll();
  if (!r) {
    Error e = closed ? errClosed : r.error();
    writeBroken = e;
    return e;
  }
  return {};
}

Result<> TlsConn::sendRecords(std::span<const std::span<const uint8_t>> parts) {
  gnutls_session_t s = tls->get();
  const size_t maxRecord = std::max<size_t>(gnutls_record_get_max_size(s), 1);
  auto sendOne = [&](const uint8_t* p, size_t n) -> Result<> {
    while (n > 0) {
      {
        Lock l(mu);
        pushErr.reset();
      }
      ssize_t r = gnutls_record_send(s, p, std::min(n, maxRecord));
      if (r >= 0) {
        p += r;
        n -= size_t(r);
        continue;
      }
      std::optional<Error> lowerErr;
      takeLowerErr(lowerErr);
      if (retryable(r) && !lowerErr) continue;
      if (r == GNUTLS_E_INVALID_SESSION && !lowerErr) return readSideError(r);
      return recordError(r, lowerErr);
    }
    return {};
  };
  if (parts.size() == 1) return sendOne(parts[0].data(), parts[0].size());
  // Pack the parts into full records.
  scratch.resize(maxRecord);
  size_t fill = 0;
  for (auto part : parts) {
    while (!part.empty()) {
      size_t n = std::min(part.size(), maxRecord - fill);
      std::memcpy(scratch.data() + fill, part.data(), n);
      fill += n;
      part = part.subspan(n);
      if (fill == maxRecord) {
        if (auto r = sendOne(scratch.data(), fill); !r) return r;
        fill = 0;
      }
    }
  }
  if (fill > 0) return sendOne(scratch.data(), fill);
  return {};
}

Error TlsConn::recordError(long code, const std::optional<Error>& lowerErr) {
  {
    Lock l(mu);
    if (closed) return errClosed;
  }
  if (lowerErr) return *lowerErr;
  if (code == GNUTLS_E_PREMATURE_TERMINATION) return errUnexpectedEOF;
  return tls->error("tls", int(code));
}

Error TlsConn::readSideError(long code) {
  // Only a fatal error on the reading side invalidates an established session while sends
  // take turns; the reader publishes it as soon as its receive call returns.
  Clock& clk = lower->clock();
  Lock l(mu);
  Time until = std::min(writeDeadline, clk.now() + kCloseNotifyLimit);
  while (!readFatal && !closed && clk.now() < until) clk.waitUntil(cv, l, until);
  if (closed) return errClosed;
  if (readFatal) return *readFatal;
  l.unlock();
  return recordError(code, std::nullopt);
}

void TlsConn::close() {
  bool bye = false;
  {
    Lock l(mu);
    if (closed) return;
    closed = true;
    closedFlag = true;
    // A writer mid-record, or one that broke off, leaves no record boundary to say goodbye on.
    if (established && !sending && !writeBroken) {
      sending = true;
      bye = true;
    }
    cv.notifyAll();
  }
  if (bye) {
    lower->setWriteDeadline(lower->clock().now() + kCloseNotifyLimit);
    gnutls_bye(tls->get(), GNUTLS_SHUT_WR);
    Lock l(mu);
    sending = false;
    cv.notifyAll();
  }
  lower->close();
}

void TlsConn::setReadDeadline(Time t) { lower->setReadDeadline(t); }

void TlsConn::setWriteDeadline(Time t) {
  {
    Lock l(mu);
    writeDeadline = t;
    cv.notifyAll();
  }
  lower->setWriteDeadline(t);
}

Clock& TlsConn::clock() { return lower->clock(); }
std::string TlsConn::localAddr() const { return lower->localAddr(); }
std::string TlsConn::remoteAddr() const { return lower->remoteAddr(); }

std::string linkID(gnutls_session_t s) {
  static constexpr char kLabel[] = "EXPORTER-qmr-link";
  unsigned char out[8];
  if (gnutls_prf_rfc5705(s, sizeof kLabel - 1, kLabel, 0, nullptr, sizeof out,
                         reinterpret_cast<char*>(out)) < 0) {
    return "";
  }
  std::string hex;
  for (unsigned char b : out) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace qmr
