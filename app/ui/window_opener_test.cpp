/*
 * Tests WindowOpener with real widgets: which object names count as the main window, when the open
 * callback is called and how often policyChanged fires. The lookup searches the application's
 * top-level widgets, so a window left over from one case could be found by the next; each is
 * therefore owned by its case or test and destroyed with it.
 */
#include "app/ui/window_opener.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QWidget>
#include <memory>
#include <optional>

namespace qmr::app {
namespace {

struct OpenMainCase {
  const char* name;
  std::optional<QString> window;  // the object name of the one window there is, hidden
  bool openSet;                   // the root view was shown before, so `open` is set
  bool windowShown;               // after openMain
  int opens;                      // calls of `open`
};

TEST(WindowOpener, OpenMainBringsTheMainWindowOrAsksForOne) {
  const OpenMainCase cases[] = {
      {"a hidden main window is shown, not a second one opened", "main", true, true, 0},
      {"a name that starts with main counts", "main-1", true, true, 0},
      {"before any root view, with no window: only the policy changes", std::nullopt, false, false,
       0},
      {"no main window, the root view shown before: open(\"main\")", std::nullopt, true, false, 1},
      {"the About window is not the main window", "about", true, false, 1},
      {"an unnamed window is skipped", "", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QWidget> w;
    // No value means no window at all; an empty string still creates one, with an empty name, to
    // test that it is skipped.
    if (c.window) {
      w = std::make_unique<QWidget>();
      w->setObjectName(*c.window);
    }
    WindowOpener opener;
    // A new opener is already Regular, so without this step the policy check below would pass even
    // if openMain left the policy alone.
    opener.setPolicy(ActivationPolicy::Accessory);
    QStringList opened;
    // Records the id without creating a window, so the activation that follows finds no main
    // window to raise.
    if (c.openSet) opener.open = [&](const QString& id) { opened << id; };
    opener.openMain();
    EXPECT_EQ(opener.policy(), ActivationPolicy::Regular);
    if (w) {
      EXPECT_EQ(w->isVisible(), c.windowShown);
    }
    EXPECT_EQ(opened.size(), c.opens);
    if (c.opens > 0) {
      EXPECT_EQ(opened.front(), QStringLiteral("main"));
    }
  }
}

TEST(WindowOpener, AccessoryHidesTheMainWindowAndLeavesOthers) {
  QWidget main, about;
  main.setObjectName("main");
  about.setObjectName("about");
  main.show();
  about.show();
  WindowOpener opener;
  QSignalSpy changed(&opener, &WindowOpener::policyChanged);
  opener.setPolicy(ActivationPolicy::Accessory);
  // The repeat must emit nothing: the count stays at 1 here, and openMain's return to Regular
  // makes it 2.
  opener.setPolicy(ActivationPolicy::Accessory);
  EXPECT_FALSE(main.isVisible());
  EXPECT_TRUE(about.isVisible());
  EXPECT_EQ(opener.policy(), ActivationPolicy::Accessory);
  EXPECT_EQ(changed.count(), 1);
  opener.openMain();
  EXPECT_TRUE(main.isVisible());
  EXPECT_EQ(changed.count(), 2);
}

}  // namespace
}  // namespace qmr::app
