#include "core/bridge/call_args.h"

namespace qmr {
namespace {

using json = nlohmann::json;

// Keeps the string members of a top-level object. When the text turns out to be invalid
// partway, the members read before the fault are kept.
class StringMembers final : public nlohmann::json_sax<json> {
 public:
  explicit StringMembers(Args& out) : out(out) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (depth == 1) out[lastKey] = std::move(s);
    return topIsObject;
  }
  bool start_object(std::size_t) override {
    if (depth == 0) topIsObject = true;
    depth++;
    return topIsObject;
  }
  bool key(string_t& k) override {
    if (depth == 1) lastKey = std::move(k);
    return true;
  }
  bool end_object() override {
    depth--;
    return true;
  }
  bool start_array(std::size_t) override {
    depth++;
    return topIsObject;  // a top-level array: nothing to read, stop at once
  }
  bool end_array() override {
    depth--;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar() { return topIsObject; }

  Args& out;
  std::string lastKey;
  size_t depth = 0;
  bool topIsObject = false;
};

}  // namespace

Args decodeArgs(std::string_view text) {
  Args out;
  StringMembers reader(out);
  json::sax_parse(text, &reader);
  return out;
}

}  // namespace qmr
