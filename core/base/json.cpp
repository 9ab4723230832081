#include "core/base/json.h"

#include <utility>
#include <vector>

#include "core/base/utf8.h"

namespace qmr {
namespace {

// The parser rejects invalid UTF-8 inside strings; readers here take it as U+FFFD instead.
std::string_view validView(std::string_view text, std::string& holder) {
  if (validUtf8(text)) return text;
  holder = toValidUtf8(text);
  return holder;
}

// nlohmann's texts start with "[json.exception.parse_error.101] ": an internal tag.
std::string parseErrorText(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Builds the tree as the parser reports values, refusing a container past the depth limit
// before it is added. The parser itself keeps no recursion, so the refusal is the only guard.
template <class J>
class TreeBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  TreeBuilder(J& root, size_t maxDepth) : root(root), maxDepth(maxDepth) {}

  bool null() { return put(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(J(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(J(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)) != nullptr; }
  bool string(string_t& v) { return put(J(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))) != nullptr; }
  bool start_object(size_t) { return open(J::object()); }
  bool key(string_t& k) {
    pendingKey = std::move(k);
    return true;
  }
  bool end_object() {
    stack.pop_back();
    return true;
  }
  bool start_array(size_t) { return open(J::array()); }
  bool end_array() {
    stack.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = parseErrorText(ex);
    return false;
  }

  bool tooDeep = false;
  std::string error;

 private:
  bool open(J container) {
    if (stack.size() >= maxDepth) {
      tooDeep = true;
      return false;
    }
    stack.push_back(put(std::move(container)));
    return true;
  }

  // Places a value where the parser is and returns it; pointers stay valid because a parent
  // is not touched again until its child is closed.
  J* put(J v) {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    J& top = *stack.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    J& slot = top[pendingKey];
    slot = std::move(v);
    return &slot;
  }

  J& root;
  size_t maxDepth;
  std::vector<J*> stack;  // open containers, outermost first
  string_t pendingKey;
};

template <class J>
Result<J> parseAny(std::string_view text, size_t maxDepth) {
  // The parser's lexer takes a NUL byte for the end of the text: `{"a":1}` NUL junk would pass
  // where `{"a":1}junk` does not. A NUL is never part of JSON text (inside a string it must be
  // escaped), so one anywhere refuses the text.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(Code::Invalid, "invalid JSON: NUL byte at offset " + std::to_string(nul));
  }
  std::string holder;
  std::string_view view = validView(text, holder);
  J root;
  TreeBuilder<J> builder(root, maxDepth);
  if (J::sax_parse(view.data(), view.data() + view.size(), &builder)) return root;
  if (builder.tooDeep) {
    return fail(Code::Invalid,
                "invalid JSON: nested deeper than " + std::to_string(maxDepth) + " levels");
  }
  return fail(Code::Invalid, "invalid JSON: " + builder.error);
}

// Keeps the string members of the top-level object; counts depth instead of building anything.
class StringMapReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit StringMapReader(std::map<std::string, std::string>& out) : out(out) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }
  bool string(string_t& v) {
    if (depth == 0) return false;
    if (depth == 1) out[pendingKey] = std::move(v);
    return true;
  }
  bool start_object(size_t) { return open(); }
  bool key(string_t& k) {
    if (depth == 1) pendingKey = std::move(k);
    return true;
  }
  bool end_object() {
    --depth;
    return depth > 0;  // the top-level object is complete: nothing after it matters
  }
  bool start_array(size_t) {
    if (depth == 0) return false;
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool scalar() { return depth > 0; }
  bool open() {
    ++depth;
    return true;
  }

  std::map<std::string, std::string>& out;
  size_t depth = 0;
  std::string pendingKey;
};

template <class J>
Result<int64_t> intOf(const J& v, int64_t min, int64_t max) {
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    if (max < 0 || u > uint64_t(max)) return fail(Code::Invalid, "integer out of range");
    auto i = int64_t(u);
    if (i < min) return fail(Code::Invalid, "integer out of range");
    return i;
  }
  if (v.is_number_integer()) {
    auto i = v.template get<int64_t>();
    if (i < min || i > max) return fail(Code::Invalid, "integer out of range");
    return i;
  }
  return fail(Code::Invalid, "not an integer");
}

template <class J>
Result<uint64_t> uintOf(const J& v, uint64_t max) {
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    if (u > max) return fail(Code::Invalid, "integer out of range");
    return u;
  }
  if (v.is_number_integer()) {
    auto i = v.template get<int64_t>();
    if (i < 0 || uint64_t(i) > max) return fail(Code::Invalid, "integer out of range");
    return uint64_t(i);
  }
  return fail(Code::Invalid, "not an integer");
}

}  // namespace

std::string dumpJson(const json& j, int indent) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string dumpJson(const ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

Result<json> parseJson(std::string_view text, size_t maxDepth) {
  return parseAny<json>(text, maxDepth);
}

Result<ordered_json> parseOrderedJson(std::string_view text, size_t maxDepth) {
  return parseAny<ordered_json>(text, maxDepth);
}

std::map<std::string, std::string> parseStringMap(std::string_view text) {
  std::string holder;
  std::string_view view = validView(text, holder);
  std::map<std::string, std::string> out;
  StringMapReader reader(out);
  (void)json::sax_parse(view.data(), view.data() + view.size(), &reader);
  return out;
}

Result<int64_t> jsonInt(const json& v, int64_t min, int64_t max) { return intOf(v, min, max); }
Result<int64_t> jsonInt(const ordered_json& v, int64_t min, int64_t max) {
  return intOf(v, min, max);
}
Result<uint64_t> jsonUint(const json& v, uint64_t max) { return uintOf(v, max); }
Result<uint64_t> jsonUint(const ordered_json& v, uint64_t max) { return uintOf(v, max); }

namespace {

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the string token starting at s[i] == '"'.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value starting at s[i]. The text is known to be valid JSON.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

std::optional<std::string_view> rawMember(std::string_view s, std::string_view key) {
  size_t i = 0;
  if (s.starts_with("\xEF\xBB\xBF")) i = 3;
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t keyEnd = skipString(s, i);
    std::string_view token = s.substr(i, keyEnd - i);
    bool match;
    if (token.find('\\') == std::string_view::npos) {
      match = token.substr(1, token.size() - 2) == key;
    } else {
      auto decoded = parseJson(token);
      match = decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
    }
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return found;
    i = skipSpace(s, i + 1);
    size_t valueEnd = skipValue(s, i);
    if (match) found = s.substr(i, valueEnd - i);
    i = skipSpace(s, valueEnd);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return found;
}

}  // namespace qmr
