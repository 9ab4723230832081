// The Folders page over the real core (libqmrcore.so, no network ports) with qmr-service in
// this process, signed in by e-mail code. A second computer, Beta, is listed on the account by
// the service's test API; what Beta last announced (a folder it offers) is what the core keeps
// across a restart in its data directory, so the offer shows without a link to Beta. The user
// joins it through the sheet, clicking as a user clicks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/app_model.h"
#include "app/ui/main_view.h"
#include "app/ui/main_window.h"
#include "app/ui/pages/available_row.h"
#include "app/ui/pages/folders_view.h"
#include "app/ui/pages/join_sheet.h"
#include "app/ui/root_view.h"
#include "app/ui/widgets/form_section.h"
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

// Any 32 bytes are a public key to the service.
constexpr char kBetaPub[] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
constexpr char kOfferId[] = "beta-photos-1";

class FoldersOnTheCore : public AppOnTheCore {
 protected:
  void SetUp() override {
    startSignedIn();
    if (HasFatalFailure()) return;

    auto b = svc::addDeviceForTest(*server, model->snap().account->id.toStdString(), kBetaPub,
                                   "Beta", "linux-laptop");
    ASSERT_TRUE(b) << b.error().text();
    betaId = QString::fromStdString(b->id);
    ASSERT_TRUE(eventuallyQt([&] { return listsBeta(); }, kStep));

    // Closed, the core has written what it knows of Beta; Beta's announced state goes in as
    // if Beta had told it before, and the core opens again on it.
    model->stop();
    model.reset();
    ASSERT_NO_FATAL_FAILURE(addBetasOffer());
    openModel();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventuallyQt(
        [&] {
          return model->snap().service.connected && listsBeta() &&
                 !model->snap().availableList().isEmpty();
        },
        kStep));
  }

  bool listsBeta() const {
    for (const Device& d : model->snap().deviceList()) {
      if (d.id == betaId) return true;
    }
    return false;
  }
  void addBetasOffer() {
    QFile f(QString::fromStdString(data.file("core/peers.json")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.errorString().toStdString();
    QJsonObject cache = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    QJsonObject states = cache.value("states").toObject();
    states.insert(betaId, QJsonObject{{"name", "Beta"},
                                      {"folders", QJsonArray{QJsonObject{
                                                      {"id", kOfferId},
                                                      {"label", "Photos"},
                                                      {"rel", "Photos"},
                                                      {"gen", 1},
                                                  }}}});
    cache.insert("states", states);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(cache).toJson());
  }

  QString betaId;
};

// The offer leaves the page with the snapshot that drops it, although the row's "Sync Here…",
// clicked, still holds the main window's focus when the sheet closes.
TEST_F(FoldersOnTheCore, AJoinedOfferLeavesAtOnce) {
  showWindow(Page::Folders, {940, 640});
  FoldersView* v = pageAs<FoldersView>();
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(eventuallyQt([&] { return v->offerRow(kOfferId) != nullptr; }, kStep));
  AvailableRow* offer = v->offerRow(kOfferId);
  EXPECT_EQ(offer->offer().from, "Beta");

  // What the page shows when the first snapshot without the offer arrives (the page is
  // connected first, so it has rebuilt by then).
  std::optional<QStringList> offeredThen;
  std::optional<bool> sectionShownThen;
  QObject::connect(model.get(), &AppModel::snapshotChanged, v, [&] {
    if (offeredThen) return;
    for (const AvailableFolder& a : model->snap().availableList()) {
      if (a.id == kOfferId) return;
    }
    offeredThen = v->offersSection()->ids();
    sectionShownThen = v->offersSection()->isVisibleTo(v);
  });

  QTest::mouseClick(offer->joinButton(), Qt::LeftButton);
  JoinSheet* sheet = v->joinSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->pathField()->text(), QString::fromStdString(home.file("Photos")));
  QTest::mouseClick(sheet->syncButton(), Qt::LeftButton);

  ASSERT_TRUE(eventuallyQt([&] { return offeredThen.has_value(); }, kStep));
  EXPECT_EQ(offeredThen->join(u','), "");
  EXPECT_FALSE(*sectionShownThen);
  ASSERT_EQ(model->snap().folderList().size(), 1);
  EXPECT_EQ(model->snap().folderList()[0].id, kOfferId);
  EXPECT_NE(v->folderRow(kOfferId), nullptr);
  EXPECT_FALSE(model->alert()) << model->alert()->message.toStdString();
}

}  // namespace
}  // namespace qmr::app
