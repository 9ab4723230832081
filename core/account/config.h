// config.h: "config.json", the core's small persistent record of who this device is and what
// it syncs, and the naming helpers used when folders are added or offered.
// One Config per open core, shared (std::shared_ptr) by App and Engine. Once the engine
// exists every read and write of its fields happens under Engine.mu, and save() is called
// with Engine.mu held; before that only the opening thread touches it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace qmr {

struct Folder {
  std::string id;     // shared by every device syncing the folder; 16 hex digits when made here
  std::string label;  // shown on every device
  std::string path;   // absolute, cleaned local path
  std::string rel;    // relative to the home folder, "" when outside it (always written)
};

struct Account {
  std::string id;
  std::string provider;
  std::string display;  // omitted when empty
  bool varnel = false;  // registered through the account service; omitted when false
};

// What LoadConfig and the naming helpers read of the machine; tests pass their own.
struct HostEnv {
  std::string hostName;     // "" when it cannot be read
  std::string home;         // "" when unknown
  static HostEnv system();  // gethostname(2); $HOME, else the password database
};

struct Config {
  std::string deviceID;
  std::string name;  // at most 64 bytes in memory (a longer stored name is cut when loaded)
  bool autostart = false;
  std::vector<Folder> folders;
  std::optional<Account> account;
  bool removed = false;
  std::string service;  // coordination-service base address; "" = none
  std::string path;     // the file's own path, not written; "" = save() writes nothing

  // Writes the file atomically (state_file.h), creating its directory (0755). Returns the
  // file-system error; the values in memory stay as they are either way.
  Result<> save() const;
  // The exact file text: two-space indent, fixed key order, omit rules, no final newline.
  // "folders" is always a list ("[]" when empty); invalid UTF-8 is written as U+FFFD.
  std::string encode() const;
};

// Reads "config.json" in `dataDir`, or starts an empty one; repairs device ID and name and
// saves when they changed. An undecodable file is renamed to "config.json.broken" and replaced.
// A file that exists but cannot be read fails the load with the file-system error.
// Decoding: one leading byte-order mark is dropped; keys match without regard to letter case;
// unknown keys are ignored; a null value counts as absent (null "folders"/"account": none; a
// null entry in "folders" is skipped); any other wrong type, or a text that is not one object,
// makes the file undecodable. Invalid UTF-8 reads as U+FFFD.
// An empty name becomes the host name minus one trailing ".local", or "machine" when that
// leaves nothing; a name over 64 bytes is cut back to whole characters (not saved for that
// alone). Errors: the file-system error of the read or of the save, unwrapped, e.g.
// "config.json: not a regular file", "create config.json.tmp: File exists".
Result<std::shared_ptr<Config>> LoadConfig(const std::string& dataDir, const std::string& deviceID,
                                           const HostEnv& env = HostEnv::system());

std::string randomID();  // 16 lower-case hex digits from the secure random source
// `path` relative to the home folder; "" for the home folder itself, for anything outside it
// (or whose first element starts with ".."), and when the home folder is unknown.
std::string homeRel(const std::string& path, const HostEnv& env = HostEnv::system());
// Where to put a folder another device offers: home joined with `rel` when it passes safeRel,
// else with cleanLabel(label).
std::string defaultJoinPath(const std::string& label, const std::string& rel,
                            const HostEnv& env = HostEnv::system());
// A folder label from a name: '"*/:<>?\|' become "_", control, format and separator
// characters go (hiddenChar, as for a device name: U+007F and U+202E too), dots and blanks
// then Unicode white space are trimmed from both ends, "Shared folder" when nothing is left, at
// most 120 bytes of whole characters. Invalid UTF-8 bytes count as U+FFFD.
std::string cleanLabel(const std::string& name);
// "linux-laptop" or "linux-desktop" from the DMI chassis type; `chassisPath` for tests.
std::string platformName(const std::string& chassisPath = "/sys/class/dmi/id/chassis_type");

}  // namespace qmr
