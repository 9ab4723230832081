/*
 * Turns a folder's index into compact JSON text and back without building a JSON tree, and builds
 * the paths of the folder's two files. Writing goes through one resumable text maker, which keeps
 * its place in the index between calls; the whole-text encoder just drains it. Reading feeds
 * parser events to a state machine that fills one entry at a time and stores it when its object
 * closes. A wrong event stops the parse, and the partial result is then thrown away.
 */
#include "core/sync/index_file.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/safe_rel.h"
#include "core/base/utf8.h"

namespace qmr {

namespace {

// The ID is checked before it is joined to the path, so both file kinds refuse the same IDs. With
// "/data", "a b" and ".json" the result is "/data/index/a b.json".
Result<std::string> dataFile(std::string_view dataDir, std::string_view folderID,
                             std::string_view ext) {
  if (!plainName(folderID)) return fail(Code::Invalid, "bad folder ID");
  std::string p(dataDir);
  p += "/index/";
  p += folderID;
  p += ext;
  return p;
}

// Copies runs of plain bytes in one append and breaks a run only at a byte that needs an escape.
// For q"uote the run q is copied, then the escaped quote, and the tail uote goes out after the
// loop.
void appendPathString(std::string& out, std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII is valid UTF-8 already, so only paths with a byte of 0x80 or above pay for the full
  // check.
  if (!ascii && !validUtf8(s)) {
    appendJSONString(out, s);  // repairs the bytes the way every other writer does
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plainFrom = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plainFrom, i - plainFrom);
    plainFrom = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + plainFrom, s.size() - plainFrom);
  out += '"';
}

// Builds the index while the parser streams the text. Any surprise aborts the parse (the
// handler returns false), which makes the whole file count as unreadable.
class IndexSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  IndexFile out;
  // Tells "files":{} (an empty index) from no "files" at all; out.files is empty in both cases.
  bool filesPresent = false;

  // A null leaves a member as it was, except "files": a null there discards what an earlier
  // "files" brought, and the file counts as having none.
  bool null() override {
    if (skipDepth > 0) return true;
    switch (at) {
      case At::TopValue:
        if (topKey == TopKey::Files) {
          filesPresent = false;
          out.files.clear();
        }
        at = At::Top;
        return true;
      case At::EntryValue:
        at = At::Entry;
        return true;
      default:
        return false;  // a whole entry, or the file itself, may not be null
    }
  }

  bool boolean(bool v) override {
    if (skipDepth > 0) return true;
    if (at == At::EntryValue) {
      if (entryKey == EntryKey::D) {
        cur.Deleted = v;
      } else if (entryKey == EntryKey::Dir) {
        cur.Dir = v;
      } else if (entryKey != EntryKey::Other) {
        return false;
      }
      at = At::Entry;
      return true;
    }
    return skipScalar();
  }

  bool number_integer(number_integer_t v) override { return integer(v); }

  bool number_unsigned(number_unsigned_t v) override {
    if (skipDepth > 0) return true;
    // The parser reports non-negative integers here. 9223372036854775808 does not fit int64_t, so
    // it must be stopped before the cast; under an unknown key it is skipped like any other value.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return isOtherValue() ? skipScalar() : false;
    }
    return integer(static_cast<int64_t>(v));
  }

  // Numbers written as 1.0 or 1e3 arrive here too, so a known key refuses them even though their
  // value is whole.
  bool number_float(number_float_t, const string_t&) override {
    if (skipDepth > 0) return true;
    return isOtherValue() ? skipScalar() : false;
  }

  bool string(string_t& v) override {
    if (skipDepth > 0) return true;
    if (at == At::EntryValue && entryKey == EntryKey::O) {
      auto o = intern(v);
      if (!o) return false;
      cur.Origin = *o;
      at = At::Entry;
      return true;
    }
    return isOtherValue() ? skipScalar() : false;
  }

  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (skipDepth > 0) {
      skipDepth++;
      return true;
    }
    switch (at) {
      case At::Start:
        at = At::Top;
        return true;
      case At::TopValue:
        if (topKey == TopKey::Files) {
          filesPresent = true;
          at = At::Files;
          return true;
        }
        if (topKey == TopKey::Other) return startSkip();
        return false;
      case At::FilesValue:
        // Starts from a blank entry, since the members a file omits would otherwise keep the
        // values of the entry before.
        cur = Entry{};
        at = At::Entry;
        return true;
      case At::EntryValue:
        if (entryKey == EntryKey::Other) return startSkip();
        return false;
      default:
        return false;
    }
  }

  bool key(string_t& k) override {
    // Keys inside a skipped value must not touch the state: in "x":{"gen":9} the inner "gen" is
    // not the folder's.
    if (skipDepth > 0) return true;
    switch (at) {
      case At::Top:
        topKey = k == "gen" ? TopKey::Gen : k == "files" ? TopKey::Files : TopKey::Other;
        at = At::TopValue;
        return true;
      case At::Files:
        path = std::move(k);
        at = At::FilesValue;
        return true;
      case At::Entry:
        entryKey = k == "s"     ? EntryKey::S
                   : k == "m"   ? EntryKey::M
                   : k == "d"   ? EntryKey::D
                   : k == "dir" ? EntryKey::Dir
                   : k == "o"   ? EntryKey::O
                   : k == "b"   ? EntryKey::B
                                : EntryKey::Other;
        at = At::EntryValue;
        return true;
      default:
        return false;
    }
  }

  bool end_object() override {
    if (skipDepth > 0) {
      if (--skipDepth == 0) afterSkip();
      return true;
    }
    switch (at) {
      case At::Top:
        at = At::Done;
        return true;
      case At::Files:
        at = At::Top;
        return true;
      case At::Entry:
        // The entry is stored only when complete. Assigning replaces a duplicate path's entry
        // whole, so fields of the earlier one are not merged in.
        if (safeRel(path)) out.files.insert_or_assign(std::move(path), cur);
        at = At::Files;
        return true;
      default:
        return false;
    }
  }

  bool start_array(std::size_t) override {
    if (skipDepth > 0) {
      skipDepth++;
      return true;
    }
    return isOtherValue() ? startSkip() : false;
  }

  bool end_array() override {
    if (skipDepth == 0) return false;
    if (--skipDepth == 0) afterSkip();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The states follow the nesting: Top, Files and Entry wait for a key or the closing brace, and
  // their "Value" partners wait for the value of the key just read. Done follows the outer closing
  // brace.
  enum class At { Start, Top, TopValue, Files, FilesValue, Entry, EntryValue, Done };
  enum class TopKey { Gen, Files, Other };
  enum class EntryKey { S, M, D, Dir, O, B, Other };

  bool isOtherValue() const {
    return (at == At::TopValue && topKey == TopKey::Other) ||
           (at == At::EntryValue && entryKey == EntryKey::Other);
  }

  // Takes signed and unsigned numbers alike once they fit. A number for "files", "d", "dir" or "o"
  // is a wrong type and ends the parse.
  bool integer(int64_t v) {
    if (skipDepth > 0) return true;
    if (at == At::TopValue) {
      if (topKey == TopKey::Gen) {
        out.gen = v;
      } else if (topKey != TopKey::Other) {
        return false;
      }
      at = At::Top;
      return true;
    }
    if (at == At::EntryValue) {
      switch (entryKey) {
        case EntryKey::S:
          cur.Size = v;
          break;
        case EntryKey::M:
          cur.MTime = v;
          break;
        case EntryKey::B:
          cur.Base = v;
          break;
        case EntryKey::Other:
          break;
        default:
          return false;
      }
      at = At::Entry;
      return true;
    }
    return false;
  }

  // A scalar value of an unknown key.
  bool skipScalar() {
    if (!isOtherValue()) return false;
    afterSkip();
    return true;
  }

  // Leaves `at` on the value state for the whole skip, because afterSkip reads it to learn which
  // object to return to.
  bool startSkip() {
    skipDepth = 1;
    return true;
  }

  // Back to the object that held the skipped value.
  void afterSkip() { at = at == At::TopValue ? At::Top : At::Entry; }

  At at = At::Start;
  TopKey topKey = TopKey::Other;
  EntryKey entryKey = EntryKey::Other;
  size_t skipDepth = 0;  // > 0 while inside a skipped object or array
  // Set by key() and used by end_object(), once the entry's members have been read.
  std::string path;
  Entry cur;
};

}  // namespace

Result<std::string> indexPath(std::string_view dataDir, std::string_view folderID) {
  return dataFile(dataDir, folderID, ".json");
}

Result<std::string> rootIDPath(std::string_view dataDir, std::string_view folderID) {
  return dataFile(dataDir, folderID, ".root");
}

std::string encodeIndexFile(int64_t gen, const Index& files) {
  std::string out;
  out.reserve(32 + files.size() * 96);
  IndexFileText text(gen, files);
  // With no reachable size limit the first call writes everything, and the second returns false
  // and ends the loop.
  while (text.next(out, SIZE_MAX)) {
  }
  return out;
}

IndexFileText::IndexFileText(int64_t gen, const Index& files)
    : gen(gen), files(files), at(files.begin()) {}

// `atLeast` counts what `out` already holds, so a caller that wants pieces empties it between
// calls. The head is written once, and the closing braces go out in the same call as the last
// entry.
bool IndexFileText::next(std::string& out, size_t atLeast) {
  if (done) return false;
  if (!started) {
    started = true;
    out += "{\"gen\":";
    // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, gen);
    out.append(buf, r.ptr);
    out += ",\"files\":{";
  }
  for (; at != files.end() && out.size() < atLeast; ++at) {
    // The comma depends on the place in the index, not on `out`, so it is right at the start of a
    // new piece too.
    if (at != files.begin()) out += ',';
    appendPathString(out, at->first);
    out += ':';
    appendEntry(out, at->second);
  }
  if (at == files.end()) {
    out += "}}";
    done = true;
  }
  return true;
}

std::optional<IndexFile> decodeIndexFile(std::string_view text) {
  // The parser would take a NUL byte for the end of the text and ignore what follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  IndexSax sax;
  bool ok = false;
  // An exception thrown during the parse counts as an unreadable file and does not reach the
  // caller.
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !sax.filesPresent) return std::nullopt;
  return std::move(sax.out);
}

}  // namespace qmr
