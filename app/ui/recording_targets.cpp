/*
 * Keeps two tables by name, one of widgets and one of item-view rows, and works out where a named
 * target lies on the screen. Tagging a widget hangs a Mark on it, an event filter that enters it
 * again on Show; tagging a row stores a persistent index, which follows the row as the model
 * changes. Either way the name is first taken out of the other table, so the latest entry decides
 * what rect() finds.
 */
#include "app/ui/recording_targets.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QWidget>

namespace qmr::app {
namespace {

bool recording = false;

QHash<QString, QPointer<QWidget>>& table() {
  static QHash<QString, QPointer<QWidget>> views;
  return views;
}

struct Row {
  QPointer<QAbstractItemView> view;
  QPersistentModelIndex index;
};

// Rows of item views by name; a name is in at most one of the two tables.
QHash<QString, Row>& rows() {
  static QHash<QString, Row> tagged;
  return tagged;
}

// Re-enters its widget under its name each time the widget is shown.
class Mark : public QObject {
 public:
  Mark(QWidget* w, QString n) : QObject(w), widget(w), name(std::move(n)) {
    setObjectName(QStringLiteral("recordingMark"));
    w->installEventFilter(this);
  }
  void rename(const QString& n) { name = n; }
  void enter() {
    rows().remove(name);
    table().insert(name, widget);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == widget && e->type() == QEvent::Show) enter();
    // False lets the event go on to the widget.
    return false;
  }

 private:
  QWidget* widget;  // the parent: outlives this mark
  QString name;
};

}  // namespace

void recordingTarget(QWidget* widget, const QString& name) {
  if (widget == nullptr || !recording) return;
  Mark* mark = nullptr;
  // Reuses the mark of an earlier call: a second one would keep entering the widget under its old
  // name on Show.
  for (QObject* child : widget->children()) {
    if (child->objectName() == QLatin1String("recordingMark")) mark = dynamic_cast<Mark*>(child);
  }
  if (mark == nullptr) {
    mark = new Mark(widget, name);
  } else {
    mark->rename(name);
  }
  mark->enter();
}

void recordingTarget(QAbstractItemView* view, const QModelIndex& index, const QString& name) {
  if (view == nullptr || !index.isValid() || !recording) return;
  table().remove(name);
  rows().insert(name, Row{view, QPersistentModelIndex(index)});
}

namespace RecordingTargets {

// Gates the tagging calls alone; a Mark already on a widget does not look at this flag.
void setOn(bool on) { recording = on; }
bool on() { return recording; }

std::optional<QRect> rect(const QString& name) {
  // A hidden widget falls through to rows(), which holds no entry for its name, so the answer is
  // none.
  if (QWidget* w = view(name)) return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
  auto it = rows().constFind(name);
  if (it == rows().cend() || it->view.isNull() || !it->index.isValid()) return std::nullopt;
  QAbstractItemView* v = it->view.data();
  if (!v->window()->isVisible() || !v->isVisible()) return std::nullopt;
  QRect r = v->visualRect(it->index);
  if (r.width() <= 1) return std::nullopt;
  // visualRect() is in viewport coordinates, so the viewport maps it, not the view, whose frame or
  // header would shift it.
  return QRect(v->viewport()->mapToGlobal(r.topLeft()), r.size());
}

QWidget* registered(const QString& name) { return table().value(name).data(); }

QWidget* view(const QString& name) {
  QWidget* w = registered(name);
  if (w == nullptr || !w->window()->isVisible() || !w->isVisible()) return nullptr;
  if (w->width() <= 1) return nullptr;
  return w;
}

void clearForTest() {
  table().clear();
  rows().clear();
}

}  // namespace RecordingTargets

}  // namespace qmr::app
