#include "app/ui/about_window.h"

#include <QDate>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include "app/model/app_version.h"
#include "app/ui/main_window.h"
#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/window_opener.h"

static void initImageResources() { Q_INIT_RESOURCE(images); }

namespace qmr::app {
namespace {

constexpr int kWidth = 360;
constexpr int kLogo = 14;

QColor background() {
  return Appearance::scheme() == Scheme::Dark ? colorFromHex(0x1C1C1C) : QColor(Qt::white);
}
QColor nameColor() {
  return Appearance::scheme() == Scheme::Dark ? colorFromHex(0xE9E9E9) : colorFromHex(0x222222);
}
QColor secondary() {
  return Appearance::scheme() == Scheme::Dark ? colorFromHex(0xB7B7B7) : colorFromHex(0x555555);
}

void setTextColor(QWidget* w, const QColor& c) {
  QPalette p;
  p.setResolveMask(0);
  p.setColor(QPalette::WindowText, c);
  w->setPalette(p);
}

// The SVG at `path` drawn in one colour, `edge` px square; null when it cannot be read.
QPixmap tinted(const QString& path, int edge, qreal dpr, const QColor& color) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QSvgRenderer svg(f.readAll());
  if (!svg.isValid()) return {};
  QPixmap pm(QSize(edge, edge) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  svg.render(&p, QRectF(0, 0, edge, edge));
  // Drawn as a template: only the shape counts, in the colour of the text around it.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(QRectF(0, 0, edge, edge), color);
  return pm;
}

// The close button: a grey circle with a cross, as small as a title bar's.
class CloseButton : public QToolButton {
 public:
  explicit CloseButton(QWidget* parent) : QToolButton(parent) {
    setFixedSize(14, 14);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("Close"));
    setToolTip(QStringLiteral("Close"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = secondary();
    fill.setAlphaF(underMouse() ? 0.55 : 0.3);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    p.setPen(QPen(background(), 1.4, Qt::SolidLine, Qt::RoundCap));
    QRectF x = QRectF(rect()).adjusted(4.5, 4.5, -4.5, -4.5);
    p.drawLine(x.topLeft(), x.bottomRight());
    p.drawLine(x.topRight(), x.bottomLeft());
  }
};

}  // namespace

namespace AboutLinks {
QString help() { return QStringLiteral("https://quillmere.example/help"); }
QString support() { return QStringLiteral("https://varnel.example/support?app=quillmere"); }
QString privacy() { return QString::fromLatin1(kPrivacyUrl); }
}  // namespace AboutLinks

AboutWindow::AboutWindow(const QString& ringsResource) : ringsPath(ringsResource) {
  initImageResources();
  setObjectName(kAboutWindowId);
  setWindowTitle(QStringLiteral("About Quillmere"));
  setAccessibleName(QStringLiteral("About Quillmere"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setAutoFillBackground(false);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 28, 24, 24);
  column->setSpacing(0);
  column->setSizeConstraint(QLayout::SetFixedSize);

  iconView = new QLabel(this);
  iconView->setFixedSize(64, 64);
  iconView->setAccessibleName(QString());
  column->addWidget(iconView, 0, Qt::AlignHCenter);

  name = new PlainLabel(QStringLiteral("Quillmere"), Fonts::sized(20, QFont::DemiBold), this);
  column->addSpacing(12);
  column->addWidget(name, 0, Qt::AlignHCenter);

  version = new PlainLabel(AppVersion::versionLine(), Fonts::sized(13), this);
  column->addSpacing(2);
  column->addWidget(version, 0, Qt::AlignHCenter);

  description = new QLabel(this);
  description->setFont(Fonts::sized(14));
  description->setTextFormat(Qt::RichText);
  description->setWordWrap(true);
  description->setAlignment(Qt::AlignHCenter);
  description->setFixedWidth(kWidth);
  column->addSpacing(12);
  column->addWidget(description, 0, Qt::AlignHCenter);

  links = new QLabel(this);
  links->setFont(Fonts::sized(13));
  links->setTextFormat(Qt::RichText);
  links->setOpenExternalLinks(true);
  links->setTextInteractionFlags(Qt::TextBrowserInteraction);
  column->addSpacing(16);
  column->addWidget(links, 0, Qt::AlignHCenter);

  auto* maker = new QHBoxLayout;
  maker->setSpacing(6);
  rings = new QLabel(this);
  rings->setFixedSize(kLogo, kLogo);
  noticeText = new PlainLabel({}, Fonts::sized(12), this);
  maker->addWidget(rings, 0, Qt::AlignVCenter);
  maker->addWidget(noticeText, 0, Qt::AlignVCenter);
  column->addSpacing(16);
  column->addLayout(maker);
  column->setAlignment(maker, Qt::AlignHCenter);

  closer = new CloseButton(this);
  connect(closer, &QToolButton::clicked, this, &QWidget::close);

  connect(&Appearance::instance(), &Appearance::changed, this, &AboutWindow::applyScheme);
  noticeText->setText(notice(QDate::currentDate().year()));
  applyScheme();
}

QString AboutWindow::notice(int year) {
  return QStringLiteral("Made by Varnel \u00B7 \u00A9 %1").arg(year);
}

void AboutWindow::applyScheme() {
  iconView->setPixmap(AppIcon::pixmap(64, devicePixelRatioF()));
  setTextColor(name, nameColor());
  const QColor grey = secondary();
  for (QWidget* w : {static_cast<QWidget*>(version), static_cast<QWidget*>(description),
                     static_cast<QWidget*>(noticeText)}) {
    setTextColor(w, grey);
  }
  description->setText(
      QStringLiteral("<div style=\"line-height: 140%\">Keeps the folders you choose the same on "
                     "every computer.</div>"));
  const QString dot =
      QStringLiteral("<span style=\"color: %1\">&nbsp;\u00B7&nbsp;</span>").arg(grey.name());
  links->setText(QStringLiteral("<a href=\"%1\">Help</a>%4<a href=\"%2\">Support</a>%4"
                                "<a href=\"%3\">Privacy</a>")
                     .arg(AboutLinks::help().toHtmlEscaped(), AboutLinks::support().toHtmlEscaped(),
                          AboutLinks::privacy().toHtmlEscaped(), dot));
  rings->setPixmap(tinted(ringsPath, kLogo, devicePixelRatioF(), grey));
  update();
}

void AboutWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!e->spontaneous()) {
    activeOnce = false;
    noticeText->setText(notice(QDate::currentDate().year()));
  }
}

void AboutWindow::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() != QEvent::ActivationChange) return;
  if (isActiveWindow()) {
    activeOnce = true;
  } else if (activeOnce && isVisible()) {
    close();
  }
}

void AboutWindow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(e);
}

void AboutWindow::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  QWindow* w = windowHandle();
  // The window manager moves it where it can; elsewhere (no window manager, offscreen) we do.
  if (w && w->startSystemMove()) {
    dragOffset.reset();
  } else {
    dragOffset = e->globalPosition().toPoint() - frameGeometry().topLeft();
  }
  e->accept();
}

void AboutWindow::mouseMoveEvent(QMouseEvent* e) {
  if (dragOffset && (e->buttons() & Qt::LeftButton)) {
    move(e->globalPosition().toPoint() - *dragOffset);
    e->accept();
    return;
  }
  QWidget::mouseMoveEvent(e);
}

void AboutWindow::mouseReleaseEvent(QMouseEvent* e) {
  dragOffset.reset();
  QWidget::mouseReleaseEvent(e);
}

void AboutWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), background());
}

void AboutWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The leading corner: the left one, or the right one in a right-to-left layout.
  int x = layoutDirection() == Qt::RightToLeft ? width() - 10 - closer->width() : 10;
  closer->move(x, 10);
}

}  // namespace qmr::app
