#include "app/ui/recording_targets.h"

#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include "app/capture/capture_switches.h"

namespace qmr::app {
namespace {

QHash<QString, QPointer<QWidget>>& table() {
  static QHash<QString, QPointer<QWidget>> views;
  return views;
}

// Re-enters its widget under its name each time the widget is shown.
class Mark : public QObject {
 public:
  Mark(QWidget* w, QString n) : QObject(w), widget(w), name(std::move(n)) {
    setObjectName(QStringLiteral("recordingMark"));
    w->installEventFilter(this);
  }
  void rename(const QString& n) { name = n; }
  void enter() { table().insert(name, widget); }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == widget && e->type() == QEvent::Show) enter();
    return false;
  }

 private:
  QWidget* widget;  // the parent: outlives this mark
  QString name;
};

}  // namespace

void recordingTarget(QWidget* widget, const QString& name) {
  if (widget == nullptr || !Recording::active()) return;
  Mark* mark = nullptr;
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

namespace RecordingTargets {

QWidget* registered(const QString& name) { return table().value(name).data(); }

QWidget* view(const QString& name) {
  QWidget* w = registered(name);
  if (w == nullptr || !w->window()->isVisible() || !w->isVisible()) return nullptr;
  if (w->width() <= 1) return nullptr;
  return w;
}

void clearForTest() { table().clear(); }

}  // namespace RecordingTargets

}  // namespace qmr::app
