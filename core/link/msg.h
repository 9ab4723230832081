// msg.h: the one record devices exchange on every stream of a link (Msg), and the records it
// carries: a folder's index entries (Entry) and a device's announced state (PeerState with its
// FolderInfo list). They live here, below the sync engine, because the framing needs them.
//
// The JSON forms are fixed: keys in the order the fields are declared, with each record's own
// omit-empty rules (noted per field), maps in byte order, compact text. Decoding is strict
// about types: a number where text is expected, a fraction, an exponent or an out-of-range
// integer where a 64-bit integer is expected, or a list where an object is expected fails the
// whole message; null counts as absent, unknown keys are skipped.
//
// Plain values: no locks, no threads. An index holds 100k and more entries, so Entry is kept
// small (40 bytes): its origin is an interned handle (core/base/intern.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/intern.h"

namespace qmr {

// One path of a folder's index. JSON keys "s", "m", "d", "dir", "o", "b"; the last four are
// omitted when false, empty or 0.
struct Entry {
  int64_t Size = 0;      // bytes; 0 for directories and for deletions recorded here
  int64_t MTime = 0;     // ns since 1970: modification, first sighting (dirs) or deletion time
  bool Deleted = false;  // a tombstone
  bool Dir = false;      // the path is (or was) a directory
  Interned Origin;       // device ID that made this version
  int64_t Base = 0;      // ns since 1970: the deletion this live version supersedes; 0 = none

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Relative path ("/" between names, never a leading "/") -> entry; byte order, as written.
using Index = std::map<std::string, Entry, std::less<>>;

// A folder as a device announces it. JSON keys "id", "label", "rel" (omitted when empty), "gen".
struct FolderInfo {
  std::string ID;
  std::string Label;
  std::string Rel;  // path relative to the user's home folder, "" when outside it
  int64_t Gen = 0;  // ns since 1970 of the folder's last change

  friend bool operator==(const FolderInfo&, const FolderInfo&) = default;
};

// A device's announced state. JSON keys "name", "folders" (always written, [] when empty),
// "reach" (omitted when empty), "relay" (omitted when false).
struct PeerState {
  std::string Name;
  std::vector<FolderInfo> Folders;
  std::vector<std::string> Reach;  // device IDs linked directly (not relayed), sorted
  bool Relay = false;

  friend bool operator==(const PeerState&, const PeerState&) = default;
};

// The peer-protocol message. JSON keys in this order: "t" (always written), "f", "p", "size",
// "mtime", "origin", "files", "err", "kind", "to", "from", "state"; every key but "t" is
// omitted when empty, 0 or absent ("files" when the map is empty, so an empty index is
// {"t":"index"}).
struct Msg {
  std::string T;       // message type: "open", "state", "pong", "index", "get", "file", ...
  std::string F;       // folder ID
  std::string P;       // relative path
  int64_t Size = 0;    // file size in bytes; may arrive negative (callers refuse it)
  int64_t MTime = 0;   // ns since 1970
  std::string Origin;  // device ID
  Index Files;         // a folder's index
  std::string Err;     // reason of a refusal
  std::string Kind;    // kind of stream an "open" opens
  std::string To;      // device a relayed link should reach
  std::string From;    // device a relayed link comes from
  std::optional<PeerState> State;

  friend bool operator==(const Msg&, const Msg&) = default;
};

// Compact JSON text. Never fails: text that is not valid UTF-8 is written with U+FFFD in place
// of the bad bytes.
std::string encodeMsg(const Msg& m);
// The text encodeMsg gives for {T:"index", Files: files}, from an index the caller keeps: a
// device serving its index encodes it in place rather than copy it into a Msg first.
std::string encodeIndexMsg(const Index& files);
std::string encodePeerState(const PeerState& s);
// Appends {"s":…} of one entry (for index files, which share the entry's form).
void appendEntry(std::string& out, const Entry& e);
// Appends `s` as a JSON string literal.
void appendJSONString(std::string& out, std::string_view s);

// Decodes one message or state from its JSON text, all of it. Fails with Code::Protocol,
// message "bad message: …" naming what was wrong (not JSON, bad UTF-8, trailing bytes, not an
// object, a value of the wrong type; "bad message: NUL byte at offset <n>" when the parser
// reaches a NUL byte, which JSON text never holds). An origin that cannot be pooled (longer
// than 64 bytes, or the pool is full) fails the same way.
Result<Msg> decodeMsg(std::string_view text);
Result<PeerState> decodePeerState(std::string_view text);

// Takes the entries of an index message one at a time, as each is decoded, in the order the
// text lists them: a peer writes them in byte order, each path once, but nothing here checks
// that (decodeMsg keeps the last of a repeated path).
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual void entry(std::string&& path, const Entry& e) = 0;
};

// Collects the entries into an index exactly as decodeMsg fills Msg::Files.
class IndexCollector final : public EntrySink {
 public:
  void entry(std::string&& path, const Entry& e) override;
  Index index;
};

// A message's text as it arrives: next() gives the next piece (never empty), or an empty view
// at the end of the text, or when the text could not be read (the source keeps why).
class TextSource {
 public:
  virtual ~TextSource() = default;
  virtual std::string_view next() = 0;
};

// decodeMsg over text that arrives in pieces, handing the entries of "files" to `files` as
// each is decoded instead of collecting them (the result's Files stays empty), so that a large
// index is never held whole. Decodes the same messages as decodeMsg and fails with the same
// errors, wherever the pieces end; entries handed over before a failure are the caller's to
// drop. Reads the text to its end when it succeeds; stops reading at the first error.
Result<Msg> decodeMsgFrom(TextSource& text, EntrySink& files);

}  // namespace qmr
