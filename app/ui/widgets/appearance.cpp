/*
 * Turns a light or dark scheme into the look of the whole application and remembers which scheme
 * is in force. The answer of detect() is meant for apply(), which installs the style, palette and
 * font and then announces the change. Two variables in this file hold the state, so the static
 * functions work without an object, and the single instance serves as the sender of changed().
 * Palette colours and inks come from separate fixed tables, one of each per scheme.
 */
#include "app/ui/widgets/appearance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStyleFactory>
#include <array>

#include "app/ui/widgets/fonts.h"

namespace qmr::app {
namespace {

// Both tables below fill this by position, so adding or moving a field means editing kLight and
// kDark in the same order.
struct Colours {
  QRgb window, base, alternateBase, text, dimText, button, highlight, highlightedText, link,
      tooltipBase, mid, shadow;
};

// Neutral greys with one accent; the disabled group is the text colour at a lower contrast.
constexpr Colours kLight = {0xf5f5f7, 0xffffff, 0xf0f0f2, 0x1d1d1f, 0x8e8e93, 0xececef,
                            0x0a64d6, 0xffffff, 0x0a64d6, 0xffffe6, 0xc7c7cc, 0x8e8e93};
constexpr Colours kDark = {0x1e1e1f, 0x2a2a2c, 0x323234, 0xf2f2f7, 0x8e8e93, 0x3a3a3c,
                           0x2f7fe8, 0xffffff, 0x5aa0ff, 0x3a3a3c, 0x48484a, 0x000000};

// Indexed by Ink. Secondary and tertiary text are the label colour at 60 % and 30 % over the
// window colour, computed once so text stays opaque (cheaper, and exact in pictures).
constexpr std::array<QRgb, 10> kLightInks = {0x1d1d1f, 0x86868b, 0xc3c3c7, 0x0a64d6, 0x28cd41,
                                             0xff9500, 0xff3b30, 0xffffff, 0xdcdce0, 0xe5e5ea};
constexpr std::array<QRgb, 10> kDarkInks = {0xf2f2f7, 0x98989f, 0x5c5c61, 0x2f7fe8, 0x32d74b,
                                            0xff9f0a, 0xff453a, 0x2a2a2c, 0x3a3a3c, 0x3a3a3c};

// Read by color(Ink) at each call. Its starting value is no proof that a scheme was installed;
// `applied` tells that.
Scheme current = Scheme::Light;
bool applied = false;

// The portal answers a variant holding a variant holding a uint (older portals one level less).
QVariant unwrap(QVariant v) {
  // Each pass removes one layer and the loop stops at the first value that is not a QDBusVariant.
  // For variant(variant(uint 1)) two passes leave uint 1. The bound of 3 ends the loop on deeper
  // nesting, where the still wrapped value then fails toUInt().
  for (int i = 0; i < 3 && v.userType() == qMetaTypeId<QDBusVariant>(); i++) {
    v = qvariant_cast<QDBusVariant>(v).variant();
  }
  return v;
}

}  // namespace

Appearance& Appearance::instance() {
  static Appearance* one = new Appearance;  // lives for the process; never a child of anything
  return *one;
}

Scheme Appearance::detect() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return Scheme::Light;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"),
      QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  // Blocks the calling thread for up to 1000 ms. A timeout comes back as an error message, so the
  // next check turns it into Light.
  QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return Scheme::Light;
  }
  bool ok = false;
  uint value = unwrap(reply.arguments().front()).toUInt(&ok);
  // Values other than 1, and answers that are not a number, count as Light.
  return ok && value == 1 ? Scheme::Dark : Scheme::Light;
}

void Appearance::apply(Scheme s) {
  // Worked out before `applied` and `current` are overwritten. A first apply(Scheme::Light) counts
  // as a change although `current` already says Light.
  bool changed = !applied || s != current;
  if (!applied) QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  applied = true;
  // Set before the palette, so that repaints caused by setPalette() already read the new scheme
  // through color().
  current = s;
  QApplication::setPalette(palette(s));
  QApplication::setFont(Fonts::body());
  if (changed) emit instance().changed();
}

Scheme Appearance::scheme() { return current; }

QPalette Appearance::palette(Scheme s) {
  const Colours& c = s == Scheme::Dark ? kDark : kLight;
  QPalette p;
  // QColor(QRgb) ignores the top byte and gives an opaque colour, so the tables need no alpha
  // bits. Without a group, setColor() fills the active, inactive and disabled groups alike.
  auto set = [&p](QPalette::ColorRole role, QRgb rgb) { p.setColor(role, QColor(rgb)); };
  set(QPalette::Window, c.window);
  set(QPalette::WindowText, c.text);
  set(QPalette::Base, c.base);
  set(QPalette::AlternateBase, c.alternateBase);
  set(QPalette::Text, c.text);
  set(QPalette::PlaceholderText, c.dimText);
  set(QPalette::Button, c.button);
  set(QPalette::ButtonText, c.text);
  set(QPalette::BrightText, 0xff3b30);
  set(QPalette::Highlight, c.highlight);
  set(QPalette::HighlightedText, c.highlightedText);
  set(QPalette::Link, c.link);
  set(QPalette::LinkVisited, c.link);
  set(QPalette::ToolTipBase, c.tooltipBase);
  set(QPalette::ToolTipText, c.text);
  set(QPalette::Mid, c.mid);
  set(QPalette::Shadow, c.shadow);
  // Must follow the calls above, which would otherwise overwrite the disabled colours again.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, QColor(c.dimText));
  }
  return p;
}

QColor Appearance::color(Ink ink) { return color(ink, current); }

QColor Appearance::color(Ink ink, Scheme s) {
  const auto& inks = s == Scheme::Dark ? kDarkInks : kLightInks;
  // The enumerator's value is the index, with no range check: Ink::Accent is 3 and gives 0x0a64d6
  // in light. A new Ink needs an entry at the same place in both arrays.
  return QColor(inks[size_t(ink)]);
}

Ink Appearance::ink(Tone t) {
  switch (t) {
    case Tone::Good:
      return Ink::Green;
    case Tone::Busy:
      return Ink::Accent;
    case Tone::Waiting:
      return Ink::Orange;
    case Tone::Off:
      return Ink::Tertiary;
    case Tone::Problem:
      return Ink::Red;
  }
  // Reached only by a value outside the cases above, which is drawn like Off.
  return Ink::Tertiary;
}

}  // namespace qmr::app
