/*
 * Keeps the list of rows in step with the model and carries out removals. Each published snapshot
 * leads to rebuild(), which combines the model's devices with the page's own `removing` set. A
 * removal passes through confirmation, a background call and a completion step; `removing` changes
 * before rebuild() at both ends, so the row shows the right state without waiting for a snapshot.
 */
#include "app/ui/pages/devices_view.h"

#include <QPointer>
#include <QStringList>
#include <QVBoxLayout>

#include "app/model/app_model.h"
#include "app/ui/pages/device_row.h"
#include "app/ui/pages/page_intro.h"
#include "app/ui/pages/page_rules.h"
#include "app/ui/widgets/form_section.h"

namespace qmr::app {

DevicesView::DevicesView(AppModel& m, QWidget* parent) : FormPage(parent), model(m) {
  setObjectName(QStringLiteral("devices"));
  list = addSection();
  auto* footer = new QWidget;
  auto* column = new QVBoxLayout(footer);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  // The first line starts empty because its text depends on the snapshot; rebuild() fills it
  // through lines[0], so it has to stay first.
  for (const QString& text :
       {QString(), QStringLiteral("That computer is signed out and can sign in again later."),
        QStringLiteral(
            "To add a computer, install Quillmere on it and sign in with the same account.")}) {
    auto* line = new PageIntro(text, footer);
    column->addWidget(line);
    lines << line;
  }
  list->setFooterWidget(footer);
  connect(&model, &AppModel::snapshotChanged, this, &DevicesView::rebuild);
  rebuild();
}

DeviceRow* DevicesView::row(const QString& id) const { return list->row<DeviceRow>(id); }

void DevicesView::rebuild() {
  lines[0]->setText(PageRules::devicesIntro(model.snap()));
  const QList<Device> devices = model.sortedDevices();
  QStringList ids;
  ids.reserve(devices.size());
  for (const Device& d : devices) ids << d.id;
  // Rows are found by id, so each id may appear once. If two devices share an id, both are written
  // to the same row below and the later one stays.
  ids.removeDuplicates();
  // The factory only makes and connects a row. Its contents come from the loop below, which fills
  // new and existing rows alike.
  list->sync(ids, [this](const QString&) {
    auto* r = new DeviceRow;
    connect(r, &DeviceRow::removeRequested, this, &DevicesView::remove);
    return r;
  });
  for (const Device& d : devices) {
    if (auto* r = row(d.id)) r->set(d, model.text(d), model.tone(d), removing.contains(d.id));
  }
}

void DevicesView::remove(const Device& device) {
  AppModel* m = &model;
  QPointer<DevicesView> self(this);
  // Copied because `device` may be a reference into the row that sent the signal, and that row can
  // change or go before the user answers or the call ends.
  QString id = device.id;
  model.confirm(
      QStringLiteral("Remove ") + device.name + QStringLiteral(" from your account?"),
      QStringLiteral("It's signed out and can sign in again later."), QStringLiteral("Remove"),
      true, [m, self, id] {
        // The page may be gone by the time the user confirms. The QPointer is then null and only
        // the marking is skipped; the removal itself still starts through `m`.
        if (self) {
          self->removing.insert(id);
          self->rebuild();
        }
        m->callInBackground<Nothing>(
            QStringLiteral("remove_device"), {{QStringLiteral("id"), id}},
            [m, self, id](CoreResult<Nothing> r) {
              if (self) {
                self->removing.remove(id);
                self->rebuild();  // the normal status again, even when the snapshot is unchanged
              }
              // Only whether it worked matters: the core's text names nothing the user can do.
              if (!r) m->show(QStringLiteral("That computer couldn't be removed. Try again."), {});
              m->refresh();
            });
      });
}

}  // namespace qmr::app
