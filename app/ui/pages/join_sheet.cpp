/*
 * Asks where an offered folder should be kept on this computer and starts the join. The path comes
 * from the field or from the chooser, which picks a parent folder and adds the offer's label.
 * sync() goes straight to syncTo() when access already covers the path, and through the chooser
 * first when it does not. syncTo() applies the access rule, then the core's check, and only then
 * runs "join_folder" and closes the sheet. A refusal at either step stays in the sheet as a red
 * line, so the user can choose again.
 */
#include "app/ui/pages/join_sheet.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/model/app_model.h"
#include "app/ui/folder_chooser.h"
#include "app/ui/pages/page_rules.h"
#include "app/ui/recording_targets.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/plain_text.h"
#include "app/ui/widgets/symbol_view.h"

namespace qmr::app {
namespace {

constexpr int kTextWidth = 420;  // the sheet's 460 less its margins
constexpr int kTitleLines = 3;
constexpr int kDescriptionLines = 6;

}  // namespace

// The offer is taken by value and kept, so later snapshots do not change what the sheet shows or
// joins. The model and the access state are references and have to outlive the sheet.
JoinSheet::JoinSheet(AppModel& m, AvailableFolder offer, QWidget* parent, FolderAccess::Sandbox& a)
    : QDialog(parent), model(m), access(a), folder(std::move(offer)) {
  setObjectName(QStringLiteral("joinSheet"));
  setWindowModality(Qt::WindowModal);
  const QString heading = QStringLiteral("Sync “") + folder.label + QStringLiteral("” Here");
  setWindowTitle(fontMetrics().elidedText(heading, Qt::ElideRight, kTextWidth));
  setFixedWidth(460);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);
  // Keeps the sheet at its layout's size, so it grows and shrinks as the problem line appears and
  // goes.
  column->setSizeConstraint(QLayout::SetFixedSize);

  // The label and the computer's name come from another device: any length, wrapped and cut
  // to a few lines.
  title = new PlainLabel(PlainText::atMost(heading, Fonts::headline(), kTextWidth, kTitleLines),
                         Fonts::headline(), this);
  title->setObjectName(QStringLiteral("joinTitle"));
  title->setWordWrap(true);
  title->setFixedWidth(kTextWidth);
  column->addWidget(title);

  description = new PlainLabel(
      PlainText::atMost(QStringLiteral("“") + folder.label + QStringLiteral("” from ") +
                            folder.from +
                            QStringLiteral(" will be kept the same here and on your other "
                                           "computers that have it."),
                        font(), kTextWidth, kDescriptionLines),
      this);
  description->setObjectName(QStringLiteral("joinDescription"));
  description->setWordWrap(true);
  description->setFixedWidth(kTextWidth);
  column->addWidget(description);

  auto* place = new QVBoxLayout;
  place->setSpacing(6);
  auto* caption = new PlainLabel(QStringLiteral("Keep it in"), Fonts::callout(), this);
  caption->setInk(Ink::Secondary);
  place->addWidget(caption);
  auto* fieldRow = new QHBoxLayout;
  field = new QLineEdit(this);
  field->setObjectName(QStringLiteral("joinPath"));
  fieldRow->addWidget(field, 1);
  choose = new QPushButton(QStringLiteral("Choose…"), this);
  // Buttons in a QDialog are auto-default unless told otherwise; with focus here, Return would
  // open the chooser instead of pressing "Sync Here".
  choose->setAutoDefault(false);
  fieldRow->addWidget(choose);
  place->addLayout(fieldRow);

  problemRow = new QWidget(this);
  auto* problemLine = new QHBoxLayout(problemRow);
  problemLine->setContentsMargins(0, 0, 0, 0);
  problemLine->setSpacing(6);
  auto* mark =
      new SymbolView(QStringLiteral("exclamationmark.circle.fill"), 12, Ink::Red, problemRow);
  problemLine->addWidget(mark, 0, Qt::AlignTop);
  problemView = new PlainLabel(QString(), Fonts::callout(), problemRow);
  problemView->setObjectName(QStringLiteral("joinProblem"));
  problemView->setInk(Ink::Red);
  problemView->setWordWrap(true);
  problemLine->addWidget(problemView, 1);
  problemRow->setFixedWidth(420);
  problemRow->hide();
  place->addWidget(problemRow);
  column->addLayout(place);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 4, 0, 0);
  buttons->addStretch(1);
  cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setAutoDefault(false);
  buttons->addWidget(cancel);
  syncHere = new QPushButton(QStringLiteral("Sync Here"), this);
  syncHere->setDefault(true);
  buttons->addWidget(syncHere);
  column->addLayout(buttons);
  recordingTarget(syncHere, QStringLiteral("Sync Here"));

  connect(field, &QLineEdit::textChanged, this, &JoinSheet::updateButtons);
  connect(choose, &QPushButton::clicked, this, [this] {
    // Only fills the field; the user still has to press "Sync Here".
    pickParent(QStringLiteral("Choose"), [this](std::optional<QString> p) {
      if (p) field->setText(*p);
    });
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);  // Escape too (QDialog)
  connect(syncHere, &QPushButton::clicked, this, &JoinSheet::sync);
  // The field is still empty and no textChanged has come yet, so the button's first state is set
  // by hand.
  updateButtons();
}

QString JoinSheet::path() const { return field->text(); }

void JoinSheet::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A spontaneous show comes from the window system, as when a minimised window is restored.
  // Filling the field then would overwrite a path the user has typed.
  if (e->spontaneous()) return;
  field->setText(FolderAccess::realPath(folder.suggestedPath, access));
}

void JoinSheet::updateButtons() {
  // Return on a disabled default button does nothing.
  syncHere->setEnabled(PageRules::canSync(field->text()));
}

void JoinSheet::setProblem(const QString& text) {
  problemText = text;
  problemView->setText(text);
  // An empty text hides the whole line, mark included, so clearing a problem is
  // setProblem(QString()).
  problemRow->setVisible(!text.isEmpty());
}

void JoinSheet::sync() {
  if (!PageRules::canSync(field->text())) return;
  QString target = PageRules::trimSpacesTabs(field->text());
  // Without access to the path, the user has to pick a parent in the chooser, which grants it. The
  // path joined is then the one picked, not the one typed.
  if (FolderAccess::covers(target, access)) {
    syncTo(target);
    return;
  }
  pickParent(QStringLiteral("Sync Here"), [this](std::optional<QString> p) {
    if (!p) return;
    field->setText(*p);
    syncTo(*p);
  });
}

// The order matters: the access rule needs no core call, and nothing is joined until both checks
// have passed.
void JoinSheet::syncTo(const QString& target) {
  if (auto refused = FolderAccess::problem(target, access)) {
    setProblem(*refused);
    return;
  }
  auto check = model.core().call<FolderCheck>(QStringLiteral("check_folder"),
                                              {{QStringLiteral("path"), target}});
  // Only a problem the core reports stops the join. When the call itself fails, `check` is empty
  // and the join goes ahead.
  if (check && !check->problem.isEmpty()) {
    setProblem(check->problem);
    return;
  }
  model.run(QStringLiteral("join_folder"),
            {{QStringLiteral("id"), folder.id}, {QStringLiteral("path"), target}});
  // Closes the sheet without looking at the join's result.
  accept();
}

// Calls `done` with the chosen parent plus the label, or with nullopt when the chooser is
// cancelled. If the sheet has gone by then, `done` is not called at all.
void JoinSheet::pickParent(const QString& prompt,
                           std::function<void(std::optional<QString>)> done) {
  FolderRequest request;
  request.prompt = prompt;
  request.message = QStringLiteral("Choose where to keep “") + folder.label + QStringLiteral("”.");
  request.startDir = PageRules::chooserStart(field->text(), access.home,
                                             [](const QString& p) { return QFileInfo::exists(p); });
  request.canCreate = true;
  // The answer may come after the sheet is destroyed. The callbacks passed as `done` hold a plain
  // `this`, so the test of `self` must stay ahead of every call to them.
  QPointer<JoinSheet> self(this);
  OpenPanels::chooser().choose(this, request,
                               [self, done = std::move(done)](std::optional<QString> chosen) {
                                 if (!self) return;
                                 if (!chosen || chosen->isEmpty()) {
                                   done(std::nullopt);
                                   return;
                                 }
                                 // Access is granted to the parent before `done` runs, because
                                 // syncTo() tests access to the path below it.
                                 FolderAccess::grant(*chosen, self->access);
                                 // Clears the old problem before `done`, which may set a new one
                                 // through syncTo().
                                 self->setProblem(QString());
                                 QString base = *chosen;
                                 // Avoids a double slash: "/home/ann" becomes "/home/ann/", while
                                 // "/" stays as it is.
                                 if (!base.endsWith(u'/')) base += u'/';
                                 done(base + self->folder.label);
                               });
}

}  // namespace qmr::app
