/*
 * Decides whether closing the main window leaves the app in the tray or quits it, from a yes/no
 * value kept in an INI file. windowClosed applies a stored value at once, or opens a non-blocking
 * question whose finished handler stores the answer and then applies it. choice and setChoice open
 * the file anew on each call through settings, which a test can point elsewhere.
 */
#include "app/ui/menu_bar_stay.h"

#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include "app/model/platform_words.h"
#include "app/ui/widgets/alert_box.h"
#include "app/ui/window_opener.h"

namespace qmr::app {
namespace {

std::optional<QString>& testFile() {
  static std::optional<QString> path;
  return path;
}

}  // namespace

std::optional<bool> MenuBarStay::choiceIn(const QSettings& s) {
  QVariant v = s.value(kKey);
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  // The match is exact and case-sensitive: "false" gives false, while "False" or "0" falls through
  // to no choice.
  if (v.typeId() == QMetaType::QString) {
    QString text = v.toString();
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
  }
  return std::nullopt;
}

void MenuBarStay::store(QSettings& s, std::optional<bool> value) {
  if (value) {
    s.setValue(kKey, *value);
  } else {
    s.remove(kKey);
  }
  // Writes the change out before returning, so the answer goes to the file before apply can quit.
  s.sync();
}

std::unique_ptr<QSettings> MenuBarStay::settings() {
  if (testFile()) return std::make_unique<QSettings>(*testFile(), QSettings::IniFormat);
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QStringLiteral("Quillmere"), QStringLiteral("Quillmere"));
}

std::optional<bool> MenuBarStay::choice() { return choiceIn(*settings()); }

void MenuBarStay::setChoice(std::optional<bool> value) { store(*settings(), value); }

void MenuBarStay::useFileForTest(std::optional<QString> path) { testFile() = std::move(path); }

MenuBarStay::MenuBarStay(WindowOpener& o, std::function<void()> q, QObject* parent)
    : QObject(parent), opener(o), quit(std::move(q)) {}

QMessageBox* MenuBarStay::question() const { return box.data(); }

void MenuBarStay::windowClosed() {
  // The QPointer turns null by itself when the box is deleted, so no separate flag has to be
  // reset.
  if (box) return;  // already asking
  if (std::optional<bool> chosen = choice()) {
    apply(*chosen);
    return;
  }
  box = new AlertBox;
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Question);
  box->setWindowTitle(QStringLiteral("Quillmere"));
  box->setText(Words::kKeepInTrayQuestion);
  box->setInformativeText(Words::kKeepInTrayExplanation);
  keep = box->addButton(Words::kKeepInTray, QMessageBox::AcceptRole);
  quitNow = box->addButton(QStringLiteral("Quit Quillmere"), QMessageBox::RejectRole);
  box->setDefaultButton(keep);
  QMessageBox* shown = box;
  connect(box, &QMessageBox::finished, this, [this, shown] {
    // Compared before keep is cleared below; any result other than a click on keep, null included,
    // means quit.
    bool stay = shown->clickedButton() == keep;
    keep = quitNow = nullptr;
    setChoice(stay);
    apply(stay);
  });
  box->open();
  box->raise();
  box->activateWindow();
}

void MenuBarStay::apply(bool stay) {
  if (stay) {
    opener.setPolicy(ActivationPolicy::Accessory);
  } else if (quit) {
    quit();
  }
}

}  // namespace qmr::app
