// control_lookup.h: how the demo script turns a control's name into the widget it presses or
// types into. A name is first looked up among the recording targets the pages registered
// (recording_targets.h); controls no page tags (the buttons of dialogs and message boxes) are
// found by their visible title, dialogs before other windows, so a confirmation's "Delete
// Account" wins over a same-titled button behind it.
//
// One try each; the script retries (30 tries for a control, 25 for a field, 200 ms apart).
// GUI thread only; the widgets are read afresh at each try and never kept past it.
#pragma once

#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>
#include <functional>
#include <optional>

class QAbstractButton;
class QLineEdit;
class QWidget;

namespace qmr::app {

inline constexpr int kFindTries = 30;
inline constexpr int kFieldTries = 25;

struct Element {
  QPointer<QWidget> object;  // the widget to act on
  QRect frame;               // its rectangle on the screen (global, top-left origin)
};

// The widget registered under a name (whatever its state), or null.
using RegisteredView = std::function<QWidget*(const QString& name)>;

// A button's title as the user reads it: mnemonic ampersands dropped, "&&" kept as "&".
QString visibleTitle(const QString& text);

// Depth first, the root first: the first enabled button whose visible title equals `title`.
// A hidden widget is passed over with everything inside it.
QAbstractButton* findButton(QWidget* root, const QString& title);

// Depth first, the root first: the first line edit that is not read-only.
QLineEdit* findField(QWidget* root);

// The windows a title search looks through: `only` alone when given; else the visible
// top-level widgets of `windows`, without those `overlay` names (the pointer, the backdrop),
// dialogs first, each group in its order.
QList<QWidget*> candidateWindows(const QList<QWidget*>& windows, QWidget* only,
                                 const std::function<bool(QWidget*)>& overlay);

// The registered widget for `name` when it can be acted on: in a visible window, wider than
// 1 pixel, and, when `only` is given, in that window.
QWidget* usableTarget(QWidget* registered, QWidget* only);

// One try of the control lookup: by target, else by title among `windows`.
std::optional<Element> findControl(const QString& name, QWidget* only,
                                   const RegisteredView& registered, const QList<QWidget*>& windows,
                                   const std::function<bool(QWidget*)>& overlay);

// One try of the field lookup (by target only): the registered widget when it is a line edit,
// else the first editable one inside it or beside it.
QLineEdit* findTextField(const QString& name, const RegisteredView& registered);

}  // namespace qmr::app
