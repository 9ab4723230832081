// session.h: one stream in use by the peer protocol: the stream with a 256 KiB buffered
// reader and writer on it and the device ID of the link's peer, plus the puller's two requests
// (getIndex, getFile) with their time limits, and the reader that gives every read of a file
// body its own 30-second limit (deadlineReader).
// A session belongs to one task at a time (its reader and writer are not shared); many
// sessions run at once on different streams of one link. It takes no lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/link/buf_io.h"
#include "core/link/frame.h"
#include "core/link/msg.h"

namespace qmr {

inline constexpr size_t kSessionBufferSize = 256 * 1024;
inline constexpr auto kIndexLimit = std::chrono::seconds(60);     // a whole index exchange
inline constexpr auto kFileLimit = std::chrono::seconds(30);      // a file request and header
inline constexpr auto kBodyReadLimit = std::chrono::seconds(30);  // each read of a file body
inline constexpr auto kByeLimit = std::chrono::seconds(2);        // the goodbye on close
// Requests askFile may hold back before they are written. Each write of them costs both ends a
// trip through the stream's layers and the kernel, which for small files weighs like a part of
// each file; a puller asks up to 64 small files ahead, so half of that leaving at once still
// leaves the peer as many to answer meanwhile.
inline constexpr int kAsksHeldMax = 32;

// A file body left half-read: the stream no longer stands at a message boundary. Matchable
// through the chain (is(errTransfer)); its text reads "transfer: <cause>".
extern const Error errTransfer;
// errTransfer with `cause` behind it, keeping the cause's code (what the caller should do is
// the cause's to say).
Error transferError(Error cause);
// The peer refused a file because it changed on its disk since its index recorded it ("file
// changed, try again", Unavailable): it is still being written there, and the peer records
// the new version once it is quiet. Matchable through the chain; takeFile returns it for that
// refusal.
extern const Error errFileChanging;

class session {
 public:
  session(std::shared_ptr<Conn> conn, std::string peer);
  session(session&&) = default;
  session& operator=(session&&) = default;

  Conn& conn() { return *stream; }
  BufReader& r() { return reader; }
  BufWriter& w() { return writer; }
  const std::string& peer() const { return peerID; }

  // writeMsg/readMsg on this session's writer and reader.
  Result<> send(const Msg& m) { return writeMsg(writer, m); }
  Result<Msg> recv() { return readMsg(reader); }

  // Says goodbye ("bye" under a 2-second write deadline; a failure is ignored) and closes the
  // stream. Never blocks longer than that deadline.
  void close();

  // Asks for a folder's index ("index" with `f`) under one 60-second deadline for the request
  // and the whole reply. An absent "files" is an empty index. Fails with the stream's error,
  // the peer's refusal text (Code::Unavailable, the text exactly), or "unexpected reply"
  // (Code::Protocol).
  Result<Index> getIndex(const std::string& folder);
  // getIndex, handing the reply's entries to `files` one at a time as they are decoded, in
  // the order the peer wrote them, so the whole index is never held here (readMsgInto). Fails
  // as getIndex does; after a failure the entries handed over are to be dropped.
  Result<> getIndexInto(const std::string& folder, EntrySink& files);
  // getIndexInto, reading the reply with readIndexReplyInto: false when it was a large index
  // message not in the plain form this system writes (read and dropped; the entries handed
  // over are to be dropped, and getIndex or getIndexInto asks again). Fails as getIndex does.
  Result<bool> getPlainIndexInto(const std::string& folder, EntrySink& files);

  // Called with the file's entry (size, mtime and origin filled, nothing else) and a reader
  // that yields exactly the file's bytes (then errEOF; errUnexpectedEOF when the stream ends
  // early). A negative size gives an empty body.
  using Receiver = std::function<Result<>(const Entry& entry, Reader& body)>;

  // Asks for one file ("get" with `f` and `p`); the request and its header have 30 seconds,
  // each read of the body 30 seconds of its own. Failures before the body: as getIndex.
  // When the receiver fails with body bytes still unread, the stream is closed and the error
  // is wrapped in errTransfer "transfer" (keeping the receiver's error as cause and code); when it
  // fails after the whole body, its error is returned unchanged and the session stays usable.
  // When it succeeds, the rest of the body is read and dropped; if that fails the stream is
  // closed (its position is lost), and the file still counts as received.
  Result<> getFile(const std::string& folder, const std::string& path, const Receiver& receive);

  // getFile in two halves, so that a puller can ask for several files before the first reply
  // arrives: askFile writes the request (30 seconds to write it); takeFile reads the next reply,
  // which answers the oldest request not yet taken, and its body, with getFile's rules (30
  // seconds for the header, each body read its own 30). getFile is askFile, then takeFile.
  // Requests are held back in the writer and leave together, so that a peer serving them
  // answers several in one write: when kAsksHeldMax wait, or when takeFile finds no whole reply
  // buffered (it would wait for the stream). So askFile fails only for an earlier write's
  // error; takeFile may fail with the error of writing the requests held back.
  Result<> askFile(const std::string& folder, const std::string& path);
  Result<> takeFile(const Receiver& receive);

 private:
  // Sets the index reply's deadline and sends the request for `folder`'s index.
  Result<> askIndex(const std::string& folder);

  std::shared_ptr<Conn> stream;
  BufReader reader;
  BufWriter writer;
  std::string peerID;
  int asksHeld = 0;  // requests in `writer` not yet written to the stream
};

session newSession(std::shared_ptr<Conn> conn, std::string peer);

// Sets the session's read deadline 30 seconds ahead, then reads from its buffered reader.
// Refers to the session, which must outlive it.
class deadlineReader final : public Reader {
 public:
  explicit deadlineReader(session& s) : s(&s) {}
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  session* s;
};

}  // namespace qmr
