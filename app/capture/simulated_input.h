// simulated_input.h: the demo acts on the app as a person would: the drawn pointer glides to a
// control, flashes its click, and the control is clicked (animateClick, queued: a click that
// opens a dialog must not hold the script up); a field is focused and filled one character at
// a time at an uneven pace. Controls are found by name (control_lookup.h), retried every
// 200 ms. Nothing here fails: a miss is a progress line ("not found: ", "could not press: ",
// "no field: ", "no editor: ") and the script goes on.
//
// Every operation returns at once and calls `done` later from the event loop (single-shot
// timers; never a nested loop). Widgets kept across a pause are QPointers: a dialog closed
// between the lookup and the click drops the click. GUI thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "app/capture/control_lookup.h"

class QWidget;

namespace qmr::app {

class AppModel;
class Pointer;

struct Input {
  QPointer<Pointer> pointer;  // null: no motion and no flash
  bool dump = false;          // QMR_REC_DUMP is exactly "1": list the windows on a miss
  std::function<void(const QString&)> line;  // a progress line
};

using Done = std::function<void()>;

// Seconds as a single-shot timer's delay, then `done`.
void pauseFor(double seconds, Done done);

// Finds `name` (30 tries) in `only` (when given) or all windows, and clicks it.
void press(const Input& in, const QString& name, QPointer<QWidget> only, Done done);
// Finds the field registered as `field` (25 tries) and types `text` into it, after selecting
// its text when `replacing`.
void type(const Input& in, const QString& text, const QString& field, bool replacing, Done done);
// Points at the sidebar row of the page titled `title` when it is registered, then selects
// the page through the model; "selected " + title.
void select(const Input& in, AppModel& model, const QString& title, Done done);

// Writes every visible window's widget tree as progress lines.
void dumpWindows(const Input& in);

}  // namespace qmr::app
