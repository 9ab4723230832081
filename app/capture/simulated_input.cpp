/*
 * Plays a scripted user: looks a widget up, moves the drawn pointer to it, and then clicks it,
 * types into it or selects a page. Each operation is a chain of callbacks, with single-shot timers
 * for the pauses, and hands control on by calling its done. Lookups go through one retry helper,
 * and a miss is written as a progress line before the chain continues. Widgets can vanish during a
 * pause, so they are held weakly and checked again before use.
 */
#include "app/capture/simulated_input.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "app/capture/pointer.h"
#include "app/capture/typing.h"
#include "app/model/app_model.h"
#include "app/ui/recording_targets.h"

namespace qmr::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kTryPause = 200ms;
constexpr double kBeforeClick = 0.25;
constexpr double kAfterFocus = 0.3;
constexpr double kAfterSelectAll = 0.4;
constexpr double kAfterTyping = 0.3;
constexpr double kBeforeSelect = 0.2;

bool overlay(QWidget* w) {
  return w->objectName() == QLatin1String("recordingPointer") ||
         w->objectName() == QLatin1String("recordingBackdrop");
}

QWidget* registered(const QString& name) { return RecordingTargets::registered(name); }

// Tries `look` up to `tries` times, 200 ms apart (also after the last), then answers.
template <class T>
void retry(int tries, std::function<std::optional<T>()> look,
           std::function<void(std::optional<T>)> answer) {
  // The first look runs inside the caller's own call, and later ones run from the timer. With
  // tries = 3, the looks come at 0, 200 and 400 ms and the empty answer at 600 ms.
  if (auto found = look()) return answer(std::move(found));
  QTimer::singleShot(kTryPause, qApp, [=] {
    if (tries <= 1) return answer(std::nullopt);
    retry<T>(tries - 1, look, answer);
  });
}

// Moves the pointer when there is one, then `done`.
void pointAt(const Input& in, const QRectF& target, Done done) {
  if (in.pointer.isNull()) return done();
  in.pointer->moveTo(target, std::move(done));
}

void flash(const Input& in, Done done) {
  if (in.pointer.isNull()) return done();
  in.pointer->click(std::move(done));
}

void dumpTree(const Input& in, QWidget* w, int level) {
  QString label;
  if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    label = QStringLiteral(" button '") + b->text() + "'";
  } else if (auto* f = qobject_cast<QLineEdit*>(w)) {
    label = QStringLiteral(" field '") + f->placeholderText() + "' '" + f->text() + "'";
  }
  in.line(QString(level, QLatin1Char(' ')) + w->metaObject()->className() + label);
  // A widget at level 30 is still written, but its children are not, which bounds the recursion.
  if (level >= 30) return;
  for (QObject* c : w->children()) {
    // Child windows are skipped because they are top-level widgets, which dumpWindows goes through
    // itself.
    if (auto* cw = qobject_cast<QWidget*>(c); cw != nullptr && !cw->isWindow()) {
      dumpTree(in, cw, level + 1);
    }
  }
}

// Kept alive by the shared pointer in the pending timer's callback. When step() ends without
// setting a new timer, the last reference goes and the object is freed.
struct Typing : std::enable_shared_from_this<Typing> {
  Input in;
  QPointer<QLineEdit> field;
  QStringList characters;
  qsizetype next = 0;
  Done done;

  void step() {
    // A field destroyed halfway ends the same way as finished text, so the script still goes on.
    if (field.isNull() || next >= characters.size()) return pauseFor(kAfterTyping, done);
    // insert() replaces a selection, so after selectAll() the first character removes the old text
    // and the later ones follow it.
    field->insert(characters[next++]);
    auto pause = typingPause(drawTypingStep());
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(pause), qApp,
                       [self = shared_from_this()] { self->step(); });
  }
};

}  // namespace

void pauseFor(double seconds, Done done) {
  QTimer::singleShot(std::chrono::milliseconds(qint64(seconds * 1000)), qApp, std::move(done));
}

void press(const Input& in, const QString& name, QPointer<QWidget> only, Done done) {
  // Remembers that a window was given. Once that window is destroyed, the pointer alone would look
  // like "search all windows", and a control of the same name elsewhere could be clicked.
  const bool limited = !only.isNull();
  retry<Element>(
      kFindTries,
      [=]() -> std::optional<Element> {
        if (limited && only.isNull()) return std::nullopt;
        return findControl(name, only.data(), registered, QApplication::topLevelWidgets(), overlay);
      },
      [=](std::optional<Element> found) {
        if (!found) {
          in.line(QStringLiteral("not found: ") + name);
          if (in.dump) dumpWindows(in);
          return done();
        }
        QPointer<QWidget> target = found->object;
        pointAt(in, QRectF(found->frame), [=] {
          pauseFor(kBeforeClick, [=] {
            flash(in, [] {});
            // The queued call waits for the event loop, so the "pressed" line is written first.
            // For a control that is not a button, "could not press" follows it.
            QMetaObject::invokeMethod(
                qApp,
                [in, name, target] {
                  if (target.isNull()) return;  // its dialog closed meanwhile
                  if (auto* b = qobject_cast<QAbstractButton*>(target.data())) {
                    b->animateClick();
                  } else {
                    in.line(QStringLiteral("could not press: ") + name);
                  }
                },
                Qt::QueuedConnection);
            in.line(QStringLiteral("pressed ") + name);
            done();
          });
        });
      });
}

void type(const Input& in, const QString& text, const QString& field, bool replacing, Done done) {
  retry<QPointer<QLineEdit>>(
      kFieldTries,
      [=]() -> std::optional<QPointer<QLineEdit>> {
        if (QLineEdit* f = findTextField(field, registered)) return QPointer<QLineEdit>(f);
        return std::nullopt;
      },
      [=](std::optional<QPointer<QLineEdit>> found) {
        if (!found || found->isNull()) {
          in.line(QStringLiteral("no field: ") + field);
          return done();
        }
        QPointer<QLineEdit> f = *found;
        // Global coordinates, as the pointer is not tied to the field's window. The strip starts
        // 10 in and is 30 wide, so its centre is at 10 + 15 = 25 whatever the field's width.
        QRect r(f->mapToGlobal(QPoint(0, 0)), f->size());
        // The tip lands 25 points into the field, at half its height.
        pointAt(in, QRectF(r.x() + 10, r.y(), 30, r.height()), [=] {
          flash(in, [] {});
          if (f.isNull()) return done();
          f->window()->raise();
          f->window()->activateWindow();
          f->setFocus(Qt::MouseFocusReason);
          pauseFor(kAfterFocus, [=] {
            // Checked again because the field may have closed or changed during the focus pause. A
            // read-only or disabled field is refused here, since insert() would change its text
            // regardless.
            if (f.isNull() || f->isReadOnly() || !f->isEnabled()) {
              in.line(QStringLiteral("no editor: ") + field);
              return done();
            }
            auto t = std::make_shared<Typing>();
            t->in = in;
            t->field = f;
            t->characters = graphemes(text);
            t->done = done;
            // Without replacing, the text goes in at the field's current cursor position.
            if (!replacing) return t->step();
            f->selectAll();
            pauseFor(kAfterSelectAll, [t] { t->step(); });
          });
        });
      });
}

void select(const Input& in, AppModel& model, const QString& title, Done done) {
  // The model may be destroyed while the pointer moves, so it is held weakly and checked in
  // choose.
  QPointer<AppModel> m(&model);
  auto choose = [=] {
    if (m.isNull()) return done();
    for (Page p : kAllPages) {
      if (pageTitle(p) == title) {
        m->setPage(p);
        break;
      }
    }
    in.line(QStringLiteral("selected ") + title);
    done();
  };
  std::optional<QRect> row = RecordingTargets::rect(title);
  if (!row) return choose();
  // The page change is the flash's continuation, whereas press() gives the flash an empty one and
  // goes on without waiting for it.
  pointAt(in, QRectF(*row), [=] { pauseFor(kBeforeSelect, [=] { flash(in, choose); }); });
}

void dumpWindows(const Input& in) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Hidden windows are left out here, but hidden widgets inside a visible window are listed.
    if (!w->isVisible()) continue;
    in.line(QStringLiteral("window ") + w->metaObject()->className() + " " + w->windowTitle());
    for (QObject* c : w->children()) {
      if (auto* cw = qobject_cast<QWidget*>(c); cw != nullptr && !cw->isWindow()) {
        dumpTree(in, cw, 1);
      }
    }
  }
}

}  // namespace qmr::app
