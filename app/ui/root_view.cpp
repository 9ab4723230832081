/*
 * Follows the model's signals to pick one of three screens in a stack, to title the window and to
 * put the pending alert into a box. The start-error and main views live as long as this widget,
 * while the sign-in page is built and dropped on the way. An alert goes from presentAlert(), which
 * opens the box, to answered(), which clears it in the model; box and boxAlert tie the two
 * together, and both methods cope with the model having moved on in between.
 */
#include "app/ui/root_view.h"

#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/model/app_model.h"
#include "app/ui/main_view.h"
#include "app/ui/sign_in/welcome_view.h"
#include "app/ui/start_error_view.h"
#include "app/ui/widgets/alert_box.h"
#include "app/ui/window_opener.h"

namespace qmr::app {

RootView::RootView(AppModel& m, WindowOpener& o, std::function<void(const QString&)> openWin,
                   QWidget* parent, const CaptureMode& c)
    : QWidget(parent), model(m), capture(c), opener(o), openWindow(std::move(openWin)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  stack = new QStackedWidget(this);
  layout->addWidget(stack);
  startError = new StartErrorView(stack);
  mainView = new MainView(model, stack, capture);
  stack->addWidget(startError);
  stack->addWidget(mainView);

  connect(&model, &AppModel::startErrorChanged, this, &RootView::chooseScreen);
  connect(&model, &AppModel::snapshotChanged, this, &RootView::chooseScreen);
  connect(&model, &AppModel::pageChanged, this, &RootView::updateTitle);
  connect(&model, &AppModel::alertChanged, this, &RootView::presentAlert);
  // No signal has come yet, so the first screen is chosen here; current starts as Welcome with no
  // page, which makes chooseScreen() build one.
  chooseScreen();
}

void RootView::chooseScreen() {
  if (model.startError()) {
    current = Screen::StartError;
    startError->setMessage(*model.startError());
    stack->setCurrentWidget(startError);
  } else if (model.snap().signedIn) {
    current = Screen::Main;
    stack->setCurrentWidget(mainView);
  } else {
    // A further snapshot while signed out keeps the page already there, with whatever state it
    // holds.
    if (current != Screen::Welcome || welcome == nullptr) newWelcome();
    current = Screen::Welcome;
    stack->setCurrentWidget(welcome);
  }
  if (current != Screen::Welcome) dropWelcome();
  updateTitle();
}

void RootView::newWelcome() {
  dropWelcome();
  welcome = new WelcomeView(model, AppleAuthorizer::system(), stack, capture);
  stack->addWidget(welcome);
}

void RootView::dropWelcome() {
  if (welcome == nullptr) return;
  // Later: this may run inside one of the page's own handlers (a sign-in it just finished).
  stack->removeWidget(welcome);
  welcome->hide();
  welcome->deleteLater();
  welcome = nullptr;
}

void RootView::updateTitle() {
  if (window() == this) return;  // not in a window yet
  window()->setWindowTitle(current == Screen::Main ? pageTitle(model.page())
                                                   : QStringLiteral("Quillmere"));
}

void RootView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (e->spontaneous()) return;  // the window manager restored it: it never went away
  opener.open = openWindow;
  opener.setPolicy(ActivationPolicy::Regular);
  mainView->keepPage();
  // The sign-in screen starts afresh each time the window opens on it.
  if (current == Screen::Welcome) {
    newWelcome();
    stack->setCurrentWidget(welcome);
  }
  updateTitle();
  // Picks up an alert that presentAlert() passed over while isVisible() was false.
  presentAlert();
}

void RootView::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  if (e->spontaneous()) return;  // minimised
  mainView->dropPage();
  // The capture tools close and reopen windows: that must neither ask nor quit.
  if (!capture.capturing()) emit closed();
}

void RootView::dismissBox() {
  if (box == nullptr) return;
  QMessageBox* old = box;
  // close() emits finished(); with box already null and the connection cut, answered() cannot take
  // this for the user's answer.
  box = nullptr;
  old->disconnect(this);
  old->close();
  old->deleteLater();
}

void RootView::presentAlert() {
  const std::optional<AlertInfo>& alert = model.alert();
  // A box with the same id stays open, so a repeated alertChanged does not make it flicker or lose
  // focus.
  if (box != nullptr && (!alert || alert->id != boxAlert)) dismissBox();
  if (!alert || box != nullptr || !isVisible()) return;

  box = new AlertBox(alert->title, alert->message, this);
  boxAlert = alert->id;
  QPushButton* confirm = nullptr;
  if (alert->confirm) {
    confirm = box->addButton(*alert->confirm, alert->destructive ? QMessageBox::DestructiveRole
                                                                 : QMessageBox::AcceptRole);
    if (alert->destructive) AlertBox::markDestructive(confirm);
    QPushButton* cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    box->setEscapeButton(cancel);
    // Enter confirms a plain question but cancels a destructive one.
    box->setDefaultButton(alert->destructive ? cancel : confirm);
  } else {
    QPushButton* ok = box->addButton(tr("OK"), QMessageBox::AcceptRole);
    box->setEscapeButton(ok);
    box->setDefaultButton(ok);
  }
  QMessageBox* shown = box;
  // The lambda keeps its own pointer, since box may be null or another box when finished() comes.
  // For a notice confirm is null, so its OK counts as not confirmed.
  connect(box, &QMessageBox::finished, this, [this, shown, confirm] {
    answered(shown, confirm != nullptr && shown->clickedButton() == confirm);
  });
  box->open();
}

void RootView::answered(QMessageBox* answeredBox, bool confirmed) {
  if (answeredBox != box) return;
  box = nullptr;
  answeredBox->deleteLater();
  // The model may hold another alert by now (raised while this one was answered): that one
  // stays for its own box.
  if (!model.alert() || model.alert()->id != boxAlert) {
    presentAlert();
    return;
  }
  // Copied out before clearAlert() drops the alert that holds it, and run last: box is null by
  // then, so an alert raised by the action gets its own box.
  std::function<void()> action;
  if (confirmed) action = model.alert()->action;
  model.clearAlert();
  if (action) action();
}

}  // namespace qmr::app
