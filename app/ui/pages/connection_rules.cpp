/*
 * Turns snapshot fields into display sentences by exact string comparison, with a fallback text
 * for values that match nothing. The summary and the port mapping text both ask mappedByRouter()
 * which methods count as a forwarded port, so the two cannot disagree. No state is kept between
 * calls.
 */
#include "app/ui/pages/connection_rules.h"

#include <QTextBoundaryFinder>

namespace qmr::app::ConnectionRules {
namespace {

// A method missing from this list is treated as a failure reason: portMapText() would then only
// capitalise it and add a full stop, and summary() would not count it as reachable.
bool mappedByRouter(const QString& portMap) {
  return portMap == QStringLiteral("pcp") || portMap == QStringLiteral("nat-pmp") ||
         portMap == QStringLiteral("upnp");
}

}  // namespace

QString summary(const Snapshot& s) {
  if (!s.service.connected) return QStringLiteral("Offline");
  // Folds an absent nat into the empty string, so both reach the "Not measured yet" case below.
  const QString nat = s.network.nat.value_or(QString());
  if (nat == QStringLiteral("open") || nat == QStringLiteral("easy")) {
    return QStringLiteral("Reachable directly");
  }
  // Has to come before the "hard" case: nat "hard" with portMap "upnp" is reachable through the
  // forwarded port, and testing nat first would call it strict.
  if (mappedByRouter(s.network.portMap.value_or(QString()))) {
    return QStringLiteral("Reachable directly");
  }
  // Only a measured kind is named: a router that could not be measured is not called strict.
  if (nat == QStringLiteral("hard")) return QStringLiteral("Behind a strict router");
  if (nat.isEmpty()) return QStringLiteral("Not measured yet");
  return QStringLiteral("Router kind unknown");
}

QString serviceText(const Snapshot::ServiceState& service) {
  if (service.connected) return QStringLiteral("Connected");
  QString text = QStringLiteral("Not connected");
  // An error is read only when not connected; one left beside connected == true is not shown. The
  // emptiness test avoids a bare " ()".
  if (service.error && !service.error->isEmpty()) {
    text += QStringLiteral(" (") + *service.error + u')';
  }
  return text;
}

QString natText(const Snapshot::Network& network) {
  const QString nat = network.nat.value_or(QString());
  QString text;
  if (nat == QStringLiteral("open")) {
    text = QStringLiteral("No address translation: other computers can reach this one directly.");
  } else if (nat == QStringLiteral("easy")) {
    text = QStringLiteral(
        "Keeps the same public port for each connection, so direct connections usually work.");
  } else if (nat == QStringLiteral("hard")) {
    text = QStringLiteral(
        "Changes the public port for each connection. Direct connections take longer and may "
        "need another of your computers to pass traffic along.");
  } else if (nat.isEmpty()) {
    text = QStringLiteral("Not measured yet.");
  } else {
    text = QStringLiteral("Unknown: it could not be measured on this network.");
  }
  // Added after whichever sentence was chosen, even "Not measured yet.", because nat64 is
  // independent of nat. The text's leading space separates the two sentences.
  if (network.nat64.value_or(false)) text += QStringLiteral(" IPv6-only network with NAT64.");
  return text;
}

QString portMapText(const std::optional<QString>& portMap) {
  if (!portMap || portMap->isEmpty()) return QStringLiteral("Not tried yet.");
  if (mappedByRouter(*portMap)) {
    return QStringLiteral("The router forwards a port to this computer (") + portMap->toUpper() +
           QStringLiteral(").");
  }
  // Finds the end of the first visible character, which can span several QChars: upper-casing only
  // the first QChar would miss a letter stored as a surrogate pair. For "no gateway" the boundary
  // is 1, giving "N" + "o gateway" + ".".
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, *portMap);
  qsizetype first = finder.toNextBoundary();
  if (first < 0) first = portMap->size();
  return portMap->left(first).toUpper() + portMap->mid(first) + u'.';
}

QString portsText(const Snapshot::Network& network) {
  return QStringLiteral("UDP %1, TCP %2")
      .arg(network.udpPort.value_or(0))
      .arg(network.tcpPort.value_or(0));
}

}  // namespace qmr::app::ConnectionRules
