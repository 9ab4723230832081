// presentation.h: how a snapshot (and the start error) become the texts and tones the interface
// shows: a folder's tone and detail line, a computer's text and tone, the order of the
// computers list, the one-line status with its tone, the tray symbol. Pure functions; AppModel
// exposes them on its published state. "Starts with" is exact and case-sensitive throughout.
#pragma once

#include <QCollator>
#include <QList>
#include <QString>
#include <optional>

#include "app/model/core_model.h"
#include "app/model/format.h"
#include "app/model/tone.h"

namespace qmr::app {

Tone folderTone(const Folder& f);
// "1 file · 999 bytes", then " · also on " and the other computers' names in the order of
// their UTF-8 bytes (capitals first), when there are any.
QString folderDetail(const Folder& f, const FormatEnv& env = FormatEnv::system());

// This computer: "Online" or "Not connected to the service"; an offline one seen before:
// "Offline · last seen " and its age; else the core's own text.
QString deviceText(const Device& d, const Snapshot& s, const FormatEnv& env = FormatEnv::system());
Tone deviceTone(const Device& d, const Snapshot& s);
// This computer first, then by name in the collator's order (case-insensitive); equal names
// keep the core's order.
QList<Device> sortDevices(const Snapshot& s, const QCollator& collator = QCollator());

// "Could not start", "Not signed in", "No folders yet", "Syncing", "Needs attention",
// "Waiting for your other computers" (also while the core lists no computers), or
// "Up to date · N computers connected".
QString statusLine(const Snapshot& s, const std::optional<QString>& startError,
                   const FormatEnv& env = FormatEnv::system());
Tone statusTone(const Snapshot& s, const std::optional<QString>& startError);
// The tray icon's symbol name for a status tone.
QString menuBarSymbol(Tone statusTone);

}  // namespace qmr::app
