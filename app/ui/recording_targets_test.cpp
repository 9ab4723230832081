#include "app/ui/recording_targets.h"

#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>

namespace qmr::app {
namespace {

TEST(RecordingTargets, ARowStandsForItselfByItsRectangle) {
  RecordingTargets::clearForTest();
  QListWidget list;
  list.resize(200, 200);
  auto* folders = new QListWidgetItem("Folders", &list);
  auto* computers = new QListWidgetItem("Computers", &list);
  recordingTarget(&list, list.indexFromItem(folders), "Folders");
  EXPECT_FALSE(RecordingTargets::rect("Folders").has_value());  // no recording runs

  RecordingTargets::setOn(true);
  recordingTarget(&list, list.indexFromItem(folders), "Folders");
  recordingTarget(&list, list.indexFromItem(computers), "Computers");
  EXPECT_FALSE(RecordingTargets::rect("Folders").has_value());  // not shown
  list.show();
  auto r = RecordingTargets::rect("Computers");
  ASSERT_TRUE(r.has_value());
  QRect inView = list.visualItemRect(computers);
  EXPECT_EQ(*r, QRect(list.viewport()->mapToGlobal(inView.topLeft()), inView.size()));
  EXPECT_EQ(RecordingTargets::view("Computers"), nullptr);  // a row is no widget

  // A widget tagged later under the same name takes it over, and the other way round.
  QPushButton button("Computers", &list);
  button.resize(80, 20);
  button.show();
  recordingTarget(&button, "Computers");
  EXPECT_EQ(RecordingTargets::rect("Computers"),
            QRect(button.mapToGlobal(QPoint(0, 0)), button.size()));
  recordingTarget(&list, list.indexFromItem(computers), "Computers");
  EXPECT_EQ(RecordingTargets::rect("Computers"),
            QRect(list.viewport()->mapToGlobal(inView.topLeft()), inView.size()));

  delete computers;  // the row is gone: its index no longer answers
  EXPECT_FALSE(RecordingTargets::rect("Computers").has_value());
  EXPECT_TRUE(RecordingTargets::rect("Folders").has_value());
  list.hide();
  EXPECT_FALSE(RecordingTargets::rect("Folders").has_value());
  RecordingTargets::setOn(false);
  RecordingTargets::clearForTest();
}

}  // namespace
}  // namespace qmr::app
