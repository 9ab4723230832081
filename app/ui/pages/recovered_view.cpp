/*
 * Shows the model's list of recovered copies as rows keyed by path, and turns each row's signals
 * into model commands. Data comes one way: a reload of the model emits recoveredChanged, and
 * rebuild() then matches the rows to the list. Commands never edit the rows' list themselves; they
 * end in a reload, which leads back to rebuild(). The set of paths being restored is kept here
 * rather than in the rows, so it survives a rebuild.
 */
#include "app/ui/pages/recovered_view.h"

#include <QShowEvent>
#include <QStringList>

#include "app/model/app_model.h"
#include "app/ui/finder.h"
#include "app/ui/pages/recovered_row.h"
#include "app/ui/widgets/empty_state.h"
#include "app/ui/widgets/form_section.h"

namespace qmr::app {
namespace {

// Paths of kept copies are absolute: this id never names one.
const QString kEmptyRow = QStringLiteral("empty");

}  // namespace

RecoveredView::RecoveredView(AppModel& m, QWidget* parent) : FormPage(parent), model(m) {
  setObjectName(QStringLiteral("recovered"));
  list = addSection();
  list->setFooter(QStringLiteral(
      "When another computer replaces or deletes a file, the copy that was here is kept for 30 "
      "days."));
  empty =
      new EmptyState(QStringLiteral("clock.arrow.circlepath"), QStringLiteral("Nothing recovered"));
  list->addRow(kEmptyRow, empty);
  connect(&model, &AppModel::recoveredChanged, this, &RecoveredView::rebuild);
  // The signal only tells of later changes, so what the model already holds is laid out here.
  rebuild();
}

void RecoveredView::showEvent(QShowEvent* e) {
  FormPage::showEvent(e);
  // Spontaneous show events come from the window system, such as a window restored from minimised,
  // and cause no reload.
  if (!e->spontaneous()) model.reloadRecovered();  // publishes: rebuild() follows
}

RecoveredRow* RecoveredView::row(const QString& path) const {
  return list->row<RecoveredRow>(path);
}

void RecoveredView::rebuild() {
  const QList<RecoveredFile>& files = model.recovered();
  if (files.isEmpty()) {
    list->sync({kEmptyRow}, [this](const QString&) {
      empty = new EmptyState(QStringLiteral("clock.arrow.circlepath"),
                             QStringLiteral("Nothing recovered"));
      return empty;
    });
    return;
  }
  QStringList ids;
  ids.reserve(files.size());
  for (const RecoveredFile& f : files) ids << f.path;
  ids.removeDuplicates();  // a row per copy, should the core list one twice
  list->sync(ids, [this](const QString&) {
    auto* r = new RecoveredRow;
    connect(r, &RecoveredRow::restoreRequested, this, &RecoveredView::restore);
    connect(r, &RecoveredRow::deleteRequested, this, &RecoveredView::remove);
    return r;
  });
  // The sync has dropped the empty row, so emptyState() must give null rather than a widget that
  // is gone.
  if (list->row(kEmptyRow) == nullptr) empty = nullptr;
  // Kept rows are filled again as well as new ones, and a row whose restore still runs stays
  // disabled.
  for (const RecoveredFile& f : files) {
    if (auto* r = row(f.path)) r->set(f, restoring.contains(f.path));
  }
}

void RecoveredView::restore(const RecoveredFile& file) {
  // A second request for the same path is ignored until the first is answered.
  if (restoring.contains(file.path)) return;
  restoring.insert(file.path);
  if (auto* r = row(file.path)) r->set(file, true);
  // The page may be destroyed before the answer comes, so the callback tests this pointer and owns
  // its copy of the path.
  QPointer<RecoveredView> self(this);
  AppModel* m = &model;  // outlives the call: its answers arrive through the model itself
  QString path = file.path;
  model.callInBackground<RestoreResult>(QStringLiteral("restore_recovered"),
                                        {{QStringLiteral("path"), path}},
                                        [m, self, path](CoreResult<RestoreResult> r) {
                                          // Comes before the reload: rebuild() reads this set, and
                                          // a refused copy would otherwise keep its Restore
                                          // disabled.
                                          if (self) self->restoring.remove(path);
                                          if (r) {
                                            Finder::reveal(r->path);
                                          } else {
                                            m->show(kDidntWork, r.error().message);
                                          }
                                          m->reloadRecovered();
                                          m->refresh();
                                        });
}

void RecoveredView::remove(const RecoveredFile& file) {
  // Only the model and the path are captured, so the confirmed action does not need the page.
  AppModel* m = &model;
  QString path = file.path;
  model.confirm(QStringLiteral("Delete this copy now?"),
                QStringLiteral("It will not be kept for the rest of the 30 days."),
                QStringLiteral("Delete"), true, [m, path] {
                  m->run(QStringLiteral("delete_recovered"), {{QStringLiteral("path"), path}},
                         [m] { m->reloadRecovered(); });
                });
}

}  // namespace qmr::app
