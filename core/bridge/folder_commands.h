// folder_commands.h: what the App's folder, device and recovered-file operations hand back,
// and the rule for device names. The operations themselves are App members (app.h) defined in
// folder_commands.cpp; they read the configured folders and the device name under Engine.mu
// through Engine::withConfig, and do their file work with no lock held.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qmr {

// App.CheckFolder's answer; at most one of the two is set, "" meaning none.
struct FolderCheck {
  std::string problem;  // the refusal or the clash with a synced folder
  std::string note;     // the size warning, or else what the folder already holds
};

inline constexpr size_t kMaxDeviceName = 64;  // bytes

// `name` as a device name: invalid UTF-8 bytes become U+FFFD (as the configuration file would
// write them), then Unicode white space goes from both ends. Empty, longer than
// kMaxDeviceName bytes, or holding a control, format or separator character (hiddenChar:
// U+0000-U+001F, U+007F-U+009F, U+202E, U+2028, ...) still: none ("").
std::string deviceName(std::string_view name);

}  // namespace qmr
