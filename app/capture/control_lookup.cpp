/*
 * Finds the widget a script step acts on. A name goes first to the caller's registry, and the
 * result counts only if it passes usableTarget; for controls, a search by visible button title
 * through the candidate windows follows. Both tree searches stay inside one window, so the order
 * of the window list alone decides which of two equal titles wins.
 */
#include "app/capture/control_lookup.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLineEdit>
#include <QWidget>
#include <algorithm>

namespace qmr::app {
namespace {

QRect globalRect(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

}  // namespace

QString visibleTitle(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); i++) {
    // An ampersand is dropped unless a second one follows: "&Save" gives "Save", "Sync && Close"
    // gives "Sync & Close", and a single one at the very end disappears.
    if (text[i] == QLatin1Char('&')) {
      if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
        out += QLatin1Char('&');
        i++;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

QAbstractButton* findButton(QWidget* root, const QString& title) {
  // isHidden() does not report a child hidden merely through its parent, so stopping at the hidden
  // parent is what excludes its contents.
  if (root == nullptr || root->isHidden()) return nullptr;
  if (auto* b = qobject_cast<QAbstractButton*>(root)) {
    if (b->isEnabled() && visibleTitle(b->text()) == title) return b;
  }
  for (QObject* child : root->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    // A dialog is also a child object of the widget it was opened on. Skipping windows keeps it
    // out of its parent's search; otherwise a search limited to the main window could return a
    // dialog's button.
    if (w == nullptr || w->isWindow()) continue;
    if (auto* found = findButton(w, title)) return found;
  }
  return nullptr;
}

QLineEdit* findField(QWidget* root) {
  if (root == nullptr) return nullptr;
  if (auto* f = qobject_cast<QLineEdit*>(root); f != nullptr && !f->isReadOnly()) return f;
  for (QObject* child : root->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w == nullptr || w->isWindow()) continue;
    if (auto* found = findField(w)) return found;
  }
  return nullptr;
}

QList<QWidget*> candidateWindows(const QList<QWidget*>& windows, QWidget* only,
                                 const std::function<bool(QWidget*)>& overlay) {
  // Returned without a visibility test; findButton still finds nothing in it while it is hidden.
  if (only != nullptr) return {only};
  QList<QWidget*> out;
  for (QWidget* w : windows) {
    if (w->isWindow() && w->isVisible() && !(overlay && overlay(w))) out.append(w);
  }
  // The partition is stable, so two dialogs keep the order they have in the list.
  std::stable_partition(out.begin(), out.end(),
                        [](QWidget* w) { return qobject_cast<QDialog*>(w) != nullptr; });
  return out;
}

QWidget* usableTarget(QWidget* registered, QWidget* only) {
  if (registered == nullptr) return nullptr;
  QWidget* window = registered->window();
  if (!window->isVisible() || !registered->isVisible() || registered->width() <= 1) return nullptr;
  if (only != nullptr && window != only) return nullptr;
  return registered;
}

std::optional<Element> findControl(const QString& name, QWidget* only,
                                   const RegisteredView& registered, const QList<QWidget*>& windows,
                                   const std::function<bool(QWidget*)>& overlay) {
  // An unusable target is no failure: the same name is then tried as a button title.
  if (QWidget* target = usableTarget(registered ? registered(name) : nullptr, only)) {
    return Element{target, globalRect(target)};
  }
  for (QWidget* window : candidateWindows(windows, only, overlay)) {
    if (QAbstractButton* b = findButton(window, name)) return Element{b, globalRect(b)};
  }
  return std::nullopt;
}

QLineEdit* findTextField(const QString& name, const RegisteredView& registered) {
  QWidget* target = usableTarget(registered ? registered(name) : nullptr, nullptr);
  if (target == nullptr) return nullptr;
  if (auto* f = qobject_cast<QLineEdit*>(target)) return f;
  if (QLineEdit* inside = findField(target)) return inside;
  // Searching the parent covers the siblings of a registered widget that holds no field itself. A
  // widget without a parent ends in findField's null check.
  return findField(target->parentWidget());
}

}  // namespace qmr::app
