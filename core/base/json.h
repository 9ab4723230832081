// json.h: the few ways the core reads and writes JSON (nlohmann-json), each safe against
// hostile input.
// - Writing never throws on invalid UTF-8: such bytes come out as U+FFFD.
// - Reading turns invalid UTF-8 into U+FFFD instead of refusing the text, and refuses nesting
//   deeper than a limit before any tree exists: copying, comparing or writing a tree recurses
//   once per level, so a few hundred thousand brackets from a peer would overflow the stack.
// - Records are `ordered_json` (members in the order written); maps are `json` (members in
//   byte order of their keys).
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace qmr {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deep enough for every message and file the core knows, shallow enough for any stack.
constexpr size_t kMaxJsonDepth = 64;

// The JSON text of `j`; `indent` < 0 writes it on one line, else with that many spaces per
// level. Invalid UTF-8 in strings is written as U+FFFD. Never throws.
std::string dumpJson(const json& j, int indent = -1);
std::string dumpJson(const ordered_json& j, int indent = -1);

// Parses exactly one JSON value taking up the whole text (white space around it and one
// leading byte-order mark allowed). Invalid UTF-8 reads as U+FFFD. Errors, all Code::Invalid:
//   "invalid JSON: <where and what>"                     bad syntax, trailing text, no text
//   "invalid JSON: NUL byte at offset <n>"               a NUL byte anywhere (the first one)
//   "invalid JSON: nested deeper than <maxDepth> levels"  more than maxDepth arrays/objects
// maxDepth counts containers: "[]" is depth 1, "1" depth 0.
Result<json> parseJson(std::string_view text, size_t maxDepth = kMaxJsonDepth);
Result<ordered_json> parseOrderedJson(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// The string members of a top-level object, read as far as the text allows: members of other
// types and everything nested are skipped; the members before a syntax error are kept; a
// later duplicate key wins; a NUL byte ends the text as a syntax error would. Anything that
// is not an object gives an empty map. Invalid UTF-8 reads as U+FFFD. Never throws, any
// nesting depth.
std::map<std::string, std::string> parseStringMap(std::string_view text);

// The text of the last top-level member named `key` of a JSON object, exactly as written
// (without the white space around it): a relayed value passes on byte for byte. `text` must
// already have parsed (this only scans it); anything but an object, or no such member, gives
// none. Never throws.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view key);

// A JSON integer (no fraction, no exponent: 1.0, 1.5 and 1e3 are refused) within
// [min, max]. Errors, both Code::Invalid: "not an integer", "integer out of range".
Result<int64_t> jsonInt(const json& v, int64_t min = std::numeric_limits<int64_t>::min(),
                        int64_t max = std::numeric_limits<int64_t>::max());
Result<int64_t> jsonInt(const ordered_json& v, int64_t min = std::numeric_limits<int64_t>::min(),
                        int64_t max = std::numeric_limits<int64_t>::max());
// Same for unsigned values up to `max`; a negative integer is "integer out of range".
Result<uint64_t> jsonUint(const json& v, uint64_t max = std::numeric_limits<uint64_t>::max());
Result<uint64_t> jsonUint(const ordered_json& v,
                          uint64_t max = std::numeric_limits<uint64_t>::max());

}  // namespace qmr
