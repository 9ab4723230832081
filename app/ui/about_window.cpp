#include "app/ui/about_window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/window_opener.h"

namespace qmr::app {

AboutWindow::AboutWindow() {
  setObjectName(kAboutWindowId);
  setWindowTitle(tr("About Quillmere"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(32, 24, 32, 24);
  column->setSpacing(6);
  auto* name = new QLabel(QStringLiteral("Quillmere+"), this);
  QFont f = name->font();
  f.setPointSizeF(f.pointSizeF() * 1.6);
  f.setWeight(QFont::DemiBold);
  name->setFont(f);
  column->addWidget(name, 0, Qt::AlignHCenter);
  QString version = QCoreApplication::applicationVersion();
  auto* text = new QLabel(tr("Version %1").arg(version.isEmpty() ? QStringLiteral("0.0.0") : version),
                          this);
  column->addWidget(text, 0, Qt::AlignHCenter);
  column->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace qmr::app
