// The app writers' reference, docs/c-interface.md, against the code: every method of the
// dispatcher's table has a heading there, and every key the snapshot and a recovered-file row
// can hold is named in its section, so nothing new reaches the C interface undocumented.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/state_file.h"
#include "core/bridge/dispatcher.h"
#include "core/bridge/snapshot.h"
#include "core/sync/recovered.h"

namespace qmr {
namespace {

const std::string kReference = std::string(QMR_SOURCE_DIR) + "/docs/c-interface.md";

std::string reference() {
  auto text = readRegularFile(kReference);
  EXPECT_TRUE(text) << kReference << ": " << text.error().text();
  return text ? *text : "";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines under the level-2 heading `heading` ("## Methods"), up to the next level-2 heading.
std::vector<std::string> section(const std::string& doc, const std::string& heading) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& line : lines(doc)) {
    if (line.starts_with("## ")) {
      in = line == heading;
      continue;
    }
    if (in) out.push_back(line);
  }
  EXPECT_FALSE(out.empty()) << kReference << " has no section \"" << heading << "\"";
  return out;
}

// Every `quoted` name in the lines.
std::set<std::string> quoted(const std::vector<std::string>& text) {
  std::set<std::string> out;
  for (const auto& line : text) {
    for (size_t open = line.find('`'); open != std::string::npos;) {
      size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      out.insert(line.substr(open + 1, close - open - 1));
      open = line.find('`', close + 1);
    }
  }
  return out;
}

// Every object key in `j`, nested ones too.
void collectKeys(const ordered_json& j, std::set<std::string>& keys) {
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      keys.insert(key);
      collectKeys(value, keys);
    }
  } else if (j.is_array()) {
    for (const auto& item : j) collectKeys(item, keys);
  }
}

// A snapshot with every optional part present: each key encodeSnapshot can write appears.
Snapshot fullSnapshot() {
  Snapshot s;
  s.signedIn = true;
  s.account = Account{"acct", "email", "ann@example.com", true};
  s.deviceID = "device";
  s.deviceName = "desk";
  s.providers = {ProviderInfo{"google", "Google"}};
  s.signingIn = "Google";
  s.signInError = "access_denied";
  s.service = ServiceInfo{false, "connection refused"};
  s.folders = {FolderView{"f1", "Docs", "/home/ann/Docs", "Up to date", 1, 2, {"laptop"}, true}};
  AvailableFolder offer;
  offer.offer.ID = "f2";
  offer.offer.Label = "Photos";
  offer.offer.Rel = "Photos";
  offer.offer.Gen = 1;
  offer.offer.From = "laptop";
  offer.offer.FromID = "other";
  offer.offer.Reachable = true;
  offer.suggestedPath = "/home/ann/Photos";
  s.available = {offer};
  s.recovered = 1;
  s.network = NetworkInfo{"full cone", "mapped", true, 1, 2};
  return s;
}

TEST(ReferenceTest, HeadsASectionForEveryMethod) {
  std::set<std::string> headed;
  for (const auto& line : section(reference(), "## Methods")) {
    if (line.starts_with("### ")) headed.merge(quoted({line}));
  }
  for (auto name : methodNames()) {
    EXPECT_TRUE(headed.contains(std::string(name)))
        << kReference << " has no \"### `" << name << "`\" heading under \"## Methods\"";
  }
}

TEST(ReferenceTest, NamesEverySnapshotKey) {
  std::set<std::string> keys;
  collectKeys(encodeSnapshot(fullSnapshot()), keys);
  // The keys written only when their value is set are there too.
  ASSERT_TRUE(keys.contains("missing") && keys.contains("rel") && keys.contains("tcp_port"));
  std::set<std::string> named = quoted(section(reference(), "## The snapshot"));
  for (const auto& key : keys) {
    EXPECT_TRUE(named.contains(key))
        << kReference << " names no snapshot key `" << key << "` under \"## The snapshot\"";
  }
}

TEST(ReferenceTest, NamesEveryRecoveredFileKey) {
  std::set<std::string> keys;
  collectKeys(toJson(RecoveredFile{}), keys);
  ASSERT_FALSE(keys.empty());
  std::set<std::string> named = quoted(section(reference(), "## Recovered files"));
  for (const auto& key : keys) {
    EXPECT_TRUE(named.contains(key)) << kReference << " names no recovered-file key `" << key
                                     << "` under \"## Recovered files\"";
  }
}

}  // namespace
}  // namespace qmr
