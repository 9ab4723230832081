// The Folders, Computers and Recovered Files pages and the join sheet end to end, in the network
// lab: qmr-service and Beta (qmr-drive, signed in by e-mail code) run in namespaces of their own,
// and this process enters Desk's namespace before it opens the real core behind the app model.
// The main window is driven as a user would: Beta's offer is joined through the sheet; the
// Computers page lists Desk and then Beta, linked on the lab's network; a file Beta deletes is
// counted on the sidebar and comes back through Restore; a restore onto a taken place gets
// another name; Stop Syncing leaves the files where they are. Needs root (namespaces); skipped
// otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidgetItem>
#include <QPushButton>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/model/app_model.h"
#include "app/model/platform_words.h"
#include "app/ui/main_view.h"
#include "app/ui/main_window.h"
#include "app/ui/menu_bar_panel.h"
#include "app/ui/pages/available_row.h"
#include "app/ui/pages/device_row.h"
#include "app/ui/pages/devices_view.h"
#include "app/ui/pages/folder_row.h"
#include "app/ui/pages/folders_view.h"
#include "app/ui/pages/join_sheet.h"
#include "app/ui/pages/page_intro.h"
#include "app/ui/pages/recovered_row.h"
#include "app/ui/pages/recovered_view.h"
#include "app/ui/root_view.h"
#include "app/ui/sidebar_delegate.h"
#include "app/ui/widgets/capsule_label.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/form_section.h"
#include "app/ui/widgets/row_menu.h"
#include "app/ui/widgets/status_dot.h"
#include "app/ui/widgets/status_label.h"
#include "app/ui/window_opener.h"
#include "core/base/fd.h"
#include "core/base/json.h"
#include "tests/netlab/drive_process.h"
#include "tests/netlab/net_lab.h"
#include "tests/netlab/service_process.h"
#include "tests/support/qt_await.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"
#include "tests/support/ui_doubles.h"

namespace qmr::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netlab::DriveProcess;
using netlab::NetLab;
using netlab::ServiceProcess;

constexpr char kEmail[] = "pages@example.com";
constexpr auto kStep = 90s;  // linking, the first sync and sign-in each end well within this

// Every file below `dir` that a sync carries (its temporary files left out).
std::map<std::string, std::string> synced(const std::string& dir) {
  auto all = treeContents(dir);
  std::erase_if(all,
                [](const auto& e) { return e.first.find(".qmrbox-tmp-") != std::string::npos; });
  return all;
}

class PagesInTheLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (NetLab::run({"ip", "-V"}) != 0) GTEST_SKIP() << "needs iproute2's ip command";
    auto l = NetLab::create({"beta", "desk", "service"});
    if (!l) GTEST_SKIP() << "no network lab here: " << l.error().text();
    lab = std::move(*l);
    betaDir = lab->dir() + "/beta";
    deskDir = lab->dir() + "/desk";
    ASSERT_TRUE(makeDirs(betaDir + "/data") && makeDirs(deskDir + "/data"));

    const auto& svcHost = lab->host("service");
    ASSERT_TRUE(makeDirs(lab->dir() + "/service-state"));
    auto s = ServiceProcess::start(svcHost.ns, QMR_SERVICE_BIN, lab->dir() + "/service-state",
                                   svcHost.ip + ":47790", 30s);
    ASSERT_TRUE(s) << s.error().text();
    service = std::move(*s);

    // Each core's home is its host's directory in the lab: an offer is suggested there.
    env.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"HOME", betaDir}, {"QMR_ACCOUNT", service->url()}, {"QMR_NO_LISTEN", std::nullopt}});
    const std::string options = dumpJson(ordered_json{{"service", service->url()}});
    auto b = DriveProcess::start(lab->host("beta").ns, QMR_DRIVE, betaDir + "/data", options,
                                 betaDir + "/drive.err", 30s);
    ASSERT_TRUE(b) << b.error().text();
    beta = std::move(*b);
    ::setenv("HOME", deskDir.c_str(), 1);  // this process is Desk from here on

    // Named before it signs in: the account learns the name when the device joins it.
    auto named = beta->call("rename_device", dumpJson(ordered_json{{"name", "Beta"}}));
    ASSERT_TRUE(named) << named.error().text();
    auto code =
        beta->call("email_code", dumpJson(ordered_json{{"email", kEmail}, {"purpose", "signin"}}));
    ASSERT_TRUE(code) << code.error().text();
    auto c = service->nextEmailCode(kEmail, 30s);
    ASSERT_TRUE(c) << c.error().text();
    auto in = beta->call("email_code_signin",
                         dumpJson(ordered_json{{"email", kEmail}, {"code", c->code}}), 70s);
    ASSERT_TRUE(in) << in.error().text();

    betaFolder = betaDir + "/Shared";
    ASSERT_TRUE(makeDirs(betaFolder + "/sub"));
    ASSERT_TRUE(writeFile(betaFolder + "/hello.txt", "Hello from Beta.\n"));
    ASSERT_TRUE(writeFile(betaFolder + "/sub/gone.txt", "deleted on Beta\n"));
    auto added = beta->call("add_folder", dumpJson(ordered_json{{"path", betaFolder}}));
    ASSERT_TRUE(added) << added.error().text();

    // Desk: this thread moves into Desk's network namespace before the core opens, so every
    // thread the core starts (they are started from here) is there too.
    // The lab kills whatever runs in its namespaces when it closes: TearDown moves back first.
    ownNamespace = Fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ownNamespace.valid()) << "open this thread's namespace";
    Fd ns(::open(("/run/netns/" + lab->host("desk").ns).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ns.valid()) << "open Desk's namespace";
    ASSERT_EQ(::setns(ns.get(), CLONE_NEWNET), 0) << "setns: " << std::strerror(errno);
    AppModel::Options o;
    o.dataDir = QString::fromStdString(deskDir + "/data");
    o.service = QString::fromStdString(service->url());
    model = std::make_unique<AppModel>(o);
    model->start();
    ASSERT_FALSE(model->startError()) << model->startError()->toStdString();
    bool asked = false;
    model->run("email_code", {{"email", kEmail}, {"purpose", "signin"}}, [&] { asked = true; });
    ASSERT_TRUE(eventuallyQt([&] { return asked; }, kStep));
    ASSERT_FALSE(model->alert()) << model->alert()->message.toStdString();
    auto deskCode = service->nextEmailCode(kEmail, 30s);
    ASSERT_TRUE(deskCode) << deskCode.error().text();
    model->run("email_code_signin",
               {{"email", kEmail}, {"code", QString::fromStdString(deskCode->code)}});
    ASSERT_TRUE(eventuallyQt(
        [&] { return model->snap().signedIn && model->snap().service.connected; }, kStep))
        << (model->alert() ? model->alert()->message.toStdString() : "");
  }

  void TearDown() override {
    window.reset();
    if (model) model->stop();
    model.reset();  // its pool's threads end with it
    if (ownNamespace.valid()) {
      EXPECT_EQ(::setns(ownNamespace.get(), CLONE_NEWNET), 0);
    }
    if (beta) beta->close();
    if (service) service->stop();
    if (lab) lab->close();
  }

  std::unique_ptr<NetLab> lab;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<DriveProcess> beta;
  std::optional<ScopedEnv> env;
  Fd ownNamespace;
  std::string betaDir, deskDir, betaFolder;
  std::unique_ptr<AppModel> model;
  ChooserDouble chooser;
  ViewerDouble viewer;
  WindowOpener opener;
  std::unique_ptr<MainWindow> window;

  // The page the main window shows now.
  MainView* main() { return window->root()->findChild<MainView*>(); }
  FoldersView* folders() { return qobject_cast<FoldersView*>(main()->pageView()); }
  RecoveredView* recovered() { return qobject_cast<RecoveredView*>(main()->pageView()); }
  QVariant badge() { return main()->row(Page::Recovered)->data(SidebarDelegate::kBadgeRole); }
};

TEST_F(PagesInTheLab, JoinRestoreAndStop) {
  window = std::make_unique<MainWindow>(*model, opener, [](const QString&) {});
  window->resize(940, 640);
  window->show();
  ASSERT_NE(folders(), nullptr);

  // Beta's offer, joined through the sheet at the suggested place.
  QString offerId;
  ASSERT_TRUE(eventuallyQt(
      [&] {
        for (const auto& a : model->snap().availableList()) {
          if (a.label == "Shared") offerId = a.id;
        }
        return !offerId.isEmpty() && folders()->offerRow(offerId) != nullptr &&
               model->snap().availableList().front().reachable;
      },
      kStep));
  AvailableRow* offer = folders()->offerRow(offerId);
  EXPECT_EQ(offer->fromText()->text(), "On Beta");
  offer->joinButton()->click();
  JoinSheet* sheet = folders()->joinSheet();
  ASSERT_NE(sheet, nullptr);
  const std::string deskFolder = deskDir + "/Shared";
  EXPECT_EQ(sheet->pathField()->text(), QString::fromStdString(deskFolder));
  sheet->syncButton()->click();
  EXPECT_FALSE(sheet->isVisible());

  ASSERT_TRUE(eventuallyQt(
      [&] {
        auto list = model->snap().folderList();
        return list.size() == 1 && list[0].status == "Up to date" &&
               synced(deskFolder) == synced(betaFolder);
      },
      kStep))
      << (model->snap().folderList().isEmpty()
              ? "not joined"
              : model->snap().folderList()[0].status.toStdString());
  const QString folderId = model->snap().folderList()[0].id;
  ASSERT_NE(folders()->folderRow(folderId), nullptr);
  EXPECT_EQ(readFile(deskFolder + "/hello.txt"), "Hello from Beta.\n");
  EXPECT_TRUE(folders()->offersSection()->isHidden());
  EXPECT_EQ(folders()->folderRow(folderId)->labelText()->text(), "Shared");

  // The tray panel says the same at a glance: the folder in sync, Beta connected.
  {
    MenuBarPanel panel(*model, opener, [] {});
    ASSERT_TRUE(eventuallyQt(
        [&] { return panel.statusText()->text() == "Up to date \u00B7 1 computer connected"; },
        kStep))
        << panel.statusText()->text().toStdString();
    EXPECT_EQ(panel.statusDot()->tone(), Tone::Good);
    ASSERT_EQ(panel.folderRows().size(), 1);
    EXPECT_EQ(panel.folderRows()[0]->label()->text(), "Shared");
    EXPECT_EQ(panel.folderRows()[0]->status()->text(), "Up to date");
    EXPECT_EQ(panel.dividers().size(), 2);
  }

  // The Computers page: this computer first, then Beta, linked on the lab's network.
  model->setPage(Page::Devices);
  auto* computers = qobject_cast<DevicesView*>(main()->pageView());
  ASSERT_NE(computers, nullptr);
  const QString deskId = model->snap().deviceId;
  QString betaId;
  for (const Device& d : model->snap().deviceList()) {
    if (d.name == "Beta") betaId = d.id;
  }
  ASSERT_FALSE(betaId.isEmpty());
  EXPECT_EQ(computers->section()->ids(), (QStringList{deskId, betaId}));
  DeviceRow* desk = computers->row(deskId);
  EXPECT_TRUE(desk->badge()->isVisibleTo(desk));
  EXPECT_EQ(desk->status()->text(), "Online");
  EXPECT_EQ(desk->status()->tone(), Tone::Good);
  EXPECT_FALSE(desk->menu()->isVisibleTo(desk));
  DeviceRow* betaRow = computers->row(betaId);
  EXPECT_EQ(betaRow->nameLabel()->text(), "Beta");
  EXPECT_FALSE(betaRow->badge()->isVisibleTo(betaRow));
  EXPECT_EQ(betaRow->status()->text(), "Connected on this network");
  EXPECT_EQ(betaRow->status()->tone(), Tone::Good);
  EXPECT_TRUE(betaRow->removeAction()->isEnabled());
  EXPECT_EQ(betaRow->device().state, "lan");
  EXPECT_TRUE(betaRow->device().path.value_or("").startsWith("lan "))
      << betaRow->device().path.value_or("(none)").toStdString();
  EXPECT_EQ(computers->footerLines()[0]->text(), QString("Computers signed in as ") + kEmail +
                                                     ". Files go from one to another directly.");
  model->setPage(Page::Folders);
  ASSERT_NE(folders(), nullptr);

  // Beta deletes a file in a sub-folder: Desk keeps the copy, the badge's count says so.
  EXPECT_FALSE(badge().isValid());
  fs::remove(betaFolder + "/sub/gone.txt");
  ASSERT_TRUE(eventuallyQt([&] { return badge() == QVariant(QString("1")); }, kStep));
  model->setPage(Page::Recovered);
  ASSERT_NE(recovered(), nullptr);
  ASSERT_TRUE(eventuallyQt([&] { return recovered()->section()->ids().size() == 1; }, kStep));
  EXPECT_FALSE(exists(deskFolder + "/sub/gone.txt"));
  RecoveredRow* row = recovered()->row(recovered()->section()->ids().front());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->nameLabel()->text(), "gone.txt");
  EXPECT_TRUE(row->detailLabel()->text().startsWith("Shared › sub · today "))
      << row->detailLabel()->text().toStdString();

  // Restore: back where it was, shown there, and carried back to Beta.
  row->restoreButton()->click();
  ASSERT_TRUE(eventuallyQt([&] { return !viewer.revealed.isEmpty(); }, kStep));
  EXPECT_EQ(viewer.revealed.back(), QString::fromStdString(deskFolder + "/sub/gone.txt"));
  EXPECT_EQ(readFile(deskFolder + "/sub/gone.txt"), "deleted on Beta\n");
  EXPECT_FALSE(model->alert());
  ASSERT_TRUE(eventuallyQt(
      [&] {
        return model->snap().recovered == 0 &&
               recovered()->section()->ids() == QStringList{"empty"} &&
               synced(deskFolder) == synced(betaFolder);
      },
      kStep));

  // Deleted again, and the place taken meanwhile on Desk: the copy comes back beside it.
  fs::remove(betaFolder + "/sub/gone.txt");
  ASSERT_TRUE(eventuallyQt(
      [&] {
        return recovered()->section()->ids().size() == 1 &&
               recovered()->section()->ids() != QStringList{"empty"};
      },
      kStep));
  ASSERT_TRUE(eventuallyQt([&] { return !exists(deskFolder + "/sub/gone.txt"); }, kStep));
  ASSERT_TRUE(writeFile(deskFolder + "/sub/gone.txt", "new on Desk\n"));
  row = recovered()->row(recovered()->section()->ids().front());
  ASSERT_NE(row, nullptr);
  viewer.revealed.clear();
  row->restoreButton()->click();
  ASSERT_TRUE(eventuallyQt([&] { return !viewer.revealed.isEmpty(); }, kStep));
  EXPECT_EQ(viewer.revealed.back(),
            QString::fromStdString(deskFolder + "/sub/gone (recovered).txt"));
  EXPECT_EQ(readFile(deskFolder + "/sub/gone (recovered).txt"), "deleted on Beta\n");
  EXPECT_EQ(readFile(deskFolder + "/sub/gone.txt"), "new on Desk\n");
  ASSERT_TRUE(eventuallyQt([&] { return synced(deskFolder) == synced(betaFolder); }, kStep));
  EXPECT_EQ(readFile(betaFolder + "/sub/gone (recovered).txt"), "deleted on Beta\n");

  EXPECT_FALSE(badge().isValid());

  // Stop Syncing on This Computer…: the folder leaves the page, its files stay.
  model->setPage(Page::Folders);
  ASSERT_NE(folders(), nullptr);
  auto before = synced(deskFolder);
  folders()->folderRow(folderId)->stopAction()->trigger();
  ASSERT_TRUE(model->alert());
  EXPECT_EQ(model->alert()->title, Words::stopSyncingTitle("Shared"));
  auto stop = model->alert()->action;
  model->clearAlert();
  stop();
  ASSERT_TRUE(eventuallyQt([&] { return model->snap().folderList().isEmpty(); }, kStep));
  EXPECT_FALSE(model->alert()) << model->alert()->message.toStdString();
  EXPECT_EQ(synced(deskFolder), before);
  EXPECT_EQ(folders()->folderRow(folderId), nullptr);
  // Beta still offers it, so it is listed as an offer again.
  ASSERT_TRUE(eventuallyQt([&] { return folders()->offerRow(offerId) != nullptr; }, kStep));
}

}  // namespace
}  // namespace qmr::app
