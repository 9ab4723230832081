#include "app/ui/start_error_view.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace qmr::app {

StartErrorView::StartErrorView(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(40, 40, 40, 40);
  column->setSpacing(12);
  column->addStretch(1);

  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(40, 40));
  column->addWidget(icon, 0, Qt::AlignHCenter);

  auto* title = new QLabel(tr("Quillmere could not start"), this);
  QFont f = title->font();
  f.setPointSizeF(f.pointSizeF() * 1.4);
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  column->addWidget(title, 0, Qt::AlignHCenter);

  text = new QLabel(this);
  text->setObjectName(QStringLiteral("startErrorMessage"));
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignHCenter);
  text->setMaximumWidth(420);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(text, 0, Qt::AlignHCenter);

  column->addSpacing(8);
  auto* quit = new QPushButton(tr("Quit Quillmere"), this);
  connect(quit, &QPushButton::clicked, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  column->addWidget(quit, 0, Qt::AlignHCenter);
  column->addStretch(1);
}

void StartErrorView::setMessage(const QString& message) { text->setText(message); }

QString StartErrorView::message() const { return text->text(); }

}  // namespace qmr::app
