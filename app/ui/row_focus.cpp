/*
 * Clears the application's focus when it sits in a row whose id is absent from `keep`, unless the
 * focused widget takes typed text.
 */
#include "app/ui/row_focus.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSet>
#include <QTextEdit>

#include "app/ui/form_section.h"

namespace qmr::app {

void releaseFocusOfLeavingRows(FormSection& section, const QStringList& keep) {
  QWidget* focus = QApplication::focusWidget();
  if (focus == nullptr) return;
  bool takesText =
      qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) ||
      qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus) ||
      (qobject_cast<QComboBox*>(focus) && qobject_cast<QComboBox*>(focus)->isEditable());
  if (takesText) return;
  const QSet<QString> kept(keep.begin(), keep.end());
  for (const QString& id : section.ids()) {
    if (kept.contains(id)) continue;
    QWidget* row = section.row(id);
    // isAncestorOf() is false for the widget itself, so a row that holds the focus directly needs
    // the equality test. One widget has the focus, so the search ends here.
    if (row != nullptr && (row == focus || row->isAncestorOf(focus))) {
      focus->clearFocus();
      return;
    }
  }
}

}  // namespace qmr::app
