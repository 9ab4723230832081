// AppModel on a fake function table: its start and stop rules, what it publishes, alerts and
// commands.
#include "app/model/app_model.h"

#include <gtest/gtest.h>

#include <QThread>
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "tests/support/await.h"
#include "tests/support/fake_core.h"
#include "tests/support/qt_await.h"

namespace qmr::app {
namespace {

// Builds a whole snapshot envelope around its three varying parts. `name` is pasted in as it is,
// so it must not need JSON escaping. A test also searches this text for values, so the spelling
// and order of the fields matter.
std::string snapshotReply(int recovered, const std::string& name = "Desk", bool signedIn = true) {
  return std::string(R"({"ok":true,"result":{"signed_in":)") + (signedIn ? "true" : "false") +
         R"(,"removed":false,"device_id":"D","device_name":")" + name +
         R"(","service":{"connected":true},"recovered":)" + std::to_string(recovered) +
         R"(,"network":{}}})";
}

// One entry, whatever count the snapshot gives: it is paired with counts of 2 and 3, because a
// reload depends on the count changing or the list being empty, not on the two agreeing.
constexpr char kOneRecovered[] =
    R"({"ok":true,"result":[{"path":"/d/trash/F/a (2024-03-01 10-00-00).txt","folder":"Docs",)"
    R"("folder_id":"F","rel":"a.txt","name":"a.txt","when":1,"size":3,"expires":2}]})";

// How often a signal fired.
struct Count {
  template <class Signal>
  Count(AppModel* m, Signal signal) {
    // The lambda holds `this` and the connection lasts as long as the model, so a Count must stay
    // where it was built and the model must not emit once it is gone. A copy would not count.
    QObject::connect(m, signal, [this] { n++; });
  }
  int count() const { return n; }
  int n = 0;
};

class Model : public ::testing::Test {
 protected:
  std::unique_ptr<AppModel> make() {
    AppModel::Options o;
    o.dataDir = "/data";
    o.core = FakeCore::table();
    return std::make_unique<AppModel>(o);
  }
  FakeCore fake;
};

TEST_F(Model, FailedStartKeepsTheErrorAndClosesNothing) {
  fake.openReply(R"({"error":"Another copy of Quillmere+ is using this data folder."})");
  auto m = make();
  m->start();
  m->start();
  EXPECT_EQ(fake.opens(), 1);  // a failed start is not retried
  EXPECT_EQ(m->startError(), QString("Another copy of Quillmere+ is using this data folder."));
  EXPECT_EQ(m->snap(), Snapshot{});
  EXPECT_FALSE(m->pumpRunning());
  // The first snapshot is read only after a successful open, so no method has been called.
  EXPECT_TRUE(fake.calls().empty());
  m->stop();
  EXPECT_EQ(fake.closes(), 0);
  // The one string is open's error reply, which is released although the start failed.
  EXPECT_EQ(fake.freed(), 1);
}

TEST_F(Model, StopBeforeStartClosesNothing) {
  auto m = make();
  m->stop();
  EXPECT_EQ(fake.closes(), 0);
}

TEST_F(Model, StartReadsOnceAndStopClosesOnce) {
  fake.reply("snapshot", snapshotReply(0));
  auto m = make();
  m->start();
  m->start();
  EXPECT_EQ(fake.opens(), 1);
  EXPECT_TRUE(m->snap().signedIn);
  EXPECT_TRUE(m->pumpRunning());
  m->stop();
  m->stop();
  EXPECT_FALSE(m->pumpRunning());
  EXPECT_EQ(fake.closes(), 1);
}

TEST_F(Model, BadSnapshotsKeepTheOldOne) {
  fake.reply("snapshot", snapshotReply(0, "Desk"));
  auto m = make();
  m->start();
  Snapshot good = m->snap();
  // Connected after start(), so the first publication is not counted and the final count must be
  // 0.
  Count changed(m.get(), &AppModel::snapshotChanged);
  std::string mistyped = snapshotReply(0);
  mistyped.replace(mistyped.find("true"), 4, "\"yes\"");  // "signed_in": "yes"
  // ":0," first occurs after "recovered", and 9223372036854775808 is 2^63, one more than an
  // int64_t holds. The last reply is a complete envelope whose result is 3000 arrays deep.
  const std::vector<std::string> bads = {
      "garbage",
      R"({"result":{}})",  // no "ok"
      mistyped,
      snapshotReply(0).replace(snapshotReply(0).find(":0,"), 3, ":9223372036854775808,"),
      R"({"ok":true,"result":)" + std::string(3000, '[') + std::string(3000, ']') + "}",
  };
  for (const std::string& bad : bads) {
    fake.reply("snapshot", bad);
    int freedBefore = fake.freed();
    m->refresh();
    // Exactly one string per refresh: the snapshot reply is released though it is unusable, and no
    // recovered list is fetched after it.
    EXPECT_EQ(fake.freed(), freedBefore + 1) << bad.substr(0, 60);
    EXPECT_EQ(m->snap(), good) << bad.substr(0, 60);
  }
  EXPECT_EQ(changed.count(), 0);
  m->stop();
  EXPECT_EQ(fake.freed(), fake.allocated());
}

TEST_F(Model, EqualSnapshotsPublishOnceAndCountsReloadTheList) {
  fake.reply("snapshot", snapshotReply(2));
  fake.reply("recovered", kOneRecovered);
  auto m = make();
  Count changed(m.get(), &AppModel::snapshotChanged);
  Count listed(m.get(), &AppModel::recoveredChanged);
  m->start();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(listed.count(), 1);  // 0 -> 2
  m->refresh();
  EXPECT_EQ(changed.count(), 1);  // equal: nothing published
  EXPECT_EQ(listed.count(), 1);   // same count, list not empty
  fake.reply("snapshot", snapshotReply(3));
  m->refresh();
  EXPECT_EQ(listed.count(), 2);  // 2 -> 3
  // The same count while the list is empty reloads; the failed reload publishes an empty list.
  fake.reply("recovered", R"({"ok":true,"result":null})");
  fake.reply("snapshot", snapshotReply(4));
  m->refresh();
  // To CoreClient an ok with a null result is no empty list but an "Unexpected reply" error; the
  // model drops the old entry rather than keep it beside a new count.
  EXPECT_TRUE(m->recovered().isEmpty());
  EXPECT_EQ(listed.count(), 3);
  m->refresh();
  // The count is still 4, but the list is empty, so the refresh tries the reload again and signals
  // again.
  EXPECT_EQ(listed.count(), 4);
  fake.reply("snapshot", snapshotReply(0));
  m->refresh();
  m->refresh();
  EXPECT_EQ(listed.count(), 5);  // 4 -> 0 once; 0 kept with an empty list: no reload
  m->stop();
}

TEST_F(Model, ShowReplacesThePendingAlert) {
  auto m = make();
  m->confirm("Remove?", "It goes.", "Remove", true, [] {});
  QUuid first = m->alert()->id;
  EXPECT_EQ(m->alert()->confirm, QString("Remove"));
  m->show("That didn't work", "No.");
  ASSERT_TRUE(m->alert());
  EXPECT_NE(m->alert()->id, first);
  EXPECT_FALSE(m->alert()->confirm);
  EXPECT_FALSE(m->alert()->destructive);
  m->clearAlert();
  EXPECT_FALSE(m->alert());
}

TEST_F(Model, RunShowsTheFailureRefreshesThenCompletes) {
  fake.reply("snapshot", snapshotReply(0, "Desk"));
  fake.reply("rename_device", R"({"error":"Use a name of 1 to 64 characters.","ok":false})");
  auto m = make();
  m->start();
  // Changed only after start(), and nothing signals the pump, so "Renamed" can come only from the
  // refresh that run() makes.
  fake.reply("snapshot", snapshotReply(0, "Renamed"));
  std::vector<std::string> seen;
  bool done = false;
  m->run("rename_device", {{"name", ""}}, [&] {
    // Read inside the completion to pin the order: a completion before the alert would record "",
    // one before the refresh "Desk".
    seen.push_back(m->alert() ? m->alert()->message.toStdString() : "");
    seen.push_back(m->snap().deviceName.toStdString());
    done = true;
  });
  ASSERT_TRUE(eventuallyQt([&] { return done; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"Use a name of 1 to 64 characters.", "Renamed"}));
  EXPECT_EQ(m->alert()->title, "That didn't work");
  m->stop();
}

TEST_F(Model, CompletionsAfterStopAreDropped) {
  fake.reply("snapshot", snapshotReply(0));
  auto m = make();
  m->start();
  bool done = false;
  bool workRan = false;
  m->run(
      [&](const CoreClient&) -> CoreResult<> {
        workRan = true;
        return failed(coreError("late"));
      },
      [&] { done = true; });
  // The work is already handed over and stop() does not take it back: it still runs, but neither
  // its error nor its completion reaches the model.
  m->stop();
  ASSERT_TRUE(eventuallyQt([&] { return workRan; }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(done);
  EXPECT_FALSE(m->alert());
}

TEST_F(Model, CallInBackgroundAnswersOnTheModelsThread) {
  fake.reply("snapshot", snapshotReply(0));
  fake.reply("restore_recovered", R"({"ok":true,"result":{"path":"/home/a/b.txt"}})");
  auto m = make();
  m->start();
  std::optional<CoreResult<RestoreResult>> got;
  bool onModelThread = false;
  m->callInBackground<RestoreResult>("restore_recovered", {{"path", "/d/x"}},
                                     [&](CoreResult<RestoreResult> r) {
                                       onModelThread = QThread::currentThread() == m->thread();
                                       got = std::move(r);
                                     });
  EXPECT_FALSE(got);  // returns at once; the answer comes through the event loop
  ASSERT_TRUE(eventuallyQt([&] { return got.has_value(); }));
  EXPECT_TRUE(onModelThread);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->path, "/home/a/b.txt");
  EXPECT_EQ(fake.lastArgs(), R"({"path":"/d/x"})");

  fake.reply("restore_recovered",
             R"({"error":"That recovered file is no longer there.","ok":false})");
  // Emptied, or the next wait would end at once on the previous answer.
  got.reset();
  m->callInBackground<RestoreResult>("restore_recovered", {{"path", "/d/x"}},
                                     [&](CoreResult<RestoreResult> r) { got = std::move(r); });
  ASSERT_TRUE(eventuallyQt([&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), coreError("That recovered file is no longer there."));

  // An answer that arrives after stop() is dropped; a call after stop() is never sent.
  auto restores = [&] {
    auto c = fake.calls();
    return std::count(c.begin(), c.end(), "restore_recovered");
  };
  got.reset();
  m->callInBackground<RestoreResult>("restore_recovered", {{"path", "/d/x"}},
                                     [&](CoreResult<RestoreResult> r) { got = std::move(r); });
  m->stop();
  // The success, the failure and the call made just before stop() give 3: that last one still
  // reaches the core and only its answer is dropped. The call below leaves the count at 3.
  ASSERT_TRUE(eventuallyQt([&] { return restores() == 3; }));
  m->callInBackground<RestoreResult>("restore_recovered", {{"path", "/d/x"}},
                                     [&](CoreResult<RestoreResult> r) { got = std::move(r); });
  QCoreApplication::processEvents();
  EXPECT_FALSE(got);
  EXPECT_EQ(restores(), 3);
}

TEST_F(Model, SinceStartRunsOnTheModelsClock) {
  // Shared with the clock lambda, so the clock stays valid however long the options are kept;
  // atomic, so the test can move it while another thread reads it.
  auto t = std::make_shared<std::atomic<int64_t>>(1000);
  AppModel::Options o;
  o.dataDir = "/data";
  o.core = FakeCore::table();
  o.now = [t] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*t)); };
  AppModel m(o);
  EXPECT_EQ(m.sinceStart(), std::chrono::steady_clock::duration::zero());
  *t += 8001;
  // The clock went from 1000 to 9001 ms, and 9001 - 1000 = 8001. No start() was needed for it to
  // run.
  EXPECT_EQ(m.sinceStart(), std::chrono::milliseconds(8001));
}

TEST_F(Model, PumpDeliversThroughTheModelsThread) {
  fake.reply("snapshot", snapshotReply(0, "Desk"));
  auto m = make();
  m->start();
  fake.reply("snapshot", snapshotReply(0, "Moved"));
  // No refresh() follows, so only the pump's own read can bring "Moved", and it is published while
  // the event loop runs.
  fake.signal();
  EXPECT_TRUE(eventuallyQt([&] { return m->snap().deviceName == "Moved"; }));
  m->stop();
}

// A pump read that began before a sign-out and answers after the refresh that showed it must
// not put the signed-in snapshot back: the window would flip to the main view and back.
TEST_F(Model, ASlowPumpReadNeverUndoesALaterRefresh) {
  fake.reply("snapshot", snapshotReply(0, "Desk", true));
  auto m = make();
  m->start();
  ASSERT_TRUE(m->snap().signedIn);
  std::vector<std::pair<bool, std::string>> shown;
  QObject::connect(m.get(), &AppModel::snapshotChanged, [&] {
    shown.emplace_back(m->snap().signedIn, m->snap().deviceName.toStdString());
  });

  // Armed after start(), whose own snapshot read would otherwise be the one held.
  fake.holdNext("snapshot");
  fake.signal();  // the pump reads "signed in" and is slow to return it
  // Without this wait the pump might pick up the signed-out reply, or refresh() could itself
  // become the held call and block the test before release().
  ASSERT_TRUE(eventually([&] { return fake.holding(); }));
  fake.reply("snapshot", snapshotReply(0, "Desk", false));  // signed out meanwhile
  m->refresh();
  EXPECT_FALSE(m->snap().signedIn);

  fake.release();
  // A later change: the pump's next read is queued behind its slow one, so once it is shown
  // the slow one has been handled too.
  fake.reply("snapshot", snapshotReply(0, "Later", false));
  fake.signal();
  ASSERT_TRUE(eventuallyQt([&] { return m->snap().deviceName == "Later"; }));
  // Two publications and no {true, "Desk"} between them: the late signed-in answer was discarded,
  // not shown and then corrected.
  EXPECT_EQ(shown, (std::vector<std::pair<bool, std::string>>{{false, "Desk"}, {false, "Later"}}));
  m->stop();
}

}  // namespace
}  // namespace qmr::app
