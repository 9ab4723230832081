/*
 * Builds AppOptions from defaults and overwrites only what a well-typed key supplies, so a failed
 * parse simply returns the defaults.
 */
#include "core/bridge/open_options.h"

#include "core/base/json.h"

namespace qmr {

AppOptions decodeOpenOptions(std::string_view text) {
  AppOptions opt;
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return opt;
  const json& j = *parsed;
  if (auto it = j.find("service"); it != j.end() && it->is_string()) {
    opt.Service = it->get<std::string>();
  }
  // The type check must come first: get<bool> throws on other types.
  if (auto it = j.find("no_listen"); it != j.end() && it->is_boolean() && it->get<bool>()) {
    opt.Engine.LANPort = -1;
    opt.Engine.BeaconPort = -1;
    opt.Engine.UDPPort = -1;
  }
  return opt;
}

}  // namespace qmr
