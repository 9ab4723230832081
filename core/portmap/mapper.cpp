/*
 * Converts protocols and methods to their texts and back. The parsers compare against toText, so
 * each spelling is kept in one place; a new enumerator also has to join the parser's list.
 */
#include "core/portmap/mapper.h"

namespace qmr {

std::string_view toText(MapProto p) {
  switch (p) {
    case MapProto::Tcp:
      return "tcp";
    case MapProto::Udp:
      return "udp";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::optional<MapProto> parseMapProto(std::string_view text) {
  for (MapProto p : {MapProto::Tcp, MapProto::Udp}) {
    // The match is exact and case-sensitive: "TCP" gives none.
    if (toText(p) == text) return p;
  }
  return std::nullopt;
}

std::string_view toText(MapMethod m) {
  switch (m) {
    case MapMethod::Pcp:
      return "pcp";
    case MapMethod::NatPmp:
      return "nat-pmp";
    case MapMethod::Upnp:
      return "upnp";
  }
  return "";
}

std::optional<MapMethod> parseMapMethod(std::string_view text) {
  for (MapMethod m : {MapMethod::Pcp, MapMethod::NatPmp, MapMethod::Upnp}) {
    if (toText(m) == text) return m;
  }
  return std::nullopt;
}

}  // namespace qmr
