// form_section.h: one group of a grouped form: an optional header (headline font), a rounded
// box holding rows one under the other with a thin line between two rows, and an optional
// footer (a PageIntro, or any widget).
//
// Rows are kept by id and updated in place: sync() makes the box hold the rows of the given ids
// in that order, building the missing ones with `make` and reusing the others as they are, so a
// row keeps its widgets (focus, selection, an open menu) across rebuilds of the page; the caller
// then updates each row's contents through row(id). A row that is no longer wanted but is busy
// (one of its menus is open, or one of its text fields is being edited) stays where it is until
// a later sync finds it idle: deleting it would close a menu under the user's pointer or drop a
// half-typed text. Any other row goes at once, also one whose button holds the focus.
// The box hides while it holds no row.
//
// GUI thread only; owned by its parent (a FormPage); the rows are children of the box.
#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>

class QVBoxLayout;

namespace qmr::app {

class PlainLabel;

class FormSection : public QWidget {
  Q_OBJECT

 public:
  explicit FormSection(QWidget* parent = nullptr);

  // Empty: no header.
  void setHeader(const QString& text);
  QString header() const;
  // Empty: no footer. A text footer is a PageIntro; setFooterWidget takes any widget (owned).
  void setFooter(const QString& text);
  void setFooterWidget(QWidget* footer);
  QWidget* footer() const { return footerWidget; }

  using Make = std::function<QWidget*(const QString& id)>;
  // Rows `ids`, in this order (ids are unique); busy leftovers stay (see above).
  void sync(const QStringList& ids, const Make& make);
  // Appends one row under `id`; an existing row of that id is replaced in place.
  void addRow(const QString& id, QWidget* row);
  void clearRows();  // every idle row goes

  QWidget* row(const QString& id) const;
  template <class T>
  T* row(const QString& id) const {
    return qobject_cast<T*>(row(id));
  }
  // The ids of the rows held now, in order (busy leftovers included).
  QStringList ids() const;
  QWidget* box() const { return boxWidget; }

  // A menu of the row is open, or the focus (the application's or the row's window's) is in a
  // text field of the row.
  static bool busy(const QWidget* row);

 private:
  void relayout();

  PlainLabel* headerLabel;  // a child
  QWidget* boxWidget;       // a child: paints the rounded box and the separators
  QVBoxLayout* rowsLayout;  // of boxWidget
  QVBoxLayout* column;      // of this
  QWidget* footerWidget = nullptr;
  QList<QPair<QString, QWidget*>> rows;  // id -> row, in shown order
};

}  // namespace qmr::app
