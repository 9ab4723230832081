// The Computers page over the real core (libqmrcore.so, no network ports) with qmr-service in
// this process, signed in by e-mail code, two more computers listed on the account by the
// service's test API: a removal the service refuses (with and without a reason), one while it is
// down, one it never answers (the core gives up at its own limit), and one it carries out.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/app_model.h"
#include "app/ui/main_view.h"
#include "app/ui/main_window.h"
#include "app/ui/pages/device_row.h"
#include "app/ui/pages/devices_view.h"
#include "app/ui/root_view.h"
#include "app/ui/widgets/capsule_label.h"
#include "app/ui/widgets/form_section.h"
#include "app/ui/widgets/row_menu.h"
#include "app/ui/widgets/status_label.h"
#include "app/ui/window_opener.h"
#include "services/server_testing.h"
#include "tests/support/app_on_core.h"
#include "tests/support/local_service.h"
#include "tests/support/qt_await.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

using namespace std::chrono_literals;

// Two computers that never connect: only their records on the account matter here. Any 32
// bytes are a public key to the service.
constexpr char kBetaPub[] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
constexpr char kGammaPub[] = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI";
const QString kCouldnt = "That computer couldn't be removed. Try again.";

class DevicesOnTheCore : public AppOnTheCore {
 protected:
  void SetUp() override {
    startSignedIn();
    if (HasFatalFailure()) return;

    account = model->snap().account->id.toStdString();
    auto b = svc::addDeviceForTest(*server, account, kBetaPub, "Beta", "linux-laptop");
    ASSERT_TRUE(b) << b.error().text();
    betaId = QString::fromStdString(b->id);
    auto g = svc::addDeviceForTest(*server, account, kGammaPub, "Gamma", "linux-desktop");
    ASSERT_TRUE(g) << g.error().text();
    gammaId = QString::fromStdString(g->id);

    showWindow(Page::Devices, {940, 640});
    ASSERT_NE(page(), nullptr);
    // The service tells the core of the two new computers; the page lists them.
    ASSERT_TRUE(eventuallyQt([&] { return page()->section()->ids().size() == 3; }, kStep))
        << page()->section()->ids().join(",").toStdString();
  }
  DevicesView* page() const { return pageAs<DevicesView>(); }
  // Asks to remove `id` and confirms as the confirm button does.
  void removeConfirmed(const QString& id) {
    DeviceRow* row = page()->row(id);
    ASSERT_NE(row, nullptr);
    row->removeAction()->trigger();
    ASSERT_TRUE(model->alert());
    ASSERT_EQ(model->alert()->title, "Remove " + row->device().name + " from your account?");
    auto action = model->alert()->action;
    model->clearAlert();
    action();
  }
  bool listedAtService(const QString& id) {
    auto devices = svc::devicesForTest(*server, account);
    if (!devices) return false;
    for (const auto& d : *devices) {
      if (d.id == id.toStdString()) return true;
    }
    return false;
  }

  std::string account;
  QString betaId, gammaId;
};

TEST_F(DevicesOnTheCore, ThisComputerFirstThenTheOthersByName) {
  DevicesView* v = page();
  const QString me = model->snap().deviceId;
  EXPECT_EQ(v->section()->ids(), (QStringList{me, betaId, gammaId}));
  EXPECT_TRUE(v->row(me)->badge()->isVisibleTo(v->row(me)));
  EXPECT_EQ(v->row(me)->status()->text(), "Online");
  EXPECT_FALSE(v->row(me)->menu()->isVisibleTo(v->row(me)));
  EXPECT_EQ(v->row(betaId)->status()->text(), "Offline");
  EXPECT_TRUE(v->row(betaId)->menu()->isVisibleTo(v->row(betaId)));
}

// Whatever the service does with the request, the page shows the same: that row removing while
// the call runs off the GUI thread, then the one notice and the row as it was.
TEST_F(DevicesOnTheCore, RemovalThatFailsLeavesTheComputer) {
  struct Case {
    const char* what;
    svc::RequestFault fault;
    std::string text;
    bool down = false;  // the service is stopped first, and started again after
  };
  // Unanswered last: the core may give up on its connection after its own limit.
  const std::vector<Case> cases = {
      {"refused with a reason", svc::RequestFault::Refuse, "not on this account"},
      {"refused without one", svc::RequestFault::Refuse, ""},
      {"service down", svc::RequestFault::None, "", true},
      {"never answered", svc::RequestFault::NoReply, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    svc::Faults faults;
    faults.requests = c.fault;
    faults.refuseText = c.text;
    svc::setFaultsForTest(*server, faults);
    if (c.down) {
      server.stop();
      ASSERT_TRUE(eventuallyQt([&] { return !model->snap().service.connected; }, kStep));
    }
    DevicesView* v = page();
    DeviceRow* beta = v->row(betaId);
    DeviceRow* gamma = v->row(gammaId);
    const QString betaBefore = beta->status()->text();

    // The GUI thread keeps turning while the core waits on the service.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    removeConfirmed(betaId);
    EXPECT_TRUE(v->isRemoving(betaId));
    EXPECT_EQ(beta->status()->text(), "Removing…");
    EXPECT_EQ(beta->status()->tone(), Tone::Busy);
    EXPECT_FALSE(beta->removeAction()->isEnabled());
    EXPECT_EQ(beta->menu()->items()->actions(), QList<QAction*>{beta->removeAction()});
    EXPECT_TRUE(gamma->removeAction()->isEnabled());
    EXPECT_EQ(gamma->status()->text(), "Offline");
    // Ten turns of the loop with the call still out: it is not holding the GUI thread.
    ASSERT_TRUE(eventuallyQt([&] { return ticks >= 10 || !v->isRemoving(betaId); }, kStep));
    if (c.fault == svc::RequestFault::NoReply) {
      EXPECT_TRUE(v->isRemoving(betaId));
      EXPECT_FALSE(model->alert());
    }

    ASSERT_TRUE(eventuallyQt([&] { return !v->isRemoving(betaId); }, kStep));
    tick.stop();
    ASSERT_TRUE(model->alert());
    EXPECT_EQ(model->alert()->title, kCouldnt);
    EXPECT_EQ(model->alert()->message, "");  // the service's reason is not shown
    EXPECT_FALSE(model->alert()->confirm);
    model->clearAlert();
    EXPECT_EQ(v->row(betaId), beta);
    EXPECT_EQ(beta->status()->text(), betaBefore);
    EXPECT_TRUE(beta->removeAction()->isEnabled());
    if (c.down) {
      ASSERT_TRUE(server.start());
      ASSERT_TRUE(eventuallyQt([&] { return model->snap().service.connected; }, kStep));
    }
    EXPECT_TRUE(listedAtService(betaId));
    EXPECT_TRUE(model->snap().signedIn);
  }
}

TEST_F(DevicesOnTheCore, RemovalAcceptedTakesTheComputerOffTheAccount) {
  DevicesView* v = page();
  ASSERT_TRUE(listedAtService(betaId));
  removeConfirmed(betaId);
  EXPECT_EQ(v->row(betaId)->status()->text(), "Removing…");
  EXPECT_FALSE(v->row(betaId)->removeAction()->isEnabled());
  EXPECT_TRUE(v->row(gammaId)->removeAction()->isEnabled());
  ASSERT_TRUE(eventuallyQt([&] { return !v->isRemoving(betaId); }, kStep));
  EXPECT_FALSE(model->alert()) << model->alert()->title.toStdString();
  EXPECT_FALSE(listedAtService(betaId));
  EXPECT_TRUE(listedAtService(gammaId));
  ASSERT_TRUE(eventuallyQt([&] { return v->row(betaId) == nullptr; }, kStep));
  EXPECT_EQ(v->section()->ids(), (QStringList{model->snap().deviceId, gammaId}));
  EXPECT_TRUE(model->snap().signedIn);
}

}  // namespace
}  // namespace qmr::app
