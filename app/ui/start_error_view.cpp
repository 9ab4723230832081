/*
 * Lays out a centred column with a warning symbol, a title, the message and a quit button. The
 * constructor builds everything once with an empty message; setMessage() and message() then go
 * straight to the label's text, so no second copy has to be kept in step.
 */
#include "app/ui/start_error_view.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/symbol_view.h"

namespace qmr::app {

StartErrorView::StartErrorView(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(40, 40, 40, 40);
  column->setSpacing(12);
  // Shares the spare height equally with the stretch added last, which keeps the column in the
  // middle.
  column->addStretch(1);

  auto* icon = new SymbolView(QStringLiteral("exclamationmark.triangle"), 40, Ink::Orange, this);
  column->addWidget(icon, 0, Qt::AlignHCenter);

  auto* title =
      new PlainLabel(tr("Quillmere could not start"), Fonts::sized(17, QFont::DemiBold), this);
  title->setObjectName(QStringLiteral("startErrorTitle"));
  column->addWidget(title, 0, Qt::AlignHCenter);

  text = new PlainLabel({}, this);
  text->setObjectName(QStringLiteral("startErrorMessage"));
  // The member is declared as a QLabel, while setInk() belongs to PlainLabel; the cast holds
  // because the object was created just above.
  static_cast<PlainLabel*>(text)->setInk(Ink::Secondary);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignHCenter);
  text->setMaximumWidth(420);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Centred by stretches, not by alignment: an aligned label gets only its size hint, which for
  // wrapped text is a guess, and a long message would be cut.
  QSizePolicy wide(QSizePolicy::Expanding, QSizePolicy::Minimum);
  // Makes the layout ask for the height at the width really given, so that each wrapped line gets
  // room.
  wide.setHeightForWidth(true);
  text->setSizePolicy(wide);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  // The large factor gives the label nearly all the width until its maximum stops it. In a view
  // 900 wide, 820 remain inside the margins: the label takes 420 and each side about 200.
  row->addWidget(text, 100);
  row->addStretch(1);
  column->addLayout(row);

  column->addSpacing(8);
  auto* quit = new QPushButton(tr("Quit Quillmere"), this);
  quit->setObjectName(QStringLiteral("quit"));
  // Queued, so quitting starts from the event loop after the button's click handling has returned.
  connect(quit, &QPushButton::clicked, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  column->addWidget(quit, 0, Qt::AlignHCenter);
  column->addStretch(1);
}

void StartErrorView::setMessage(const QString& message) { text->setText(message); }

QString StartErrorView::message() const { return text->text(); }

}  // namespace qmr::app
