#include "core/account/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/account/secure_random.h"
#include "core/base/json.h"
#include "core/base/make_dirs.h"
#include "core/base/name_chars.h"
#include "core/base/path.h"
#include "core/base/safe_rel.h"
#include "core/base/state_file.h"
#include "core/base/utf8.h"

namespace qmr {
namespace {

constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxLabelBytes = 120;
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Characters that some file systems refuse in names; a label may become a folder name there.
constexpr std::string_view kUnsafeInLabel = "\"*/:<>?\\|";
// SMBIOS chassis types: portable, laptop, notebook, sub-notebook, tablet, convertible,
// detachable.
constexpr std::array kLaptopChassis = {8, 9, 10, 14, 30, 31, 32};

// Key names match without regard to letter case. Besides ASCII, Unicode case folding maps just
// two characters onto ASCII letters: U+017F (long s) to "s" and U+212A (Kelvin sign) to "k".
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t pos = 0; pos < key.size();) {
    size_t at = pos;
    char32_t c = nextChar(key, pos);
    if (c >= 'A' && c <= 'Z') {
      out += char(c - 'A' + 'a');
    } else if (c == 0x17F) {
      out += 's';
    } else if (c == 0x212A) {
      out += 'k';
    } else {
      out.append(key.substr(at, pos - at));
    }
  }
  return out;
}

// A null value leaves the field as it was; any type other than the expected one breaks the
// file.
bool readString(const ordered_json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool readBool(const ordered_json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool readFolders(const ordered_json& v, std::vector<Folder>& out);
bool readAccount(const ordered_json& v, std::optional<Account>& out);

// One member of an object, its key already folded; unknown keys are ignored.
bool readMember(const std::string& k, const ordered_json& v, Folder& f) {
  if (k == "id") return readString(v, f.id);
  if (k == "label") return readString(v, f.label);
  if (k == "path") return readString(v, f.path);
  if (k == "rel") return readString(v, f.rel);
  return true;
}

bool readMember(const std::string& k, const ordered_json& v, Account& a) {
  if (k == "id") return readString(v, a.id);
  if (k == "provider") return readString(v, a.provider);
  if (k == "display") return readString(v, a.display);
  if (k == "varnel") return readBool(v, a.varnel);
  return true;
}

bool readMember(const std::string& k, const ordered_json& v, Config& c) {
  if (k == "device_id") return readString(v, c.deviceID);
  if (k == "name") return readString(v, c.name);
  if (k == "autostart") return readBool(v, c.autostart);
  if (k == "folders") return readFolders(v, c.folders);
  if (k == "account") return readAccount(v, c.account);
  if (k == "removed") return readBool(v, c.removed);
  if (k == "service") return readString(v, c.service);
  return true;
}

template <class T>
bool readObject(const ordered_json& v, T& out) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    if (!readMember(foldKey(key), value, out)) return false;
  }
  return true;
}

// A null account means none; "{}" is an account with empty fields.
bool readAccount(const ordered_json& v, std::optional<Account>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!out) out.emplace();
  return readObject(v, *out);
}

// A null list means no folders; a null element in it stands for no folder and is skipped.
bool readFolders(const ordered_json& v, std::vector<Folder>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return false;
  std::vector<Folder> folders;
  for (const auto& item : v) {
    if (item.is_null()) continue;
    if (!readObject(item, folders.emplace_back())) return false;
  }
  out = std::move(folders);
  return true;
}

// Fills `c` from the file's text; false on bad syntax, anything but an object, or any value
// of the wrong type.
bool decode(std::string_view text, Config& c) {
  if (text.starts_with(kBom)) return false;  // the JSON reader would skip a second mark too
  auto parsed = parseOrderedJson(text);
  return parsed && readObject(*parsed, c);
}

// Unicode white space (the White_Space property).
bool isSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` is valid UTF-8 here, so a character starts at the last byte that is no continuation.
std::string trimSpace(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t pos = begin;
    if (!isSpace(nextChar(s, pos))) break;
    begin = pos;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (uint8_t(s[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    if (!isSpace(nextChar(s, pos))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

HostEnv HostEnv::system() {
  HostEnv env;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) env.hostName = host;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    env.home = home;
  } else {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      env.home = found->pw_dir;
    }
  }
  return env;
}

std::string Config::encode() const {
  ordered_json j = ordered_json::object();
  j["device_id"] = deviceID;
  j["name"] = name;
  j["autostart"] = autostart;
  ordered_json list = ordered_json::array();
  for (const Folder& f : folders) {
    ordered_json o = ordered_json::object();
    o["id"] = f.id;
    o["label"] = f.label;
    o["path"] = f.path;
    o["rel"] = f.rel;
    list.push_back(std::move(o));
  }
  j["folders"] = std::move(list);
  if (account) {
    ordered_json a = ordered_json::object();
    a["id"] = account->id;
    a["provider"] = account->provider;
    if (!account->display.empty()) a["display"] = account->display;
    if (account->varnel) a["varnel"] = true;
    j["account"] = std::move(a);
  }
  if (removed) j["removed"] = true;
  if (!service.empty()) j["service"] = service;
  return dumpJson(j, 2);
}

Result<> Config::save() const {
  if (path.empty()) return {};
  if (auto made = makeDirs(dirPath(path), 0755); !made) return made;
  return writeStateFile(path, encode(), 0600);
}

Result<std::shared_ptr<Config>> LoadConfig(const std::string& dataDir, const std::string& deviceID,
                                           const HostEnv& env) {
  auto cfg = std::make_shared<Config>();
  cfg->path = joinPath(dataDir, "config.json");
  auto text = readRegularFile(cfg->path);
  if (text) {
    std::string_view content = *text;
    if (content.starts_with(kBom)) content.remove_prefix(kBom.size());
    Config decoded;
    if (decode(content, decoded)) {
      decoded.path = cfg->path;
      *cfg = std::move(decoded);
    } else {
      // Kept for the user to look at; the next save replaces config.json.
      (void)::rename(cfg->path.c_str(), (cfg->path + ".broken").c_str());
    }
  } else if (text.error().code != Code::NotFound) {
    // Starting empty would overwrite the stored folders and account at the first save.
    return text.error();
  }

  bool changed = false;
  if (cfg->deviceID != deviceID) {
    cfg->deviceID = deviceID;
    changed = true;
  }
  if (cfg->name.empty()) {
    std::string host = toValidUtf8(env.hostName);
    if (host.ends_with(".local")) host.resize(host.size() - 6);
    cfg->name = host.empty() ? "machine" : host;  // ".local" alone leaves nothing either
    changed = true;
  }
  cfg->name = std::string(cutUtf8(cfg->name, kMaxNameBytes));
  if (changed) {
    if (auto saved = cfg->save(); !saved) return saved.error();
  }
  return cfg;
}

std::string randomID() {
  std::array<uint8_t, 8> bytes;
  // getrandom(2) without GRND_NONBLOCK fails only on a kernel too old to run the core at all.
  if (!secureRandom(bytes)) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string homeRel(const std::string& path, const HostEnv& env) {
  if (env.home.empty()) return "";
  auto rel = relPath(env.home, path);
  if (!rel || *rel == "." || rel->starts_with("..")) return "";
  return *rel;
}

std::string defaultJoinPath(const std::string& label, const std::string& rel, const HostEnv& env) {
  if (!rel.empty() && safeRel(rel)) return joinPath(env.home, rel);
  return joinPath(env.home, cleanLabel(label));
}

std::string cleanLabel(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t pos = 0; pos < name.size();) {
    char32_t c = nextChar(name, pos);
    if (c < 0x80 && kUnsafeInLabel.find(char(c)) != std::string_view::npos) {
      out += '_';
      continue;
    }
    if (hiddenChar(c)) continue;
    appendChar(out, c);
  }
  size_t begin = out.find_first_not_of(". ");
  if (begin == std::string::npos) {
    out.clear();
  } else {
    out = out.substr(begin, out.find_last_not_of(". ") - begin + 1);
  }
  out = trimSpace(out);
  if (out.empty()) return "Shared folder";
  return std::string(cutUtf8(out, kMaxLabelBytes));
}

std::string platformName(const std::string& chassisPath) {
  auto text = readRegularFile(chassisPath, 4096);
  if (!text) return "linux-desktop";
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  int type = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), type);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return "linux-desktop";
  bool laptop = std::ranges::find(kLaptopChassis, type) != kLaptopChassis.end();
  return laptop ? "linux-laptop" : "linux-desktop";
}

}  // namespace qmr
