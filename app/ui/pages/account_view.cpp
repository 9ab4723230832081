/*
 * Builds the Account page from form sections and keeps it in step with the model. Account,
 * connection and computer name come in through snapshotChanged(); renaming, signing out and
 * deleting go out through model.run(), the last two after a confirmation. `shownDevice` is the
 * name last taken from a snapshot, while `saved` is the name Save compares the field with; keeping
 * them apart protects what the user is typing. The two switches work with LoginItems and
 * MenuBarStay instead of the model. updateButtons() works out the state of Save and Delete after
 * each change they depend on.
 */
#include "app/ui/pages/account_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/model/app_model.h"
#include "app/model/app_version.h"
#include "app/model/platform_words.h"
#include "app/model/trim_blanks.h"
#include "app/ui/main_window.h"
#include "app/ui/menu_bar_stay.h"
#include "app/ui/pages/account_rules.h"
#include "app/ui/pages/connection_section.h"
#include "app/ui/pages/login_items.h"
#include "app/ui/pages/page_intro.h"
#include "app/ui/recording_targets.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/avatar.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/form_section.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/toggle_switch.h"

namespace qmr::app {
namespace {

// Takes the place of the login row's usual grey line while the login item needs approval.
const QString kApprovalHint =
    QStringLiteral("Allow Quillmere in System Settings \u203A General \u203A Login Items.");
const QString kSyncsWhileRunning = QStringLiteral("Folders only sync while Quillmere is running.");

// A setting row: a title over a grey description, at least 16 px of space, then the controls.
// The row is the returned widget; `description` is set to its grey line.
QWidget* settingRow(const QString& title, const QString& text, PlainLabel** description,
                    std::initializer_list<QWidget*> controls) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 8, 0, 8);
  line->setSpacing(12);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->addWidget(new PlainLabel(title, Fonts::body(), row));
  auto* grey = new PageIntro(text, row);
  column->addWidget(grey);
  // Only a caller that changes the grey line later asks for it; the others pass null.
  if (description) *description = grey;
  line->addLayout(column, 1);
  // The layout's own spacing of 12 plus these 4 make the 16.
  line->addSpacing(16 - line->spacing());
  // The controls arrive without a parent; adding them to the row's layout makes the row their
  // owner.
  for (QWidget* c : controls) line->addWidget(c, 0, Qt::AlignVCenter);
  return row;
}

}  // namespace

AccountView::AccountView(AppModel& m, QWidget* parent, const CaptureMode& capture)
    : FormPage(parent), model(m), capturing(capture.capturing()) {
  setObjectName(QStringLiteral("account"));

  // Who is signed in.
  auto* accountRow = new QWidget;
  {
    auto* line = new QHBoxLayout(accountRow);
    line->setContentsMargins(0, 4 + 6, 0, 4 + 6);
    line->setSpacing(12);
    avatarView = new Avatar(accountRow);
    line->addWidget(avatarView, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    display = new PlainLabel({}, Fonts::headline(), accountRow);
    provider = new PlainLabel({}, Fonts::callout(), accountRow);
    provider->setInk(Ink::Secondary);
    column->addWidget(display);
    column->addWidget(provider);
    line->addLayout(column, 1);
    line->addSpacing(16 - line->spacing());
    signOutBtn = new QPushButton(QStringLiteral("Sign Out\u2026"), accountRow);
    line->addWidget(signOutBtn, 0, Qt::AlignVCenter);
  }
  addSection()->addRow(QStringLiteral("account"), accountRow);

  // This computer.
  FormSection* thisComputer = addSection(Words::kThisComputer);
  field = new QLineEdit;
  field->setAccessibleName(QStringLiteral("Name"));
  field->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  field->setFixedWidth(200);
  recordingTarget(field, QStringLiteral("Name"));
  save = new QPushButton(QStringLiteral("Save"));
  recordingTarget(save, QStringLiteral("Save"));
  thisComputer->addRow(
      QStringLiteral("name"),
      settingRow(QStringLiteral("Name"), QStringLiteral("How your other computers show this one."),
                 nullptr, {field, save}));
  login = new ToggleSwitch;
  login->setAccessibleName(QStringLiteral("Open at login"));
  thisComputer->addRow(
      QStringLiteral("login"),
      settingRow(QStringLiteral("Open at login"), kSyncsWhileRunning, &loginNote, {login}));
  keep = new ToggleSwitch;
  keep->setAccessibleName(Words::kKeepInTraySetting);
  // The choice is optional: one never made shows as off, just like a stored false.
  keep->setChecked(MenuBarStay::choice() == true);
  thisComputer->addRow(
      QStringLiteral("keep"),
      settingRow(Words::kKeepInTraySetting, Words::kKeepInTrayDetail, nullptr, {keep}));

  // How this computer is reached.
  conn = new ConnectionSection;
  addSection(QStringLiteral("Connection"))->addRow(QStringLiteral("connection"), conn);

  // The account itself.
  spinner = new Spinner;
  spinner->hide();
  deleteBtn = new QPushButton(QStringLiteral("Delete Account\u2026"));
  recordingTarget(deleteBtn, QStringLiteral("Delete Account\u2026"));
  addSection(QStringLiteral("Your Account"))
      ->addRow(QStringLiteral("delete"),
               settingRow(QStringLiteral("Delete account"),
                          QStringLiteral("Erases everything the Quillmere service keeps for this "
                                         "account. Files on your computers stay where they are."),
                          nullptr, {spinner, deleteBtn}));

  // The footer: the version and the privacy policy.
  auto* footer = new QWidget;
  {
    auto* line = new QHBoxLayout(footer);
    line->setContentsMargins(4, 0, 4, 0);
    line->setSpacing(6);
    version = new PlainLabel(QStringLiteral("Quillmere ") + AppVersion::version(), Fonts::callout(),
                             footer);
    version->setInk(Ink::Secondary);
    auto* dot = new PlainLabel(QStringLiteral("\u00B7"), Fonts::callout(), footer);
    dot->setInk(Ink::Secondary);
    privacy = new QLabel(footer);
    privacy->setFont(Fonts::callout());
    privacy->setTextFormat(Qt::RichText);
    privacy->setText(
        QStringLiteral("<a href=\"%1\">Privacy Policy</a>").arg(QString::fromLatin1(kPrivacyUrl)));
    privacy->setOpenExternalLinks(true);
    privacy->setTextInteractionFlags(Qt::TextBrowserInteraction);
    line->addWidget(version);
    line->addWidget(dot);
    line->addWidget(privacy);
    line->addStretch(1);
  }
  addSection()->setFooterWidget(footer);

  // textChanged also fires when the code sets the text, so Save is re-evaluated then too.
  connect(field, &QLineEdit::textChanged, this, &AccountView::updateButtons);
  connect(field, &QLineEdit::returnPressed, this, &AccountView::saveName);
  connect(save, &QPushButton::clicked, this, &AccountView::saveName);
  connect(signOutBtn, &QPushButton::clicked, this, &AccountView::signOut);
  connect(deleteBtn, &QPushButton::clicked, this, &AccountView::deleteAccount);
  connect(login, &ToggleSwitch::clicked, this, &AccountView::loginFlipped);
  connect(keep, &ToggleSwitch::clicked, this, [](bool on) { MenuBarStay::setChoice(on); });
  connect(&model, &AppModel::snapshotChanged, this, &AccountView::snapshotChanged);

  readLoginItem();
  // Set before the first snapshotChanged(), which then sees no new name and leaves the field
  // alone; showEvent() fills it.
  shownDevice = model.snap().deviceName;
  snapshotChanged();
}

bool AccountView::canSave() const { return AccountRules::canSave(field->text(), saved); }

void AccountView::saveName() {
  // Return in the field arrives here even while Save is disabled, so the rule is checked again.
  if (!canSave()) return;
  const QString name = trimBlanks(field->text());
  // The answer can come after the page is gone; the guarded pointer is then null and the callback
  // does nothing.
  QPointer<AccountView> self(this);
  model.run(QStringLiteral("rename_device"), {{QStringLiteral("name"), name}}, [self, name] {
    if (!self) return;
    // Taken over without waiting for a snapshot. Save goes off if the field still holds the sent
    // name; if "Desk" was sent and the field now says "Desk 2", it stays on.
    self->saved = name;
    self->updateButtons();
  });
}

void AccountView::signOut() {
  // The question may be answered after this page is gone, so the action captures the model and not
  // the page. The model has to outlive the question.
  AppModel* m = &model;
  model.confirm(Words::kSignOutTitle, Words::kSignOutMessage, QStringLiteral("Sign Out"), true,
                [m] { m->run(QStringLiteral("sign_out"), {}); });
}

void AccountView::deleteAccount() {
  AppModel* m = &model;
  QPointer<AccountView> self(this);
  model.confirm(
      QStringLiteral("Delete your Quillmere account?"),
      QStringLiteral("The Quillmere service erases this account and its list of computers. "
                     "Every computer on the account stops syncing and is signed out. Files in "
                     "your synced folders stay on each computer. This cannot be undone."),
      QStringLiteral("Delete Account"), true, [m, self] {
        // Reached only once the user has confirmed, so cancelling leaves the button as it was. If
        // the page is gone, the command is still sent and only the display is skipped.
        if (self) {
          self->deletingNow = true;
          self->updateButtons();
        }
        m->run(
            QStringLiteral("delete_account"), {},
            [self] {
              if (!self) return;
              // Until this callback runs, the spinner shows and the button stays disabled, which
              // prevents a second request from this page.
              self->deletingNow = false;
              self->updateButtons();
            },
            QStringLiteral("Account not deleted"));
      });
}

void AccountView::showEvent(QShowEvent* e) {
  FormPage::showEvent(e);
  // A window coming back from the desktop (un-minimised) is not the page being shown anew.
  if (e->spontaneous()) return;
  shownDevice = model.snap().deviceName;
  // Showing the page anew drops an unsaved edit. `saved` is set before the field, so that the
  // textChanged this causes already compares with the new name.
  saved = shownDevice;
  field->setText(shownDevice);
  // The login item can be changed outside the app, so it is read again here.
  readLoginItem();
  updateButtons();
}

void AccountView::snapshotChanged() {
  const Snapshot& s = model.snap();
  QString name;
  // Either the account or its display text may be absent; the name then stays empty, and the label
  // falls back to "Signed in".
  if (s.account && s.account->display) name = *s.account->display;
  avatarView->setName(name);
  display->setText(name.isEmpty() ? QStringLiteral("Signed in") : name);
  std::optional<QString> id;
  if (s.account) id = s.account->provider;
  provider->setText(QStringLiteral("Signed in with ") + AccountRules::providerName(id, capturing));
  conn->set(s);

  // Compared with `shownDevice`, not `saved`: after a rename `saved` is already the new name, and
  // a snapshot still carrying the old one must not put it back in the field.
  if (s.deviceName != shownDevice) {
    shownDevice = s.deviceName;
    // Has to run before `saved` changes, as it tells an untouched field from an edited one. With
    // "Desk" saved and "Studio" arriving, a field holding "Desk" becomes "Studio", while "Desk 2"
    // stays and is compared with "Studio" from then on.
    if (field->text() == saved) field->setText(s.deviceName);
    saved = s.deviceName;
  }
  // Needed even though setText() has already triggered it: at that moment `saved` still held the
  // previous name.
  updateButtons();
}

void AccountView::loginFlipped(bool on) {
  LoginItems& items = LoginItems::current();
  auto done = items.set(on);
  if (!done) {
    model.show(on ? QStringLiteral("Quillmere won't open at login") : kDidntWork, done.error());
  }
  // Read back whether or not the change worked, so the switch shows the actual state and not the
  // one asked for; after a failure it can flip back.
  readLoginItem();
  // Relies on the value readLoginItem() has just refreshed, so the order matters.
  if (needsApproval) items.openSettings();
}

void AccountView::readLoginItem() {
  LoginItems& items = LoginItems::current();
  login->setChecked(items.isEnabled());
  needsApproval = items.needsApproval();
  loginNote->setText(needsApproval ? kApprovalHint : kSyncsWhileRunning);
}

// Derives everything from the field, `saved` and `deletingNow`, so calling it once too often does
// no harm; call it after changing any of them.
void AccountView::updateButtons() {
  save->setEnabled(canSave());
  spinner->setVisible(deletingNow);
  deleteBtn->setEnabled(!deletingNow);
}

}  // namespace qmr::app
