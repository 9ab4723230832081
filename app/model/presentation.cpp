/*
 * Turns snapshot fields into display texts and tones by testing conditions in a fixed order, where
 * the first match wins. The overall status line and its tone come from two separate functions that
 * share the helpers for syncing, problems and connected computers, so a change to the order of
 * checks in one has to be made in the other. Nothing is cached: each call reads the lists from the
 * snapshot again.
 */
#include "app/model/presentation.h"

#include <algorithm>

namespace qmr::app {

namespace {

// deviceTone() and connectedCount() both rest on this set of states. "this" is not in it, so this
// computer never adds to the connected count.
bool isConnected(const QString& state) {
  return state == QLatin1String("lan") || state == QLatin1String("direct") ||
         state == QLatin1String("relay");
}

bool anySyncing(const Snapshot& s) {
  const auto folders = s.folderList();
  return std::any_of(folders.begin(), folders.end(),
                     [](const Folder& f) { return f.status.startsWith(QLatin1String("Syncing")); });
}

bool anyProblem(const Snapshot& s) {
  const auto folders = s.folderList();
  return std::any_of(folders.begin(), folders.end(), [](const Folder& f) {
    return f.missing.value_or(false) || f.status.startsWith(QLatin1String("Problem"));
  });
}

int64_t connectedCount(const Snapshot& s) {
  const auto devices = s.deviceList();
  return std::count_if(devices.begin(), devices.end(),
                       [](const Device& d) { return isConnected(d.state); });
}

}  // namespace

Tone folderTone(const Folder& f) {
  // A missing folder outranks its status text: "Up to date" with missing set to true still gives
  // Problem. An unset flag counts as false.
  if (f.missing.value_or(false)) return Tone::Problem;
  if (f.status.startsWith(QLatin1String("Problem"))) return Tone::Problem;
  if (f.status.startsWith(QLatin1String("Syncing"))) return Tone::Busy;
  if (f.status.startsWith(QLatin1String("Waiting"))) return Tone::Waiting;
  // Compared whole, unlike the prefixes above, so "Up to date." with a full stop falls through to
  // Off.
  if (f.status == QLatin1String("Up to date")) return Tone::Good;
  return Tone::Off;
}

QString folderDetail(const Folder& f, const FormatEnv& env) {
  QList<QString> parts = {Format::count(f.files, QStringLiteral("file"), env),
                          Format::bytes(f.bytes, env)};
  if (f.onDevices && !f.onDevices->isEmpty()) {
    QList<QString> names = *f.onDevices;
    // Byte order does not depend on the locale, so the names come out in the same order on every
    // system. The sort works on a copy, since the folder is const.
    std::stable_sort(names.begin(), names.end(),
                     [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    parts.append(QStringLiteral("also on ") + Format::join(names));
  }
  return parts.join(QStringLiteral(" \u00B7 "));
}

QString deviceText(const Device& d, const Snapshot& s, const FormatEnv& env) {
  if (d.state == QLatin1String("this")) {
    return s.service.connected ? QStringLiteral("Online")
                               : QStringLiteral("Not connected to the service");
  }
  // An unset, zero or negative lastSeen falls through to the core's own text, so no age is worked
  // out from a time that was never recorded.
  if (d.state == QLatin1String("offline") && d.lastSeen && *d.lastSeen > 0) {
    return QStringLiteral("Offline \u00B7 last seen ") + Format::ago(*d.lastSeen, env);
  }
  return d.text;
}

Tone deviceTone(const Device& d, const Snapshot& s) {
  if (d.state == QLatin1String("this")) return s.service.connected ? Tone::Good : Tone::Waiting;
  if (isConnected(d.state)) return Tone::Good;
  if (d.state == QLatin1String("connecting")) return Tone::Busy;
  if (d.state == QLatin1String("waiting")) return Tone::Waiting;
  return Tone::Off;
}

QList<Device> sortDevices(const Snapshot& s, const QCollator& collator) {
  // The case setting goes on a copy because the caller's collator is const.
  QCollator c = collator;
  c.setCaseSensitivity(Qt::CaseInsensitive);
  QList<Device> devices = s.deviceList();
  std::stable_sort(devices.begin(), devices.end(), [&c](const Device& a, const Device& b) {
    // Names are compared only when both or neither are this computer, which keeps the comparison
    // consistent in both directions, as the sort requires.
    if (a.isThis() != b.isThis()) return a.isThis();
    return c.compare(a.name, b.name) < 0;
  });
  return devices;
}

QString statusLine(const Snapshot& s, const std::optional<QString>& startError,
                   const FormatEnv& env) {
  if (startError) return QStringLiteral("Could not start");
  if (!s.signedIn) return QStringLiteral("Not signed in");
  if (s.folderList().isEmpty()) return QStringLiteral("No folders yet");
  // Syncing is tested before problems, so one folder at "Syncing with Mini (1 of 3)" hides another
  // at "Problem x" until it finishes. statusTone() uses the same order.
  if (anySyncing(s)) return QStringLiteral("Syncing");
  if (anyProblem(s)) return QStringLiteral("Needs attention");
  int64_t n = connectedCount(s);
  if (n == 0) return QStringLiteral("Waiting for your other computers");
  return QStringLiteral("Up to date \u00B7 ") + Format::count(n, QStringLiteral("computer"), env) +
         QStringLiteral(" connected");
}

Tone statusTone(const Snapshot& s, const std::optional<QString>& startError) {
  if (startError) return Tone::Problem;
  if (!s.signedIn || s.folderList().isEmpty()) return Tone::Off;
  if (anySyncing(s)) return Tone::Busy;
  if (anyProblem(s)) return Tone::Problem;
  if (s.deviceList().isEmpty()) return Tone::Waiting;
  return connectedCount(s) > 0 ? Tone::Good : Tone::Waiting;
}

QString menuBarSymbol(Tone statusTone) {
  return statusTone == Tone::Problem ? QStringLiteral("exclamationmark.arrow.triangle.2.circlepath")
                                     : QStringLiteral("arrow.triangle.2.circlepath");
}

}  // namespace qmr::app
