#include "core/sync/serve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/sync/folder_state.h"
#include "core/sync/folder_test_util.h"
#include "core/sync/pull.h"
#include "tests/support/await.h"
#include "tests/support/fails_with.h"
#include "tests/support/hang_guard.h"
#include "tests/support/link_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using qmr::testing::FailsWith;
using testing::ent;
using testing::kSecond;
using testing::putFile;

constexpr std::string_view kMe = "MEMEMEMEMEMEMEME";

// The served stream, counting the writes that reach it. `inner` is set by the serving task
// before it serves; the test reads `writes` once the replies have arrived.
class WriteCounter final : public Conn {
 public:
  Result<size_t> read(std::span<uint8_t> b) override { return inner->read(b); }
  Result<> write(std::span<const uint8_t> d) override {
    writes++;
    return inner->write(d);
  }
  using Conn::write;
  void close() override { inner->close(); }
  void setReadDeadline(Time t) override { inner->setReadDeadline(t); }
  void setWriteDeadline(Time t) override { inner->setWriteDeadline(t); }
  Clock& clock() override { return inner->clock(); }
  std::string localAddr() const override { return inner->localAddr(); }
  std::string remoteAddr() const override { return inner->remoteAddr(); }

  std::shared_ptr<Conn> inner;
  std::atomic<int> writes{0};
};

// A folder served on one end of a real link, asked from the other end.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(root));
    ASSERT_TRUE(makeDirs(data));
    ASSERT_TRUE(makeDirs(outside));
    t = realClock().wallNanos() - 100 * kSecond;
  }
  void TearDown() override {
    if (served.valid()) {
      if (asker) asker->conn().close();
      served.get();
    }
    if (links.dialler) (void)links.dialler->close();
    if (links.acceptor) (void)links.acceptor->close();
    if (fs) fs->join();
  }

  // Scans the folder (started: its task serves rescan requests), links, and starts serving
  // one stream.
  void serve() {
    // No watcher: the only scans are the first one and those that serving asks for.
    hooks.watcherErrorForTest = fail(Code::Unavailable, "off in this test");
    fs = FolderState::create(data, std::string(kMe), Folder{"f1", "Docs", root, ""}, {},
                             realClock(), hooks);
    fs->start();
    fs->waitScanned();
    auto pair = linkPair();
    ASSERT_TRUE(pair) << pair.error().text();
    links = std::move(*pair);
    auto ctx = Context::root();
    auto opened = links.dialler->open(*ctx);
    ASSERT_TRUE(opened) << opened.error().text();
    asker.emplace(*opened, links.acceptor->peer());
    // Nothing is sent until the first request, so the far end accepts once that is on its way.
    served = std::async(std::launch::async, [this] {
      auto ctx = Context::root();
      auto s = links.acceptor->accept(*ctx);
      if (!s) return;
      std::shared_ptr<Conn> stream = *s;
      if (counter) {
        counter->inner = stream;
        stream = counter;
      }
      session ss(stream, links.dialler->peer());
      serveSession(ss, [this](const std::string& id) { return id == "f1" ? fs : nullptr; });
      (*s)->close();
      ended = true;
    });
  }
  Result<Msg> ask(Msg m) {
    if (auto r = asker->send(m); !r) return r.error();
    return asker->recv();
  }
  static Msg req(std::string type, std::string folder = "f1", std::string path = "") {
    Msg m;
    m.T = std::move(type);
    m.F = std::move(folder);
    m.P = std::move(path);
    return m;
  }
  // The file's bytes as served, or the error.
  Result<std::string> fetch(const std::string& path, Entry* header = nullptr) {
    std::string got;
    auto r = asker->getFile("f1", path, [&](const Entry& e, Reader& body) -> Result<> {
      if (header) *header = e;
      uint8_t buf[4096];
      for (;;) {
        auto n = body.read(buf);
        if (!n) return n.error().is(errEOF) ? Result<>() : Result<>(n.error());
        got.append(reinterpret_cast<char*>(buf), *n);
      }
    });
    if (!r) return r.error();
    return got;
  }

  TempDir tmp;
  const std::string root = tmp.file("folder");
  const std::string data = tmp.file("data");
  const std::string outside = tmp.file("outside");
  int64_t t = 0;
  FolderTestHooks hooks;  // serve() adds "no watcher"
  std::shared_ptr<FolderState> fs;
  LinkPair links;
  std::optional<session> asker;
  std::future<void> served;
  std::atomic<bool> ended{false};
  std::shared_ptr<WriteCounter> counter;  // set before serve() to count the served writes
};

TEST_F(ServeTest, IndexRepliesAndRefusals) {
  ASSERT_TRUE(putFile(root + "/a.txt", "aaa", t));
  ASSERT_TRUE(makeDirs(root + "/d"));
  serve();
  HangGuard guard([&] { asker->conn().close(); });

  auto idx = asker->getIndex("f1");
  ASSERT_TRUE(idx) << idx.error().text();
  EXPECT_EQ(*idx, fs->snapshot());
  EXPECT_EQ(idx->size(), 2u);

  auto unknown = ask(req("index", "nope"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->T, "err");
  EXPECT_EQ(unknown->Err, "unknown folder");

  // A request we do not know is refused and serving goes on.
  for (const char* type : {"ping", "state", ""}) {
    auto r = ask(req(type));
    ASSERT_TRUE(r) << type;
    EXPECT_EQ(r->T, "err") << type;
    EXPECT_EQ(r->Err, "unknown request") << type;
  }
  auto again = asker->getIndex("f1");
  ASSERT_TRUE(again) << again.error().text();

  // Deletions are served too; an empty index is {t:"index"} alone.
  ASSERT_EQ(::unlink((root + "/a.txt").c_str()), 0);
  {
    Lock l(fs->mutex());
    fs->filesLocked().clear();
  }
  auto empty = ask(req("index"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(encodeMsg(*empty), R"({"t":"index"})");

  ASSERT_TRUE(asker->send(req("bye")));
  served.get();
  EXPECT_TRUE(ended);
}

// A reply's header leaves with its body, and the replies to requests that arrived together
// leave together.
TEST_F(ServeTest, RepliesToRequestsAskedTogetherShareOneWrite) {
  ASSERT_TRUE(putFile(root + "/a", "aaa", t));
  ASSERT_TRUE(putFile(root + "/b", "bbbb", t));
  ASSERT_TRUE(putFile(root + "/c", "cc", t));
  counter = std::make_shared<WriteCounter>();
  serve();
  HangGuard guard([&] { asker->conn().close(); });

  auto got = fetch("a");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "aaa");
  EXPECT_EQ(counter->writes.load(), 1);

  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(asker->askFile("f1", p));
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; i++) {
    std::string body;
    ASSERT_TRUE(asker->takeFile([&](const Entry&, Reader& rd) -> Result<> {
      uint8_t buf[64];
      for (;;) {
        auto n = rd.read(buf);
        if (!n) return n.error().is(errEOF) ? Result<>() : Result<>(n.error());
        body.append(reinterpret_cast<char*>(buf), *n);
      }
    }));
    bodies.push_back(body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"aaa", "bbbb", "cc"}));
  EXPECT_EQ(counter->writes.load(), 2);
}

TEST_F(ServeTest, FileRequests) {
  std::string big(600 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(putFile(root + "/big.bin", big, t));
  ASSERT_TRUE(putFile(root + "/empty", "", t));
  ASSERT_TRUE(putFile(root + "/newer", "12345", t));
  ASSERT_TRUE(putFile(root + "/grown", "12345", t));
  ASSERT_TRUE(putFile(root + "/touched", "12345", t));
  ASSERT_TRUE(putFile(root + "/gone", "x", t));
  ASSERT_TRUE(putFile(root + "/fifo", "x", t));
  ASSERT_TRUE(putFile(root + "/link", "x", t));
  ASSERT_TRUE(makeDirs(root + "/dir"));
  ASSERT_TRUE(putFile(outside + "/secret", "secret", t));
  serve();
  HangGuard guard([&] { asker->conn().close(); });

  // Changes the scan has not seen.
  ASSERT_TRUE(testing::setMTime(root + "/newer", t + kSecond));  // within 1.5 s
  ASSERT_EQ(::unlink((root + "/gone").c_str()), 0);
  ASSERT_EQ(::unlink((root + "/fifo").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::unlink((root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), (root + "/link").c_str()), 0);
  {
    Lock l(fs->mutex());
    fs->filesLocked()["dead"] = ent(0, t, true, false, kMe);
    // Indexed under a linked directory (a link that replaced a directory since).
    fs->filesLocked()["out/secret"] = ent(6, t, false, false, kMe);
  }
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);

  Entry header;
  auto got = fetch("big.bin", &header);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, big);
  EXPECT_EQ(header.Size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(header.MTime, t);
  EXPECT_EQ(header.Origin.view(), kMe);

  // A zero-byte file: a header without size and no body; the next request works.
  ASSERT_TRUE(asker->send(req("get", "f1", "empty")));
  auto h = asker->recv();
  ASSERT_TRUE(h);
  EXPECT_EQ(encodeMsg(*h), fmt::format(R"({{"t":"file","mtime":{},"origin":"{}"}})", t, kMe));

  // One second newer on disk, same size: within the tolerance, sent with the index's time.
  got = fetch("newer", &header);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "12345");
  EXPECT_EQ(header.MTime, t);

  struct Case {
    const char* path;
    const char* refusal;
  };
  const Case cases[] = {
      {"../etc/passwd", "unknown file"},  {"/etc/passwd", "unknown file"},
      {"a\\b", "unknown file"},           {"missing", "no such file"},
      {"dead", "no such file"},           {"dir", "no such file"},
      {"fifo", "cannot read file"},       {"link", "cannot read file"},
      {"out/secret", "cannot read file"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_THAT(r, FailsWith(Code::Unavailable, c.refusal)) << c.path;
  }
  auto wrongFolder = ask(req("get", "nope", "big.bin"));
  ASSERT_TRUE(wrongFolder);
  EXPECT_EQ(wrongFolder->Err, "unknown file");
  // A file that changed since it was indexed is refused, and a rescan records it.
  struct Change {
    const char* path;
    std::function<void()> change;
    std::string after;
  };
  const Change changes[] = {
      {"grown", [&] { ASSERT_TRUE(putFile(root + "/grown", "123456", t)); }, "123456"},
      {"touched", [&] { ASSERT_TRUE(testing::setMTime(root + "/touched", t + 2 * kSecond)); },
       "12345"},
  };
  for (const auto& c : changes) {
    c.change();
    uint64_t scans = fs->scansForTest();
    auto r = fetch(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_THAT(r, FailsWith(Code::Unavailable, "file changed, try again")) << c.path;
    ASSERT_TRUE(fs->awaitScansForTest(scans + 1, 20s)) << c.path;
    auto again = fetch(c.path);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, c.after);
  }
  // A file deleted since the last scan is the same: the index is behind the disk, not this
  // device broken, so the peer hears "file changed, try again" (and does not back off) and a
  // rescan is asked for; once the scans record the deletion (a file stays missing a moment
  // first), the answer is "no such file".
  EXPECT_THAT(fetch("gone"), FailsWith(Code::Unavailable, "file changed, try again"));
  ASSERT_TRUE(eventually([&] {
    Lock l(fs->mutex());
    auto it = fs->filesLocked().find("gone");
    return it != fs->filesLocked().end() && it->second.Deleted;
  }));
  EXPECT_THAT(fetch("gone"), FailsWith(Code::Unavailable, "no such file"));
}

TEST_F(ServeTest, AFileThatShrinksWhileSentBreaksTheStream) {
  std::string big(8 << 20, 'z');
  ASSERT_TRUE(putFile(root + "/big.bin", big, t));
  serve();
  HangGuard guard([&] { asker->conn().close(); });
  std::string got;
  auto r = asker->getFile("f1", "big.bin", [&](const Entry& e, Reader& body) -> Result<> {
    EXPECT_EQ(e.Size, static_cast<int64_t>(big.size()));
    // The server is held up by the link's window long before the end of the file.
    EXPECT_EQ(::truncate((root + "/big.bin").c_str(), 1000), 0);
    uint8_t buf[65536];
    for (;;) {
      auto n = body.read(buf);
      if (!n) return n.error();
      got.append(reinterpret_cast<char*>(buf), *n);
    }
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(isConnError(r.error())) << r.error().text();
  EXPECT_LT(got.size(), big.size());
  served.get();
  EXPECT_TRUE(ended);
}

// A file the system will not open for this user: the asking peer hears "cannot read file",
// and this device, where it can be fixed, says so in the folder's notice and its log.
TEST_F(ServeTest, AFileThatCannotBeOpenedHereIsNamedUntilItIsServed) {
  ASSERT_TRUE(putFile(root + "/locked.txt", "l", t));
  ASSERT_TRUE(putFile(root + "/busy.txt", "b", t));
  struct Refusals {
    std::mutex m;
    std::map<std::string, int> errs{{"locked.txt", EACCES}, {"busy.txt", EMFILE}};
  };
  auto refuse = std::make_shared<Refusals>();  // the folder may ask after this test's body
  hooks.openFileError = [refuse](std::string_view rel) {
    std::lock_guard g(refuse->m);
    auto it = refuse->errs.find(std::string(rel));
    return it == refuse->errs.end() ? 0 : it->second;
  };
  testing::LogCapture log;
  serve();
  HangGuard guard([&] { asker->conn().close(); });
  EXPECT_EQ(fs->Notice(), "");
  ASSERT_TRUE(fs->awaitScansForTest(1, 20s));  // counted after its announcement
  const uint64_t announced = fs->announcementsForTest();

  for (const char* rel : {"locked.txt", "busy.txt", "locked.txt"}) {
    auto r = fetch(rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_THAT(r, FailsWith(Code::Unavailable, "cannot read file")) << rel;
  }
  // Out of descriptors says nothing about the file.
  EXPECT_EQ(fs->Notice(), "1 item is not synced because it can't be read here, e.g. “locked.txt”");
  EXPECT_EQ(fs->announcementsForTest(), announced + 1);
  EXPECT_EQ(log.matching(": not synced"),
            std::vector<std::string>{"[Docs] locked.txt: not synced: can't be read (Permission "
                                     "denied)"});

  {
    std::lock_guard g(refuse->m);
    refuse->errs.clear();
  }
  auto got = fetch("locked.txt");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "l");
  EXPECT_EQ(fs->Notice(), "");
  EXPECT_EQ(fs->announcementsForTest(), announced + 2);
}

// Requests asked together are read through one opening of the folder's directory, checked
// for the first of them: a folder swapped for another directory meanwhile is never read from.
// A request asked alone checks the folder again, so the swap then refuses it.
TEST_F(ServeTest, RequestsAskedTogetherReadTheFolderCheckedForTheFirst) {
  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(putFile(root + "/" + p, p, t));
  hooks.openFileError = [this](std::string_view rel) {
    if (rel == "b") {
      // The synced folder goes away and another directory with the same names takes its path.
      EXPECT_EQ(::rename(root.c_str(), (root + ".old").c_str()), 0);
      EXPECT_TRUE(makeDirs(root));
      for (const char* p : {"a", "b", "c"}) EXPECT_TRUE(putFile(root + "/" + p, "other", t));
    }
    return 0;
  };
  serve();
  HangGuard guard([&] { asker->conn().close(); });

  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(asker->askFile("f1", p));
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; i++) {
    std::string body;
    auto r = asker->takeFile([&](const Entry&, Reader& rd) -> Result<> {
      uint8_t buf[64];
      for (;;) {
        auto n = rd.read(buf);
        if (!n) return n.error().is(errEOF) ? Result<>() : Result<>(n.error());
        body.append(reinterpret_cast<char*>(buf), *n);
      }
    });
    ASSERT_TRUE(r) << r.error().text();
    bodies.push_back(body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"a", "b", "c"}));

  auto alone = fetch("a");
  ASSERT_FALSE(alone);
  EXPECT_THAT(alone, FailsWith(Code::Unavailable, "cannot read file"));
}

}  // namespace
}  // namespace qmr
