#include "app/ui/widgets/form_section.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/ui/pages/page_intro.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_label.h"

namespace qmr::app {
namespace {

constexpr int kRadius = 8;
constexpr int kRowInset = 12;  // the separators start and end this far inside the box

// A widget the user types into: one whose half-typed text a rebuild must not drop.
bool takesText(const QWidget* w) {
  if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
      qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) {
    return true;
  }
  auto* combo = qobject_cast<const QComboBox*>(w);
  return combo != nullptr && combo->isEditable();
}

// The rounded box behind the rows, with a line between two visible rows.
class RowBox : public QWidget {
 public:
  explicit RowBox(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(r, kRadius, kRadius);
    p.fillPath(outline, Appearance::color(Ink::Box));
    p.setPen(QPen(Appearance::color(Ink::BoxBorder), 1));
    p.drawPath(outline);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(Appearance::color(Ink::Separator), 1));
    bool first = true;
    for (QObject* o : children()) {
      auto* w = qobject_cast<QWidget*>(o);
      if (w == nullptr || !w->isVisibleTo(this)) continue;
      if (!first) {
        int y = w->geometry().top() - 1;
        p.drawLine(kRowInset, y, width() - kRowInset, y);
      }
      first = false;
    }
  }
};

}  // namespace

FormSection::FormSection(QWidget* parent) : QWidget(parent) {
  column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  headerLabel = new PlainLabel({}, Fonts::headline(), this);
  headerLabel->setContentsMargins(4, 0, 4, 0);
  headerLabel->hide();
  column->addWidget(headerLabel);
  boxWidget = new RowBox(this);
  rowsLayout = new QVBoxLayout(boxWidget);
  rowsLayout->setContentsMargins(kRowInset, 2, kRowInset, 2);
  rowsLayout->setSpacing(1);  // room for the separator
  boxWidget->hide();
  column->addWidget(boxWidget);
}

void FormSection::setHeader(const QString& text) {
  headerLabel->setText(text);
  headerLabel->setVisible(!text.isEmpty());
}

QString FormSection::header() const { return headerLabel->text(); }

void FormSection::setFooter(const QString& text) {
  if (text.isEmpty()) {
    setFooterWidget(nullptr);
    return;
  }
  if (auto* intro = qobject_cast<PageIntro*>(footerWidget)) {
    intro->setText(text);
    return;
  }
  auto* intro = new PageIntro(text, this);
  intro->setContentsMargins(4, 0, 4, 0);
  setFooterWidget(intro);
}

void FormSection::setFooterWidget(QWidget* footer) {
  if (footerWidget == footer) return;
  if (footerWidget != nullptr) footerWidget->deleteLater();
  footerWidget = footer;
  if (footer != nullptr) column->addWidget(footer);
}

bool FormSection::busy(const QWidget* row) {
  // The window's focus widget as well as the application's: the window may be inactive while
  // the user looks at another one (or at a sheet over it), and the field still holds their text
  // and cursor. A button that merely holds the focus (it was clicked, or the window gave it the
  // focus when shown) keeps nothing: its row would stay on screen after its item is gone.
  for (QWidget* focus : {QApplication::focusWidget(), row->window()->focusWidget()}) {
    if (focus != nullptr && takesText(focus) && (focus == row || row->isAncestorOf(focus))) {
      return true;
    }
  }
  for (QMenu* menu : row->findChildren<QMenu*>()) {
    if (menu->isVisible()) return true;
  }
  return false;
}

void FormSection::sync(const QStringList& ids, const Make& make) {
  QList<QPair<QString, QWidget*>> next;
  next.reserve(ids.size());
  QHash<QString, QWidget*> old;
  for (const auto& [id, w] : rows) old.insert(id, w);
  for (const QString& id : ids) {
    QWidget* w = old.take(id);
    if (w == nullptr) {
      w = make(id);
      if (w == nullptr) continue;
      w->setParent(boxWidget);
    }
    next.append({id, w});
  }
  // Leftovers: busy ones stay at their old place, the others go.
  for (qsizetype i = 0; i < rows.size(); i++) {
    QWidget* w = rows[i].second;
    if (!old.contains(rows[i].first)) continue;
    if (busy(w)) {
      next.insert(std::min(i, next.size()), rows[i]);
    } else {
      w->hide();
      w->deleteLater();
    }
  }
  rows = next;
  relayout();
}

void FormSection::addRow(const QString& id, QWidget* row) {
  row->setParent(boxWidget);
  for (auto& r : rows) {
    if (r.first == id) {
      r.second->hide();
      r.second->deleteLater();
      r.second = row;
      relayout();
      return;
    }
  }
  rows.append({id, row});
  relayout();
}

void FormSection::clearRows() { sync({}, {}); }

void FormSection::relayout() {
  while (rowsLayout->count() > 0) delete rowsLayout->takeAt(0);
  for (const auto& r : rows) {
    rowsLayout->addWidget(r.second);
    r.second->show();
  }
  boxWidget->setVisible(!rows.isEmpty());
  boxWidget->update();
}

QWidget* FormSection::row(const QString& id) const {
  for (const auto& r : rows) {
    if (r.first == id) return r.second;
  }
  return nullptr;
}

QStringList FormSection::ids() const {
  QStringList out;
  for (const auto& r : rows) out << r.first;
  return out;
}

}  // namespace qmr::app
