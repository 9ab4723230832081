/*
 * Checks the control and field lookup on real widgets, and the format of progress lines. A small
 * fixture holds a main window with a dialog on it and a name registry, and the tests change
 * titles, visibility, width and lifetime to move a lookup from one path to another.
 */
#include "app/capture/control_lookup.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QHash>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "app/capture/progress.h"

namespace qmr::app {
namespace {

// A main window and a dialog whose parent it is. The dialog is declared second because its
// initializer needs the main window, and so it is also destroyed first: it leaves its parent's
// child list before the parent deletes its children, which avoids a double delete.
struct Windows {
  std::unique_ptr<QWidget> main = std::make_unique<QWidget>();
  std::unique_ptr<QDialog> sheet = std::make_unique<QDialog>(main.get());
  // Guarded pointers, so a registered widget that has been deleted reads as null.
  QHash<QString, QPointer<QWidget>> targets;

  QPushButton* button(QWidget* parent, const QString& text) {
    auto* b = new QPushButton(text, parent);
    parent->layout()->addWidget(b);
    return b;
  }
  Windows() {
    new QVBoxLayout(main.get());
    new QVBoxLayout(sheet.get());
    main->resize(400, 300);
    sheet->resize(200, 100);
  }
  RegisteredView registry() {
    // A name that was never inserted gives a default QPointer, hence null, just like a deleted
    // widget.
    return [this](const QString& name) { return targets.value(name).data(); };
  }
  QList<QWidget*> all() { return {main.get(), sheet.get()}; }
  std::optional<Element> find(const QString& name, QWidget* only = nullptr) {
    // The overlay function is left empty here; candidateWindows tests it before the call.
    return findControl(name, only, registry(), all(), {});
  }
};

TEST(ControlLookup, ButtonsByTheirVisibleTitle) {
  EXPECT_EQ(visibleTitle("&Save"), "Save");
  EXPECT_EQ(visibleTitle("Sync && Close"), "Sync & Close");
  EXPECT_EQ(visibleTitle(QString::fromUtf8("Add Folder…")), QString::fromUtf8("Add Folder…"));

  QWidget root;
  auto* layout = new QVBoxLayout(&root);
  // The disabled button shares its visible title with the enabled one and is added first, so the
  // depth-first search meets it first and has to go on past it.
  auto* off = new QPushButton("Restore");
  off->setEnabled(false);
  auto* box = new QWidget;
  new QVBoxLayout(box);
  auto* hiddenOne = new QPushButton("Delete");
  box->layout()->addWidget(hiddenOne);
  box->hide();
  auto* on = new QPushButton("&Restore");
  layout->addWidget(off);
  layout->addWidget(box);
  layout->addWidget(on);
  root.show();
  EXPECT_EQ(findButton(&root, "Restore"), on);      // the disabled one is passed over
  EXPECT_EQ(findButton(&root, "Delete"), nullptr);  // inside a hidden box
  EXPECT_EQ(findButton(nullptr, "Restore"), nullptr);

  auto* ro = new QLineEdit;
  ro->setReadOnly(true);
  auto* rw = new QLineEdit;
  layout->addWidget(ro);
  layout->addWidget(rw);
  EXPECT_EQ(findField(&root), rw);
}

TEST(ControlLookup, TargetsFirstThenDialogsBeforeOtherWindows) {
  Windows w;
  auto* mainDelete = w.button(w.main.get(), "Delete Account");
  auto* sheetDelete = w.button(w.sheet.get(), "Delete Account");
  auto* tagged = w.button(w.main.get(), "Save");
  auto* narrow = w.button(w.main.get(), "Narrow");
  w.main->show();
  w.sheet->show();
  // Narrow enough for usableTarget to refuse it, while findButton does not look at the width.
  narrow->setFixedWidth(1);

  // A dialog's button wins over the same title behind it.
  auto e = w.find("Delete Account");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->object, sheetDelete);
  // Passed a window, only that window counts.
  e = w.find("Delete Account", w.main.get());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->object, mainDelete);
  EXPECT_EQ(e->frame, QRect(mainDelete->mapToGlobal(QPoint(0, 0)), mainDelete->size()));

  // By target, even under another title; a target in another window than the one passed, or 1
  // pixel wide, is not taken, and the title search takes over.
  w.targets.insert("Name", tagged);
  e = w.find("Name");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->object, tagged);
  // The button's visible title is "Save", so once the target is refused for its window, the title
  // search for "Name" has nothing to find.
  EXPECT_FALSE(w.find("Name", w.sheet.get()).has_value());
  w.targets.insert("Narrow", narrow);
  e = w.find("Narrow");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->object, narrow);  // found by its title
  EXPECT_EQ(usableTarget(narrow, nullptr), nullptr);

  // A target whose window is closed or that is gone answers nothing.
  w.sheet->hide();
  w.targets.insert("Sheet", sheetDelete);
  EXPECT_EQ(usableTarget(sheetDelete, nullptr), nullptr);
  // The registry entry stays, but its guarded pointer is cleared, and no button carries the title
  // "Name".
  delete tagged;
  EXPECT_EQ(w.registry()("Name"), nullptr);
  EXPECT_FALSE(w.find("Name").has_value());
  EXPECT_FALSE(w.find("never tagged").has_value());
}

TEST(ControlLookup, OverlaysAreLeftOutAndFieldsComeFromTargetsOnly) {
  Windows w;
  auto* field = new QLineEdit(w.main.get());
  w.main->layout()->addWidget(field);
  // The registered widget here is a plain container, so the field must come from the search inside
  // it. The main window's layout gives the container its width, which usableTarget requires.
  auto* inRow = new QWidget(w.main.get());
  auto* rowField = new QLineEdit(inRow);
  w.main->layout()->addWidget(inRow);
  w.main->show();
  EXPECT_EQ(findTextField("Email", w.registry()), nullptr);  // never registered
  w.targets.insert("Email", field);
  EXPECT_EQ(findTextField("Email", w.registry()), field);
  w.targets.insert("Name", inRow);
  EXPECT_EQ(findTextField("Name", w.registry()), rowField);

  QList<QWidget*> order =
      candidateWindows(w.all(), nullptr, [&](QWidget* x) { return x == w.main.get(); });
  EXPECT_TRUE(order.isEmpty());  // the sheet is hidden and the main window is an overlay here
}

TEST(Progress, OneLinePerMessage) {
  EXPECT_EQ(progressLine(kSnapshotPrefix, "wrote folders-light.png (2000x1400)"),
            QByteArray("snapshot: wrote folders-light.png (2000x1400)\n"));
  // The ellipsis is one character in the string and three bytes in UTF-8, so the line has to be
  // encoded as UTF-8.
  EXPECT_EQ(progressLine(kRecordPrefix, QString::fromUtf8("pressed Add Folder…")),
            QByteArray("record: pressed Add Folder\xE2\x80\xA6\n"));
}

}  // namespace
}  // namespace qmr::app
