#include "app/capture/stand_in_panel.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "app/model/app_model.h"

namespace qmr::app {
namespace {

MenuBarPanelMaker& maker() {
  static MenuBarPanelMaker m;
  return m;
}

std::unique_ptr<QWidget> standIn(AppModel& model) {
  auto panel = std::make_unique<QWidget>();
  panel->setObjectName(QStringLiteral("menuBarStandIn"));
  panel->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(panel.get());
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(6);
  auto* title = new QLabel(QStringLiteral("Quillmere"), panel.get());
  QFont f = title->font();
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  column->addWidget(title);
  column->addWidget(new QLabel(model.statusLine(), panel.get()));
  for (const Folder& folder : model.snap().folderList()) {
    column->addWidget(new QLabel(folder.label + QStringLiteral(" · ") + model.detail(folder),
                                 panel.get()));
  }
  panel->setFixedWidth(320);
  panel->adjustSize();
  return panel;
}

}  // namespace

void setMenuBarPanelMaker(MenuBarPanelMaker m) { maker() = std::move(m); }

std::unique_ptr<QWidget> makeMenuBarPanel(AppModel& model) {
  if (maker()) return maker()(model);
  return standIn(model);
}

}  // namespace qmr::app
