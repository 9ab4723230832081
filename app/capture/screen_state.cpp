/*
 * Asks the session's screensaver for its state over D-Bus, turns the GUI's screens into plain
 * descriptions from which one can be chosen, and makes inactive windows draw like active ones. The
 * screensaver requests share one blocking helper and check the bus connection first. The cookie
 * that keepAwake returns has to go back through release to end the inhibition.
 */
#include "app/capture/screen_state.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QPalette>
#include <QScreen>

#include "app/ui/widgets/appearance.h"

namespace qmr::app {
namespace {

// Bounds how long the GUI thread can stand still, since a request blocks until its reply or this
// limit.
constexpr int kBusTimeoutMs = 1000;
const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");

QDBusMessage call(const QString& method, const QVariantList& args) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kService, method);
  m.setArguments(args);
  return QDBusConnection::sessionBus().call(m, QDBus::Block, kBusTimeoutMs);
}

void activeAsInactive() {
  QPalette p = QApplication::palette();
  bool differs = false;
  for (int r = 0; r < QPalette::NColorRoles; r++) {
    auto role = QPalette::ColorRole(r);
    if (p.brush(QPalette::Inactive, role) != p.brush(QPalette::Active, role)) {
      p.setBrush(QPalette::Inactive, role, p.brush(QPalette::Active, role));
      differs = true;
    }
  }
  // A palette whose two groups already agree is left alone, sparing the widgets a palette change.
  if (differs) QApplication::setPalette(p);
}

}  // namespace

namespace ScreenState {

bool locked() {
  if (!QDBusConnection::sessionBus().isConnected()) return false;
  QDBusReply<bool> reply = call(QStringLiteral("GetActive"), {});
  // A timeout or an error reply is invalid and so reads as unlocked.
  return reply.isValid() && reply.value();
}

std::optional<std::uint32_t> keepAwake() {
  if (!QDBusConnection::sessionBus().isConnected()) return std::nullopt;
  QDBusReply<uint> reply =
      call(QStringLiteral("Inhibit"), {QStringLiteral("Quillmere"), kAwakeReason});
  if (!reply.isValid()) return std::nullopt;
  return reply.value();
}

void release(std::uint32_t cookie) {
  if (!QDBusConnection::sessionBus().isConnected()) return;
  call(QStringLiteral("UnInhibit"), {uint(cookie)});
}

ScreenInfo describe(QScreen* s) {
  return {s->name(), QRectF(s->geometry()), QRectF(s->availableGeometry()), s->devicePixelRatio()};
}

std::vector<ScreenInfo> screens() {
  std::vector<ScreenInfo> out;
  for (QScreen* s : QGuiApplication::screens()) out.push_back(describe(s));
  return out;
}

QScreen* screen(const std::optional<QString>& name, QSizeF fitting) {
  auto i = chooseScreen(screens(), name, fitting);
  if (!i) return nullptr;
  // The index counts in the list screens() built, so both listings must have the same order.
  return QGuiApplication::screens().at(qsizetype(*i));
}

}  // namespace ScreenState

namespace ActiveLook {

void force() {
  // A second call returns early, so the slot is connected once.
  static bool forced = false;
  if (forced) return;
  forced = true;
  activeAsInactive();
  // Appearance::apply sets a new palette for each scheme; the look follows it.
  QObject::connect(&Appearance::instance(), &Appearance::changed, qApp, &activeAsInactive);
}

}  // namespace ActiveLook

}  // namespace qmr::app
