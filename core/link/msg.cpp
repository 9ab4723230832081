#include "core/link/msg.h"

#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/base/json.h"

namespace qmr {

// ---- encoding ----

void appendJSONString(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Escapes and UTF-8 repair exactly as the library writes them everywhere else.
  out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes `,"key":` (without the comma for the first key of an object).
void appendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

void appendString(std::string& out, bool& first, std::string_view key, std::string_view v) {
  appendKey(out, first, key);
  appendJSONString(out, v);
}

void appendFolderInfo(std::string& out, const FolderInfo& fi) {
  bool first = true;
  out += '{';
  appendString(out, first, "id", fi.ID);
  appendString(out, first, "label", fi.Label);
  if (!fi.Rel.empty()) appendString(out, first, "rel", fi.Rel);
  appendKey(out, first, "gen");
  appendInt(out, fi.Gen);
  out += '}';
}

void appendPeerState(std::string& out, const PeerState& s) {
  bool first = true;
  out += '{';
  appendString(out, first, "name", s.Name);
  appendKey(out, first, "folders");
  out += '[';
  for (size_t i = 0; i < s.Folders.size(); i++) {
    if (i > 0) out += ',';
    appendFolderInfo(out, s.Folders[i]);
  }
  out += ']';
  if (!s.Reach.empty()) {
    appendKey(out, first, "reach");
    out += '[';
    for (size_t i = 0; i < s.Reach.size(); i++) {
      if (i > 0) out += ',';
      appendJSONString(out, s.Reach[i]);
    }
    out += ']';
  }
  if (s.Relay) {
    appendKey(out, first, "relay");
    out += "true";
  }
  out += '}';
}

}  // namespace

void appendEntry(std::string& out, const Entry& e) {
  out += "{\"s\":";
  appendInt(out, e.Size);
  out += ",\"m\":";
  appendInt(out, e.MTime);
  if (e.Deleted) out += ",\"d\":true";
  if (e.Dir) out += ",\"dir\":true";
  if (!e.Origin.empty()) {
    out += ",\"o\":";
    appendJSONString(out, e.Origin.view());
  }
  if (e.Base != 0) {
    out += ",\"b\":";
    appendInt(out, e.Base);
  }
  out += '}';
}

namespace {

void appendFiles(std::string& out, bool& first, const Index& files) {
  appendKey(out, first, "files");
  out += '{';
  bool firstFile = true;
  for (const auto& [path, e] : files) {
    if (!firstFile) out += ',';
    firstFile = false;
    appendJSONString(out, path);
    out += ':';
    appendEntry(out, e);
  }
  out += '}';
}

}  // namespace

std::string encodeIndexMsg(const Index& files) {
  std::string out;
  out.reserve(64 + files.size() * 80);
  bool first = true;
  out += '{';
  appendString(out, first, "t", "index");
  if (!files.empty()) appendFiles(out, first, files);
  out += '}';
  return out;
}

std::string encodeMsg(const Msg& m) {
  std::string out;
  out.reserve(64 + m.Files.size() * 80);
  bool first = true;
  out += '{';
  appendString(out, first, "t", m.T);
  if (!m.F.empty()) appendString(out, first, "f", m.F);
  if (!m.P.empty()) appendString(out, first, "p", m.P);
  if (m.Size != 0) {
    appendKey(out, first, "size");
    appendInt(out, m.Size);
  }
  if (m.MTime != 0) {
    appendKey(out, first, "mtime");
    appendInt(out, m.MTime);
  }
  if (!m.Origin.empty()) appendString(out, first, "origin", m.Origin);
  if (!m.Files.empty()) appendFiles(out, first, m.Files);
  if (!m.Err.empty()) appendString(out, first, "err", m.Err);
  if (!m.Kind.empty()) appendString(out, first, "kind", m.Kind);
  if (!m.To.empty()) appendString(out, first, "to", m.To);
  if (!m.From.empty()) appendString(out, first, "from", m.From);
  if (m.State) {
    appendKey(out, first, "state");
    appendPeerState(out, *m.State);
  }
  out += '}';
  return out;
}

std::string encodePeerState(const PeerState& s) {
  std::string out;
  appendPeerState(out, s);
  return out;
}

// ---- decoding ----

namespace {

void addEntry(Index& files, std::string&& path, const Entry& e) {
  if (files.empty() || files.rbegin()->first < path) {
    files.emplace_hint(files.end(), std::move(path), e);  // the usual, sorted order
  } else {
    files.insert_or_assign(std::move(path), e);  // a repeated path: the last one wins
  }
}

// Where the parser stands: which record's object (or list) is open.
enum class Ctx { Msg, Files, Entry, State, Folders, Folder, Reach };

// The key whose value comes next. Unknown keys are skipped with their whole value.
enum class Field {
  Unknown,
  // Msg
  T,
  F,
  P,
  Size,
  MTime,
  Origin,
  Files,
  Err,
  Kind,
  To,
  From,
  State,
  // Entry
  S,
  M,
  D,
  Dir,
  O,
  B,
  // PeerState
  Name,
  Folders,
  Reach,
  Relay,
  // FolderInfo
  Id,
  Label,
  Rel,
  Gen,
};

struct KeyName {
  std::string_view name;
  Field field;
};

constexpr KeyName kMsgKeys[] = {
    {"t", Field::T},         {"f", Field::F},         {"p", Field::P},
    {"size", Field::Size},   {"mtime", Field::MTime}, {"origin", Field::Origin},
    {"files", Field::Files}, {"err", Field::Err},     {"kind", Field::Kind},
    {"to", Field::To},       {"from", Field::From},   {"state", Field::State},
};
constexpr KeyName kEntryKeys[] = {
    {"s", Field::S},     {"m", Field::M}, {"d", Field::D},
    {"dir", Field::Dir}, {"o", Field::O}, {"b", Field::B},
};
constexpr KeyName kStateKeys[] = {
    {"name", Field::Name},
    {"folders", Field::Folders},
    {"reach", Field::Reach},
    {"relay", Field::Relay},
};
constexpr KeyName kFolderKeys[] = {
    {"id", Field::Id},
    {"label", Field::Label},
    {"rel", Field::Rel},
    {"gen", Field::Gen},
};

template <size_t N>
Field lookup(const KeyName (&keys)[N], std::string_view k) {
  for (const auto& kn : keys) {
    if (kn.name == k) return kn.field;
  }
  return Field::Unknown;
}

// A strict SAX reader into a Msg (or a lone PeerState). Every callback returns false to stop
// the parse; `problem` then says why.
class Reader final : public nlohmann::json_sax<json> {
 public:
  Reader(Msg* msg, PeerState* state, EntrySink* sink = nullptr)
      : msg(msg), rootState(state), sink(sink) {}

  std::string problem;

  bool null() override {
    // A null value is an absent one: for a key, for a list element and for an index entry.
    if (skip > 0) return true;
    if (stack.empty()) return bad("not an object");
    return true;
  }

  bool boolean(bool v) override {
    if (skip > 0) return true;
    if (stack.empty()) return bad("not an object");
    switch (stack.back()) {
      case Ctx::Entry:
        if (pending == Field::D) return entry.Deleted = v, true;
        if (pending == Field::Dir) return entry.Dir = v, true;
        break;
      case Ctx::State:
        if (pending == Field::Relay) return state().Relay = v, true;
        break;
      default:
        break;
    }
    return wrongType("a boolean");
  }

  bool number_integer(number_integer_t v) override { return integer(v); }

  bool number_unsigned(number_unsigned_t v) override {
    if (skip > 0) return true;
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) {
      if (stack.empty()) return bad("not an object");
      if (isIntField()) return bad(fmt::format("{} is out of range", keyName()));
      return wrongType("a number");
    }
    return integer(int64_t(v));
  }

  bool number_float(number_float_t, const string_t&) override {
    if (skip > 0) return true;
    if (stack.empty()) return bad("not an object");
    if (isIntField()) return bad(fmt::format("{} is not an integer", keyName()));
    return wrongType("a number");
  }

  bool string(string_t& v) override {
    if (skip > 0) return true;
    if (stack.empty()) return bad("not an object");
    switch (stack.back()) {
      case Ctx::Msg:
        switch (pending) {
          case Field::T:
            return msg->T = std::move(v), true;
          case Field::F:
            return msg->F = std::move(v), true;
          case Field::P:
            return msg->P = std::move(v), true;
          case Field::Origin:
            return msg->Origin = std::move(v), true;
          case Field::Err:
            return msg->Err = std::move(v), true;
          case Field::Kind:
            return msg->Kind = std::move(v), true;
          case Field::To:
            return msg->To = std::move(v), true;
          case Field::From:
            return msg->From = std::move(v), true;
          default:
            break;
        }
        break;
      case Ctx::Entry:
        if (pending == Field::O) {
          auto o = intern(v);
          if (!o) return bad(fmt::format("origin: {}", o.error().message));
          entry.Origin = *o;
          return true;
        }
        break;
      case Ctx::State:
        if (pending == Field::Name) return state().Name = std::move(v), true;
        break;
      case Ctx::Folder:
        switch (pending) {
          case Field::Id:
            return state().Folders.back().ID = std::move(v), true;
          case Field::Label:
            return state().Folders.back().Label = std::move(v), true;
          case Field::Rel:
            return state().Folders.back().Rel = std::move(v), true;
          default:
            break;
        }
        break;
      case Ctx::Reach:
        state().Reach.push_back(std::move(v));
        return true;
      default:
        break;
    }
    return wrongType("a string");
  }

  bool binary(binary_t&) override { return bad("binary value"); }

  bool start_object(std::size_t) override {
    if (skip > 0) return ++skip, true;
    if (stack.empty()) {
      stack.push_back(rootState ? Ctx::State : Ctx::Msg);
      return true;
    }
    switch (stack.back()) {
      case Ctx::Msg:
        if (pending == Field::Files) return stack.push_back(Ctx::Files), true;
        if (pending == Field::State) {
          msg->State.emplace();
          stack.push_back(Ctx::State);
          return true;
        }
        break;
      case Ctx::Files:
        entry = Entry{};
        stack.push_back(Ctx::Entry);
        return true;
      case Ctx::Folders:
        state().Folders.emplace_back();
        stack.push_back(Ctx::Folder);
        return true;
      default:
        break;
    }
    return wrongType("an object");
  }

  bool key(string_t& k) override {
    if (skip > 0) return true;
    switch (stack.back()) {
      case Ctx::Msg:
        pending = lookup(kMsgKeys, k);
        break;
      case Ctx::Entry:
        pending = lookup(kEntryKeys, k);
        break;
      case Ctx::State:
        pending = lookup(kStateKeys, k);
        break;
      case Ctx::Folder:
        pending = lookup(kFolderKeys, k);
        break;
      case Ctx::Files:
        path = std::move(k);
        pending = Field::Unknown;
        return true;
      default:
        break;
    }
    if (pending == Field::Unknown) keyText = k;
    return true;
  }

  bool end_object() override {
    if (skip > 0) return --skip, true;
    Ctx done = stack.back();
    stack.pop_back();
    if (done == Ctx::Entry && sink != nullptr) {
      sink->entry(std::move(path), entry);
      pending = Field::Unknown;
    } else if (done == Ctx::Entry) {
      addEntry(msg->Files, std::move(path), entry);
      pending = Field::Unknown;
    } else if (done == Ctx::State || done == Ctx::Files) {
      pending = Field::Unknown;
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (skip > 0) return ++skip, true;
    if (stack.empty()) return bad("not an object");
    if (stack.back() == Ctx::State) {
      if (pending == Field::Folders) return stack.push_back(Ctx::Folders), true;
      if (pending == Field::Reach) return stack.push_back(Ctx::Reach), true;
    }
    return wrongType("a list");
  }

  bool end_array() override {
    if (skip > 0) return --skip, true;
    stack.pop_back();
    pending = Field::Unknown;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (problem.empty()) problem = e.what();
    return false;
  }

 private:
  bool integer(int64_t v) {
    if (skip > 0) return true;
    if (stack.empty()) return bad("not an object");
    switch (stack.back()) {
      case Ctx::Msg:
        if (pending == Field::Size) return msg->Size = v, true;
        if (pending == Field::MTime) return msg->MTime = v, true;
        break;
      case Ctx::Entry:
        if (pending == Field::S) return entry.Size = v, true;
        if (pending == Field::M) return entry.MTime = v, true;
        if (pending == Field::B) return entry.Base = v, true;
        break;
      case Ctx::Folder:
        if (pending == Field::Gen) return state().Folders.back().Gen = v, true;
        break;
      default:
        break;
    }
    return wrongType("a number");
  }

  bool isIntField() const {
    switch (pending) {
      case Field::Size:
      case Field::MTime:
      case Field::S:
      case Field::M:
      case Field::B:
      case Field::Gen:
        return stack.back() != Ctx::Files && stack.back() != Ctx::Folders &&
               stack.back() != Ctx::Reach;
      default:
        return false;
    }
  }

  // A value of type `what` arrived. Fine for an unknown key (its value is skipped; a nested
  // one through `skip`), an error for a known key or a list element of another type.
  bool wrongType(std::string_view what) {
    Ctx c = stack.back();
    bool inList = c == Ctx::Folders || c == Ctx::Reach || c == Ctx::Files;
    if (!inList && pending == Field::Unknown) {
      if (what == "an object" || what == "a list") skip = 1;
      return true;
    }
    if (c == Ctx::Files) return bad(fmt::format("entry {} is {}", path, what));
    if (c == Ctx::Folders) return bad(fmt::format("folder is {}", what));
    if (c == Ctx::Reach) return bad(fmt::format("reach entry is {}", what));
    return bad(fmt::format("{} is {}", keyName(), what));
  }

  std::string_view keyName() const {
    for (const auto& kn : kMsgKeys)
      if (kn.field == pending) return kn.name;
    for (const auto& kn : kEntryKeys)
      if (kn.field == pending) return kn.name;
    for (const auto& kn : kStateKeys)
      if (kn.field == pending) return kn.name;
    for (const auto& kn : kFolderKeys)
      if (kn.field == pending) return kn.name;
    return keyText;
  }

  bool bad(std::string why) {
    problem = std::move(why);
    return false;
  }

  PeerState& state() { return rootState ? *rootState : *msg->State; }

  Msg* msg;              // the message being filled (null when decoding a lone state)
  PeerState* rootState;  // the lone state being filled, or null
  EntrySink* sink;       // where the index entries go; null: into msg->Files
  std::vector<Ctx> stack;
  Field pending = Field::Unknown;
  std::string keyText;  // the last unknown key, for messages
  std::string path;     // the index key whose entry is open
  Entry entry;          // the entry being read
  int skip = 0;         // depth inside an unknown key's value
};

template <class It>
Result<> parse(It first, It last, Reader& r) {
  bool ok = false;
  try {
    ok = json::sax_parse(std::move(first), std::move(last), &r, json::input_format_t::json, true);
  } catch (const std::exception& e) {  // the parser's own limits (none expected)
    if (r.problem.empty()) r.problem = e.what();
    ok = false;
  }
  if (!ok) return fail(Code::Protocol, "bad message: " + r.problem);
  return {};
}

// The parser's view of a TextSource: an input iterator over its pieces. Copies share one
// position (the parser keeps a single copy and compares it with the default-made end).
//
// The parser's lexer takes a NUL byte for the end of the text, so `{"t":"pong"}` NUL <more>
// would read as a whole message and leave <more> unread. A piece is therefore cut at its first
// NUL, and the parser reaching that cut is a failure of its own (Position::nul), whatever the
// parser made of the bytes before it. Whether the parser gets there depends only on the bytes,
// never on where the source's pieces happen to end.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  struct Position {
    TextSource* src;
    const char* at = nullptr;
    const char* end = nullptr;
    bool done = false;
    bool cut = false;  // `end` is where a NUL byte was
    bool nul = false;  // the parser reached that NUL byte
    size_t taken = 0;  // bytes of the text up to `end`
  };

  SourceIterator() = default;
  explicit SourceIterator(Position* pos) : pos(pos) {}

  reference operator*() const { return *pos->at; }
  SourceIterator& operator++() {
    ++pos->at;
    return *this;
  }
  friend bool operator==(const SourceIterator& a, const SourceIterator& b) {
    return a.atEnd() == b.atEnd();
  }

 private:
  bool atEnd() const {
    if (pos == nullptr || pos->done) return true;
    if (pos->at != pos->end) return false;
    if (pos->cut) {
      pos->nul = true;
      pos->done = true;
      return true;
    }
    std::string_view piece = pos->src->next();
    if (piece.empty()) {
      pos->done = true;
      return true;
    }
    if (auto nul = piece.find('\0'); nul != std::string_view::npos) {
      piece = piece.substr(0, nul);
      pos->cut = true;
    }
    pos->taken += piece.size();
    pos->at = piece.data();
    pos->end = piece.data() + piece.size();
    if (pos->at != pos->end) return false;
    pos->nul = true;  // the piece began with the NUL byte
    pos->done = true;
    return true;
  }

  Position* pos = nullptr;
};

// A text that is all there: one piece.
class WholeText final : public TextSource {
 public:
  explicit WholeText(std::string_view text) : text(text) {}
  std::string_view next() override { return std::exchange(text, {}); }

 private:
  std::string_view text;
};

// Parses the text of `src` with `r`, refusing a NUL byte the parser reaches.
Result<> parseSource(TextSource& src, Reader& r) {
  SourceIterator::Position pos{&src};
  auto p = parse(SourceIterator(&pos), SourceIterator(), r);
  if (pos.nul) {
    return fail(Code::Protocol, fmt::format("bad message: NUL byte at offset {}", pos.taken));
  }
  return p;
}

// The same for a text that is all there; the parser reads it in place unless it holds a NUL.
Result<> parseText(std::string_view text, Reader& r) {
  if (text.find('\0') == std::string_view::npos) return parse(text.begin(), text.end(), r);
  WholeText src(text);
  return parseSource(src, r);
}

// Most messages are one flat object of short ASCII strings and integers, written compactly.
// The general parser costs a few microseconds per KiB of text, as much as the rest of a
// message's trip over a link, so such text is read here directly. Anything else (nesting,
// escapes, bytes above 0x7f, null, whitespace, other keys, numbers that are not plain
// in-range integers, a malformed text) gives nullopt and goes to the general parser, which
// decides it, and words its errors, as always. What is taken here decodes the same there.
std::optional<Msg> decodeFlat(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  auto plainString = [&](std::string_view& out) {
    if (i >= n || text[i] != '"') return false;
    size_t start = ++i;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"') {
        out = text.substr(start, i - start);
        i++;
        return true;
      }
      if (c < 0x20 || c == '\\' || c >= 0x80) return false;
      i++;
    }
    return false;
  };
  auto plainInt = [&](int64_t& out) {
    size_t start = i;
    if (i < n && text[i] == '-') i++;
    size_t digits = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') i++;
    if (i == digits || (text[digits] == '0' && i - digits > 1)) return false;
    if (i < n && text[i] != ',' && text[i] != '}') return false;  // a fraction or exponent
    auto r = std::from_chars(text.data() + start, text.data() + i, out);
    return r.ec == std::errc() && r.ptr == text.data() + i;
  };

  Msg m;
  if (n < 2 || text[0] != '{') return std::nullopt;
  i = 1;
  if (text[i] == '}') return i + 1 == n ? std::optional<Msg>(std::move(m)) : std::nullopt;
  for (;;) {
    std::string_view key, value;
    if (!plainString(key) || i >= n || text[i++] != ':') return std::nullopt;
    switch (lookup(kMsgKeys, key)) {
      case Field::Size:
        if (!plainInt(m.Size)) return std::nullopt;
        break;
      case Field::MTime:
        if (!plainInt(m.MTime)) return std::nullopt;
        break;
      case Field::T:
        if (!plainString(value)) return std::nullopt;
        m.T = value;
        break;
      case Field::F:
        if (!plainString(value)) return std::nullopt;
        m.F = value;
        break;
      case Field::P:
        if (!plainString(value)) return std::nullopt;
        m.P = value;
        break;
      case Field::Origin:
        if (!plainString(value)) return std::nullopt;
        m.Origin = value;
        break;
      case Field::Err:
        if (!plainString(value)) return std::nullopt;
        m.Err = value;
        break;
      case Field::Kind:
        if (!plainString(value)) return std::nullopt;
        m.Kind = value;
        break;
      case Field::To:
        if (!plainString(value)) return std::nullopt;
        m.To = value;
        break;
      case Field::From:
        if (!plainString(value)) return std::nullopt;
        m.From = value;
        break;
      default:
        return std::nullopt;
    }
    if (i >= n) return std::nullopt;
    char c = text[i++];
    if (c == '}') return i == n ? std::optional<Msg>(std::move(m)) : std::nullopt;
    if (c != ',') return std::nullopt;
  }
}

}  // namespace

Result<Msg> decodeMsg(std::string_view text) {
  if (auto flat = decodeFlat(text)) return std::move(*flat);
  Msg m;
  Reader r(&m, nullptr);
  if (auto p = parseText(text, r); !p) return p.error();
  return m;
}

void IndexCollector::entry(std::string&& path, const Entry& e) {
  addEntry(index, std::move(path), e);
}

Result<Msg> decodeMsgFrom(TextSource& text, EntrySink& files) {
  Msg m;
  Reader r(&m, nullptr, &files);
  if (auto p = parseSource(text, r); !p) return p.error();
  return m;
}

Result<PeerState> decodePeerState(std::string_view text) {
  PeerState s;
  Reader r(nullptr, &s);
  if (auto p = parseText(text, r); !p) return p.error();
  return s;
}

}  // namespace qmr
