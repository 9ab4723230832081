// index_file.h: the text of a folder's index file and where a folder's two files live in the
// core's data directory ("index/<folder ID>.json" and "index/<folder ID>.root").
//
// The index file is one compact JSON object: "gen" (the folder's generation) and then "files",
// an object from relative path to entry in unsigned byte order of the paths. An index holds
// 100k and more entries, so both directions avoid a JSON tree: the writer appends text by hand
// and the reader is a SAX handler that builds the index as the text streams by.
//
// Pure functions; any thread; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/link/msg.h"

namespace qmr {

// "<dataDir>/index/<id>.json" and "<dataDir>/index/<id>.root". A folder ID names files, so an
// ID that plainName refuses ("../config", "a/b", "") fails with Code::Invalid "bad folder ID":
// such an ID must neither save over nor delete another file of the data directory.
Result<std::string> indexPath(std::string_view dataDir, std::string_view folderID);
Result<std::string> rootIDPath(std::string_view dataDir, std::string_view folderID);

// What an index file holds.
struct IndexFile {
  int64_t gen = 0;  // ns since 1970; 0 when absent
  Index files;
};

// The compact text: {"gen":N,"files":{"path":{entry},...}}, paths in unsigned byte order,
// entries as appendEntry writes them. Paths are escaped for '"', '\' and bytes below 0x20;
// other bytes pass as they are (a path that is not valid UTF-8 is written with U+FFFD).
std::string encodeIndexFile(int64_t gen, const Index& files);

// encodeIndexFile's text made a piece at a time, for writing the file without holding its
// text whole. Refers to `files`, which must stay unchanged and alive while it is used (the
// caller holds the folder's lock).
class IndexFileText {
 public:
  IndexFileText(int64_t gen, const Index& files);
  // Appends the next part of the text to `out`, whole entries, until `out` holds at least
  // `atLeast` bytes or the text is complete. Returns false once the whole text was given
  // (then appends nothing).
  bool next(std::string& out, size_t atLeast);

 private:
  const int64_t gen;
  const Index& files;
  Index::const_iterator at;
  bool started = false;
  bool done = false;
};

// Reads an index file, all or nothing: none when the text is not JSON, when any value has the
// wrong type (a fraction, a string where a number belongs, an integer beyond 64 bits, an entry
// that is not an object), when an origin cannot be pooled, or when "files" is absent or null
// (then "gen" is ignored too). Non-negative integers may be any 64-bit signed value; negative
// ones are legal (a modification time before 1970). Unknown keys are skipped, a null member
// counts as absent, a later duplicate key wins. Entries whose path safeRel refuses are
// dropped: nothing outside the folder may be named by the index.
std::optional<IndexFile> decodeIndexFile(std::string_view text);

}  // namespace qmr
