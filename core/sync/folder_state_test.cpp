/*
 * Runs a FolderState against real files in a temporary directory with a fake clock, comparing what
 * it holds in memory with what lands on disk. Most tests lay out the index file, the identity file
 * or the folder first and then call open(), which acts as a program start because saved state is
 * read there. Methods ending in Locked, and look(), are called with mutex() held; the lock is
 * given back before save(), scan() or Gen(). The last two tests call create() themselves because
 * they need a change callback, and they use real time and real threads to check how it runs.
 */
#include "core/sync/folder_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/sync/casefold.h"
#include "core/sync/folder_errors.h"
#include "core/sync/folder_identity.h"
#include "core/sync/folder_test_util.h"
#include "core/sync/index_file.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using testing::ent;
using testing::kSecond;
using testing::LogCapture;
using testing::putFile;

// The ID handed to create() as this device's own. Entries for changes found on the local disk
// carry it as origin, while kPeer marks entries that came from elsewhere, so a test can tell
// whether an entry was rewritten.
constexpr std::string_view kMe = "MEMEMEMEMEMEMEME";
constexpr std::string_view kPeer = "PEERPEERPEERPEER";

// The members are public because the setup lambdas in CheckRoot reach them through a
// FolderStateTest reference, which protected access would not allow. Order matters too: tmp comes
// before root and data, whose initializers use it, and fs comes last so that its reference is
// dropped before the clock and the directory go.
class FolderStateTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(root));
    ASSERT_TRUE(makeDirs(data + "/index"));
  }

  // Calling it again simulates a restart: the new state knows only what is on disk. The old one is
  // released after create() has returned, so for a moment both exist.
  std::shared_ptr<FolderState> open(std::string id = "f1") {
    fs = FolderState::create(data, std::string(kMe), Folder{id, "Docs", root, ""}, {}, clock);
    return fs;
  }
  // The layout is spelled out here instead of being asked of FolderState, so a change of file
  // names or places shows up as failing tests.
  std::string indexFile(const std::string& id = "f1") const {
    return data + "/index/" + id + ".json";
  }
  std::string rootFile(const std::string& id = "f1") const {
    return data + "/index/" + id + ".root";
  }
  // The fake clock stands still unless a test advances it, which is why generations and entry
  // times can be compared for exact equality.
  int64_t now() const { return clock.wallNanos(); }

  TempDir tmp;
  FakeClock clock;
  std::string root = tmp.file("folder");
  std::string data = tmp.file("data");
  std::shared_ptr<FolderState> fs;
};

TEST_F(FolderStateTest, LoadsTheIndexFileAllOrNothing) {
  const std::string goodFiles = "{\"a\":{\"s\":1,\"m\":2,\"o\":\"PEERPEERPEERPEER\"}}";
  // A file counts as loaded only if all of it decodes. In the garbled and mistyped cases a valid
  // gen of 77 stands before the damage, yet the expected generation is the current time and the
  // index is empty.
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool loaded;
    int64_t gen;  // 0: the current time
  } cases[] = {
      {"no file", std::nullopt, false, 0},
      {"good", "{\"gen\":77,\"files\":" + goodFiles + "}", true, 77},
      {"gen 0 takes the current time", "{\"gen\":0,\"files\":" + goodFiles + "}", true, 0},
      {"gen absent", "{\"files\":" + goodFiles + "}", true, 0},
      {"files null: gen ignored too", "{\"gen\":77,\"files\":null}", false, 0},
      {"files absent", "{\"gen\":77}", false, 0},
      {"garbled", "{\"gen\":77,\"files\":{\"a\":{\"s\":1", false, 0},
      {"mistyped", "{\"gen\":77,\"files\":{\"a\":{\"s\":\"1\"}}}", false, 0},
      {"binary junk", std::string("\x00\xff\x01", 3), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(indexFile().c_str());
    if (c.text) {
      ASSERT_TRUE(writeFile(indexFile(), *c.text));
    }
    // Gives the cases different current times, so a generation left over from an earlier case
    // cannot pass. The third case, for instance, runs at the start time plus 3 s and must report
    // exactly that.
    clock.advance(1s);
    open();
    EXPECT_EQ(fs->Gen(), c.gen == 0 ? now() : c.gen);
    if (c.loaded) {
      // The text gives only s, m and o: the flags left out read as false and the missing base as
      // 0.
      EXPECT_EQ(fs->snapshot(), (Index{{"a", ent(1, 2, false, false, kPeer)}}));
    } else {
      EXPECT_TRUE(fs->snapshot().empty());
    }
    // Holds for the damaged files as well: an unreadable index is treated as an empty one and is
    // not reported as a problem of the folder.
    EXPECT_EQ(fs->Problem(), "");
  }
}

TEST_F(FolderStateTest, AnIndexPathThatIsADirectoryLoadsEmpty) {
  ASSERT_TRUE(makeDirs(indexFile()));
  open();
  EXPECT_TRUE(fs->snapshot().empty());
  EXPECT_EQ(fs->Gen(), now());
}

TEST_F(FolderStateTest, IdentityFileIsTrimmed) {
  // Spaces, tabs, CR and LF are stripped at both ends, so a file ending in a line break still
  // compares equal to a computed identity. A file of white space alone gives "", the same as no
  // file.
  struct Case {
    std::optional<std::string> text;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"2:8404981391414c5f", "2:8404981391414c5f"},
      {"  \t2:8404981391414c5f\n", "2:8404981391414c5f"},
      {"12345\r\n", "12345"},
      {" \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ::unlink(rootFile().c_str());
    if (c.text) {
      ASSERT_TRUE(writeFile(rootFile(), *c.text));
    }
    open();
    EXPECT_EQ(fs->rootIDForTest(), c.want);
  }
}

TEST_F(FolderStateTest, SavesCompactOnlyWhenChangedAndNeverWhenRemoved) {
  open();
  fs->save();
  EXPECT_FALSE(exists(indexFile()));  // nothing changed yet
  {
    // Guards the direct edits of the map; the block ends before Gen() and save(), which are called
    // without the lock.
    Lock l(fs->mutex());
    fs->filesLocked()["gone"] = ent(0, 1767225600123456789, true, false, kMe);
    fs->filesLocked()["all"] = ent(12, -5, true, true, kPeer, 77);
    // Does two things the test relies on: it sets the generation to the current time and marks the
    // index as changed. Without the mark, save() would write nothing, as the first call above
    // shows.
    fs->bumpLocked();
  }
  EXPECT_EQ(fs->Gen(), now());
  fs->save();
  // Paths come out sorted, "all" before "gone" although inserted the other way round. False flags
  // and a zero base are left out, but a zero size is written. The 19-digit time must survive to
  // the last digit; it is beyond 2^53, so a detour through a double would round it.
  EXPECT_EQ(readFile(indexFile()),
            "{\"gen\":" + std::to_string(now()) +
                ",\"files\":{\"all\":{\"s\":12,\"m\":-5,\"d\":true,\"dir\":true,"
                "\"o\":\"PEERPEERPEERPEER\",\"b\":77},\"gone\":{\"s\":0,\"m\":1767225600123456789,"
                "\"d\":true,\"o\":\"MEMEMEMEMEMEMEME\"}}}");
  struct stat st;
  ASSERT_EQ(::stat(indexFile().c_str(), &st), 0);
  // The index lists the names in the folder, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(indexFile() + ".tmp"));

  // A reload gives back what was saved.
  const Index saved = fs->snapshot();
  const int64_t gen = fs->Gen();
  open();
  EXPECT_EQ(fs->snapshot(), saved);
  EXPECT_EQ(fs->Gen(), gen);

  // Clears the earlier result, so that the file's absence further down proves the save after
  // setRemoved() wrote nothing, even with a change pending.
  ASSERT_EQ(::unlink(indexFile().c_str()), 0);
  {
    Lock l(fs->mutex());
    fs->bumpLocked();
  }
  fs->setRemoved();
  EXPECT_TRUE(fs->isRemoved());
  fs->save();
  EXPECT_FALSE(exists(indexFile()));
  {
    Lock l(fs->mutex());
    // The identity file obeys the same rule as the index: once the folder is removed, adopting a
    // root no longer creates it.
    fs->adoptRootLocked("9:0000000000000009");
  }
  EXPECT_FALSE(exists(rootFile()));
}

TEST_F(FolderStateTest, AFailedSaveIsLoggedAndRetriedLater) {
  open();
  {
    Lock l(fs->mutex());
    fs->filesLocked()["a"] = ent(1, 2, false, false, kMe);
    fs->bumpLocked();
  }
  // The index file's place is taken by a directory: the rename fails.
  ASSERT_TRUE(makeDirs(indexFile() + "/x"));
  {
    // The capture covers only the failing save, so the count of one line below is not disturbed by
    // the retry.
    LogCapture log;
    fs->save();
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[Docs] could not save the index: ")) << lines[0];
  }
  EXPECT_FALSE(exists(indexFile() + ".tmp"));
  // Clears the way without another bumpLocked(), so the next save has only the mark kept from the
  // failed attempt to go by.
  removeTree(indexFile());
  fs->save();  // still marked changed: this one writes it
  auto loaded = decodeIndexFile(readFile(indexFile()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->files, fs->snapshot());
}

// Pasted into the path, this ID would turn data/index/../config.json into data/config.json,
// outside the index directory. The two files planted there show both directions: nothing is read
// from them and nothing is written over them.
TEST_F(FolderStateTest, AFolderIDThatIsNoPlainNameNamesNoFile) {
  ASSERT_TRUE(writeFile(data + "/config.json", "{\"keep\":true}"));
  ASSERT_TRUE(writeFile(data + "/config.root", "1:0000000000000001"));
  open("../config");
  EXPECT_TRUE(fs->snapshot().empty());
  EXPECT_EQ(fs->rootIDForTest(), "");  // "../config.root" was not read
  // Starts after open(), so only messages from adopting and saving are counted. Adopting writes at
  // once and save() runs later, which fixes the order of the two expected lines.
  LogCapture log;
  {
    Lock l(fs->mutex());
    fs->filesLocked()["a"] = ent(1, 2, false, false, kMe);
    fs->bumpLocked();
    fs->adoptRootLocked("7:0000000000000007");
  }
  fs->save();
  EXPECT_EQ(readFile(data + "/config.json"), "{\"keep\":true}");
  EXPECT_EQ(readFile(data + "/config.root"), "1:0000000000000001");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[Docs] could not save which folder is synced: bad folder ID",
                                      "[Docs] could not save the index: bad folder ID"}));
}

TEST_F(FolderStateTest, AdoptRootWritesTheIdentityFile) {
  open();
  Lock l(fs->mutex());
  // An empty identity has nothing to record, so no file appears.
  fs->adoptRootLocked("");
  EXPECT_FALSE(exists(rootFile()));
  fs->adoptRootLocked("2:8404981391414c5f");
  EXPECT_EQ(readFile(rootFile()), "2:8404981391414c5f");
  // A failing write is logged; the identity applies in memory anyway.
  ASSERT_EQ(::unlink(rootFile().c_str()), 0);
  // A directory in the identity file's place makes the write fail.
  ASSERT_TRUE(makeDirs(rootFile() + "/x"));
  LogCapture log;
  fs->adoptRootLocked("3:0000000000000003");
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[Docs] could not save which folder is synced: ")) << lines[0];
  // The lock is held up to here for adoptRootLocked(); rootIDForTest() is called without it.
  l.unlock();
  EXPECT_EQ(fs->rootIDForTest(), "3:0000000000000003");
}

TEST_F(FolderStateTest, CheckRoot) {
  // The two pointers are the expected results of checkRootLocked(true) and checkRootLocked(false).
  // They differ only for an emptied folder, where deletions pass and copying is refused; a
  // vanished or different directory refuses both.
  struct Case {
    const char* name;
    std::function<void(FolderStateTest&)> setup;
    bool emptied;
    const Error* deleting;  // null: passes
    const Error* copying;
  } cases[] = {
      {"fine, no identity recorded yet", [](FolderStateTest&) {}, false, nullptr, nullptr},
      {"fine, identity recorded",
       [](FolderStateTest& t) { ASSERT_TRUE(writeFile(t.rootFile(), folderIdentity(t.root))); },
       false, nullptr, nullptr},
      {"path vanished, no identity recorded", [](FolderStateTest& t) { removeTree(t.root); }, false,
       &errNotThisFolder, &errNotThisFolder},
      {"another directory",
       [](FolderStateTest& t) { ASSERT_TRUE(writeFile(t.rootFile(), "1:0000000000000001")); },
       false, &errNotThisFolder, &errNotThisFolder},
      {"emptied: deletions still apply", [](FolderStateTest&) {}, true, nullptr, &errEmptied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is made anew for each case, so files and identity from the previous one cannot leak
    // in.
    removeTree(root);
    ASSERT_TRUE(makeDirs(root));
    ::unlink(rootFile().c_str());
    // Must run before open(), which is when the identity file is read.
    c.setup(*this);
    if (c.emptied) {
      ASSERT_TRUE(putFile(root + "/a", "x", now() - 10 * kSecond));
      // An empty directory is not enough to count as emptied: the first case has one and passes
      // both checks. The first scan has to record a file and the second has to find it gone.
      open();
      fs->scan();
      ASSERT_EQ(::unlink((root + "/a").c_str()), 0);
      fs->scan();
      ASSERT_TRUE(fs->emptiedForTest());
    } else {
      open();
    }
    Lock l(fs->mutex());
    auto del = fs->checkRootLocked(true);
    auto copy = fs->checkRootLocked(false);
    if (c.deleting == nullptr) {
      EXPECT_TRUE(del);
    } else {
      ASSERT_FALSE(del);
      EXPECT_TRUE(del.error().is(*c.deleting));
      // The text is compared as well as the kind, so the error must arrive without a prefix added
      // by wrap().
      EXPECT_EQ(del.error().message, c.deleting->message);
    }
    if (c.copying == nullptr) {
      EXPECT_TRUE(copy);
    } else {
      ASSERT_FALSE(copy);
      EXPECT_TRUE(copy.error().is(*c.copying));
      EXPECT_EQ(copy.error().message, c.copying->message);
    }
  }
}

TEST_F(FolderStateTest, RefreshRecordsWhatTheDiskShows) {
  // The clock is not advanced in this test, so t equals now() throughout. A new directory is
  // expected with time t, which means its time comes from the folder's clock and not from the
  // disk.
  const int64_t t = now();
  const int64_t old = t - 100 * kSecond;
  struct Case {
    const char* name;
    std::optional<Entry> indexed;
    std::function<void(const std::string& path)> disk;
    // Base holds the time of a deletion that is later than the file replacing it. A file from old,
    // after a deletion at old + 50 s, gets base old + 50 s; after a deletion at old it gets 0. In
    // the unchanged case the times differ by 1 s, inside the 1.5 s tolerance, so the indexed time
    // and origin both stay.
    std::optional<Entry> want;  // after the refresh
    bool bumped;
    bool hasDisk;
  } cases[] = {
      {"nothing anywhere", std::nullopt, [](const std::string&) {}, std::nullopt, false, false},
      {"deleted, still nothing", ent(0, old, true, false, kPeer), [](const std::string&) {},
       ent(0, old, true, false, kPeer), false, false},
      {"new file, even one just written", std::nullopt,
       [t](const std::string& p) { ASSERT_TRUE(putFile(p, "abc", t)); },
       ent(3, t, false, false, kMe), true, true},
      {"unchanged file keeps origin", ent(3, old + kSecond, false, false, kPeer),
       [old](const std::string& p) { ASSERT_TRUE(putFile(p, "abc", old)); },
       ent(3, old + kSecond, false, false, kPeer), false, true},
      {"file back after a deletion: base is the deletion",
       ent(0, old + 50 * kSecond, true, false, kPeer),
       [old](const std::string& p) { ASSERT_TRUE(putFile(p, "abc", old)); },
       ent(3, old, false, false, kMe, old + 50 * kSecond), true, true},
      {"file back, newer than the deletion: no base", ent(0, old, true, false, kPeer),
       [old](const std::string& p) { ASSERT_TRUE(putFile(p, "abc", old)); },
       ent(3, old, false, false, kMe), true, true},
      {"size changed", ent(4, old, false, false, kPeer),
       [old](const std::string& p) { ASSERT_TRUE(putFile(p, "abc", old)); },
       ent(3, old, false, false, kMe), true, true},
      // The directory counts as deleted when the file was found: the file is the later change.
      {"an empty file where a directory was", ent(0, old, false, true, kPeer),
       [old](const std::string& p) { ASSERT_TRUE(putFile(p, "", old)); },
       ent(0, old, false, false, kMe, t), true, true},
      {"new directory", std::nullopt, [](const std::string& p) { ASSERT_TRUE(makeDirs(p)); },
       ent(0, t, false, true, kMe), true, true},
      {"known directory", ent(0, old, false, true, kPeer),
       [](const std::string& p) { ASSERT_TRUE(makeDirs(p)); }, ent(0, old, false, true, kPeer),
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left either a directory or a plain file at p, hence both ways of
    // removing it.
    removeTree(root + "/p");
    ::unlink((root + "/p").c_str());
    ::unlink(indexFile().c_str());
    if (c.indexed) {
      // Generation 5 cannot be mistaken for the current time, so it shows below whether the
      // refresh bumped the index.
      ASSERT_TRUE(writeFile(indexFile(), encodeIndexFile(5, {{"p", *c.indexed}})));
    }
    c.disk(root + "/p");
    open();
    Lock l(fs->mutex());
    Refresh r = fs->refreshLocked("p");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.entry, c.want);
    EXPECT_EQ(r.disk.has_value(), c.hasDisk);
    auto it = fs->filesLocked().find("p");
    // Uses find() because operator[] would insert an entry and hide that the refresh had recorded
    // none.
    EXPECT_EQ(it == fs->filesLocked().end() ? std::optional<Entry>() : it->second, c.want);
    l.unlock();
    // Without an indexed entry there is no index file, so the generation is the current time with
    // or without a bump. Only cases that load one can still show 5.
    EXPECT_EQ(fs->Gen(), c.bumped || !c.indexed ? now() : 5);
  }
}

TEST_F(FolderStateTest, LookRefusesWhatIsNotAFileOrDirectory) {
  // The target is an existing regular file, so a lookup that followed the link would succeed and
  // the test would notice.
  ASSERT_EQ(::symlink("/etc/passwd", (root + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(makeDirs(tmp.file("outside")));
  ASSERT_TRUE(writeFile(tmp.file("outside/f"), "x"));
  ASSERT_EQ(::symlink(tmp.file("outside").c_str(), (root + "/dirlink").c_str()), 0);
  ASSERT_TRUE(writeFile(root + "/file", "x"));
  open();
  Lock l(fs->mutex());
  // Here something exists but cannot be synced, so look() returns an error and refreshLocked()
  // passes it on with no entry. That differs from the next loop, where success with an empty value
  // means nothing is there.
  for (const char* rel : {"link", "fifo", "dirlink"}) {
    SCOPED_TRACE(rel);
    auto r = fs->look(rel);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errNotRegular));
    Refresh ref = fs->refreshLocked(rel);
    ASSERT_TRUE(ref.err);
    EXPECT_TRUE(ref.err->is(errNotRegular));
    EXPECT_FALSE(ref.entry);
  }
  // The file behind dirlink/f really exists in the outside directory, yet it counts as absent,
  // just like a path below a plain file.
  for (const char* rel : {"missing", "file/below", "dirlink/f", "missing/deeper"}) {
    SCOPED_TRACE(rel);
    auto r = fs->look(rel);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);  // nothing there (a link on the way is never followed)
  }
  EXPECT_TRUE(fs->filesLocked().empty());
}

TEST_F(FolderStateTest, StopsPull) {
  // Errors that concern the whole folder stop a pull, even when wrapped twice; those about a
  // single path let it go on. The last case shows that an error built with fail() does not count
  // merely because its text speaks of an empty folder.
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {errUnsynced, true},
      {errNotThisFolder, true},
      {errEmptied, true},
      {wrap("transfer", errEmptied), true},
      {wrap("a", wrap("b", errNotThisFolder)), true},
      {errNotRegular, false},
      {errCaseClash, false},
      {fail(Code::Unavailable, "this folder is empty on this device, so nothing is copied into it"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.text());
    EXPECT_EQ(stopsPull(c.err), c.want);
  }
}

TEST_F(FolderStateTest, CaseInsensitiveFlagFollowsTheVolume) {
  open();
  Lock l(fs->mutex());
  // On a case-sensitive volume look() never reports a clash.
  ASSERT_FALSE(caseInsensitive(root));
  ASSERT_TRUE(writeFile(root + "/Name", "x"));
  // Only "Name" exists, so "name" must come back as a plain absence and not as an error.
  auto r = fs->look("name");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(FolderStateTest, WaitScannedReturnsAfterTheFirstScanOrTheStop) {
  open();
  // A deadline of the present moment turns the wait into a poll, which answers false at once while
  // no scan has finished.
  EXPECT_FALSE(fs->waitScannedUntil(clock.now()));
  fs->scan();
  EXPECT_TRUE(fs->waitScannedUntil(clock.now()));
  // Has no deadline, so it returns only because the scan above already gave the signal.
  fs->waitScanned();

  // A removed folder never gives the signal: only the stop ends the wait.
  open();
  fs->setRemoved();
  fs->scan();
  EXPECT_FALSE(fs->waitScannedUntil(clock.now()));
  // The thread holds its own reference to the state. closeStop() may run before or after
  // waitScanned() begins; either way the wait must end.
  std::thread stopper([f = fs] { f->closeStop(); });
  fs->waitScanned();
  stopper.join();
  EXPECT_TRUE(fs->stopClosed());
}

TEST_F(FolderStateTest, TheChangeCallbackRunsOnItsOwnThreadWithoutTheLock) {
  Mutex mu{"leaf"};
  CondVar cv;
  int calls = 0;
  std::thread::id where;
  // The callback reads this variable by reference, so it has to be assigned before scan(), which
  // sets the callback off.
  std::shared_ptr<FolderState> self;
  fs = FolderState::create(
      data, std::string(kMe), Folder{"f1", "Docs", root, ""},
      [&] {
        // The folder's lock is free: the engine's callback may read the folder.
        (void)self->Gen();
        Lock l(mu);
        calls++;
        where = std::this_thread::get_id();
        cv.notifyAll();
      },
      clock);
  self = fs;
  ASSERT_TRUE(putFile(root + "/a", "x", now() - 10 * kSecond));
  fs->scan();
  {
    Lock l(mu);
    // Real time is needed here, since a deadline on the fake clock would not come closer by
    // itself.
    Time deadline = realClock().now() + 10s;
    while (calls == 0 && realClock().waitUntil(cv, l, deadline)) {
    }
    EXPECT_EQ(calls, 1);
    EXPECT_NE(where, std::this_thread::get_id());
  }
  // Runs after the block above has released mu, which the callback needs in order to finish. The
  // callback refers to locals of this test, so its thread has to end before they do.
  fs->join();
  self.reset();
}

TEST_F(FolderStateTest, DroppingTheLastReferenceNeverWaitsForARunningCallback) {
  // The engine's callback takes the engine's lock; the engine may drop a folder holding it.
  std::mutex engineLock;  // plain: stands for a lock of another concern
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, done = false;
  fs = FolderState::create(
      data, std::string(kMe), Folder{"f1", "Docs", root, ""},
      [&] {
        {
          // A separate block, so that m is free again before the callback blocks on engineLock;
          // otherwise the test thread could not get m to see entered.
          std::lock_guard g(m);
          entered = true;
          cv.notify_all();
        }
        std::lock_guard hold(engineLock);
        std::lock_guard g(m);
        done = true;
        cv.notify_all();
      },
      clock);
  ASSERT_TRUE(putFile(root + "/a", "x", now() - 10 * kSecond));
  // Taken before the scan, so the callback is sure to get stuck at its second step.
  std::unique_lock held(engineLock);
  fs->scan();
  {
    std::unique_lock g(m);
    // Makes sure the callback is already running when the reference is dropped; without this wait
    // the reset might come before it had started.
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return entered; }));
  }
  // Waiting for the callback here would be a deadlock: this thread holds engineLock and the
  // callback cannot go on without it.
  fs.reset();  // returns although the callback is blocked on engineLock
  held.unlock();
  std::unique_lock g(m);
  // Since done is set only after engineLock is released, this also shows that the callback ran to
  // that point after the test had dropped its reference.
  EXPECT_TRUE(cv.wait_for(g, 10s, [&] { return done; }));
}

}  // namespace
}  // namespace qmr
