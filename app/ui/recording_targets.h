// recording_targets.h: the controls the demo recorder presses or types into, by name. A page
// tags a control with recordingTarget(widget, name) (the control's title, or the field's
// purpose: "Add Folder…", "Sync Here", "Folders"); while the registry is on (the shell turns it
// on for a demo recording, RecordingTargets::setOn) the control enters the registry under that
// name, and again each time it is shown, so the last tagged or shown control of a name wins.
// While it is off (always, without a recording) the call does nothing and the registry stays
// empty.
//
// The registry never keeps a widget alive (QPointer); an entry of a deleted widget answers
// nothing. GUI thread only.
#pragma once

#include <QRect>
#include <QString>
#include <optional>

class QAbstractItemView;
class QModelIndex;
class QWidget;

namespace qmr::app {

// Tags `widget` with `name`; tagging it again under another name moves the tag (the old name
// keeps pointing at the widget until something else takes it).
void recordingTarget(QWidget* widget, const QString& name);
// Tags the row at `index` of `view` (a sidebar row, which is no widget of its own) with `name`:
// its rectangle in the view stands for it. Tagging a widget or a row under the same name later
// replaces it, as between widgets.
void recordingTarget(QAbstractItemView* view, const QModelIndex& index, const QString& name);

namespace RecordingTargets {

// Turns tagging on or off (off at first); tags made while on stay when it goes off.
void setOn(bool on);
bool on();

// The widget registered under `name` when it still exists, its window is visible and it is
// wider than 1 px; else null.
QWidget* view(const QString& name);
// Where the widget or row registered under `name` lies on the screen (global coordinates), when
// view() would answer it (for a row: its view is shown and the row wider than 1 px); else none.
std::optional<QRect> rect(const QString& name);
// The widget registered under `name`, whatever its state; null when none or deleted.
QWidget* registered(const QString& name);
// Forgets every entry (tests).
void clearForTest();

}  // namespace RecordingTargets

}  // namespace qmr::app
