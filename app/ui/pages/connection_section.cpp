/*
 * Shows a summary line that folds out into a grid of labelled values. The arrow's checked state is
 * the only record of being open; clicks on the arrow, clicks on the two header labels and calls
 * from outside all end in setOpen(), which brings the arrow, its accessible name and the grid into
 * line with it. set() rewrites the texts without touching that state. The rows built in the
 * constructor and the texts in set() are matched by position.
 */
#include "app/ui/pages/connection_section.h"

#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/platform_words.h"
#include "app/ui/pages/connection_rules.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_label.h"

namespace qmr::app {

ConnectionSection::ConnectionSection(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 6, 0, 6);
  column->setSpacing(0);

  auto* head = new QHBoxLayout;
  head->setSpacing(6);
  arrow = new QToolButton(this);
  arrow->setArrowType(Qt::RightArrow);
  arrow->setAutoRaise(true);
  // Only the arrow: a checked tool button would otherwise draw as pressed while open.
  arrow->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  // Checkable so that the button itself holds the open state: isOpen() reads it and toggled drives
  // setOpen().
  arrow->setCheckable(true);
  arrow->setAccessibleName(QStringLiteral("Show connection details"));
  arrow->setFixedSize(18, 18);
  head->addWidget(arrow, 0, Qt::AlignTop);
  auto* label = new QVBoxLayout;
  label->setSpacing(2);
  summaryLabel = new PlainLabel({}, Fonts::body(), this);
  captionLabel = new PlainLabel(Words::kHowReached, Fonts::callout(), this);
  captionLabel->setInk(Ink::Secondary);
  label->addWidget(summaryLabel);
  label->addWidget(captionLabel);
  head->addLayout(label, 1);
  column->addLayout(head);
  // The summary and its caption open and close the group too, as a disclosure's label does.
  summaryLabel->installEventFilter(this);
  // Labels have no click signal of their own to connect here, so eventFilter() sees their mouse
  // events before they do.
  captionLabel->installEventFilter(this);

  box = new QWidget(this);
  auto* rows = new QGridLayout(box);
  // The header's text begins at 18 px of arrow plus 6 px of spacing, 24 px in; the left margin of
  // 28 px sets the row labels 4 px further in.
  rows->setContentsMargins(4 + 24, 8, 0, 0);
  rows->setHorizontalSpacing(16);
  rows->setVerticalSpacing(8);
  rows->setColumnMinimumWidth(0, 110);
  rows->setColumnStretch(1, 1);
  // This order is the shown order and also the index into the texts in set(); adding, removing or
  // moving a row means the same change there. The strings are the keys value() looks up as well.
  const QString labels[] = {QStringLiteral("Service"), QStringLiteral("Router"),
                            QStringLiteral("Port mapping"), QStringLiteral("Ports"),
                            QStringLiteral("Computer ID")};
  int r = 0;
  for (const QString& text : labels) {
    auto* name = new PlainLabel(text, Fonts::callout(), box);
    name->setInk(Ink::Secondary);
    name->setFixedWidth(110);
    auto* v = new PlainLabel({}, Fonts::callout(), box);
    v->setWordWrap(true);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A value takes the keyboard focus from a click, not from Tab, so tabbing through the page
    // does not stop at every row.
    v->setFocusPolicy(Qt::ClickFocus);
    v->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    if (text == QStringLiteral("Computer ID")) {
      QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      mono.setPixelSize(12);
      v->setFont(mono);
    }
    rows->addWidget(name, r, 0, Qt::AlignLeft | Qt::AlignTop);
    rows->addWidget(v, r, 1, Qt::AlignTop);
    values.append({text, v});
    r++;
  }
  // Hidden explicitly to agree with the unchecked arrow, since setOpen() has not run yet.
  box->hide();
  column->addWidget(box);

  connect(arrow, &QToolButton::toggled, this, &ConnectionSection::setOpen);
}

void ConnectionSection::set(const Snapshot& s) {
  summaryLabel->setText(ConnectionRules::summary(s));
  // setText only when the text changes: setting a label's text drops its selection.
  const QString texts[] = {ConnectionRules::serviceText(s.service),
                           ConnectionRules::natText(s.network),
                           ConnectionRules::portMapText(s.network.portMap),
                           ConnectionRules::portsText(s.network), s.deviceId};
  for (qsizetype i = 0; i < values.size(); i++) {
    if (values[i].second->text() != texts[i]) values[i].second->setText(texts[i]);
  }
}

bool ConnectionSection::isOpen() const { return arrow->isChecked(); }

void ConnectionSection::setOpen(bool open) {
  // Opening from code runs the body twice: setChecked(true) emits toggled, which calls
  // setOpen(true) again; that inner call finds the state already equal, updates the arrow and box,
  // and returns, and the outer call repeats the same assignments harmlessly. The comparison is
  // what stops the recursion.
  if (arrow->isChecked() != open) arrow->setChecked(open);  // comes back here through toggled
  arrow->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  arrow->setAccessibleName(open ? QStringLiteral("Hide connection details")
                                : QStringLiteral("Show connection details"));
  box->setVisible(open);
}

// A linear search over the rows, comparing the label exactly, capitals included.
PlainLabel* ConnectionSection::value(const QString& label) const {
  for (const auto& [name, v] : values) {
    if (name == label) return v;
  }
  return nullptr;
}

// Only a left-button release on one of the two header labels toggles the section. Returning true
// ends that event here, so the label does not handle it too; everything else goes on to QWidget.
bool ConnectionSection::eventFilter(QObject* watched, QEvent* e) {
  if ((watched == summaryLabel || watched == captionLabel) &&
      e->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
    setOpen(!isOpen());
    return true;
  }
  return QWidget::eventFilter(watched, e);
}

}  // namespace qmr::app
