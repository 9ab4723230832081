/*
 * Runs both ends of the claim in one process, on real sockets in temporary directories. The first
 * instance lives on the test's thread and answers from its event loop, while claimElsewhere() puts
 * the later launch on a second thread, since claim() blocks. Crashed and hung launches are
 * imitated with plain POSIX sockets, which can be left in states that SingleInstance itself would
 * not leave behind.
 */
#include "app/ui/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSignalSpy>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "tests/support/qt_await.h"
#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A later launch, on a thread of its own: the first answers from this thread's event loop.
SingleInstance::Claim claimElsewhere(const QString& path) {
  // The plain result is written before this flag is set, and is read only after join(), so the two
  // threads never touch it at once.
  std::atomic<bool> done = false;
  SingleInstance::Claim result{};
  std::thread t([&] {
    SingleInstance later(path);
    result = later.claim();
    done = true;
  });
  bool finished = eventuallyQt([&] { return done.load(); });
  // Joined only after the wait above: joining at once would block the thread whose event loop has
  // to answer, and the claim would end as NoAnswer.
  t.join();
  EXPECT_TRUE(finished);
  return result;
}

// A socket file that nobody listens on, as a crashed launch leaves it.
void makeStaleSocket(const QString& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.toUtf8().constData(), sizeof a.sun_path - 1);
  // bind() creates the file, and closing the descriptor does not remove it. With no listener
  // behind it, a later connect is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(SingleInstance, TheSocketIsNamedByTheCleanAbsoluteDataDirectory) {
  // The directories need not exist, as the name is worked out from the path's text.
  QString a = SingleInstance::socketPath("/run/user/7", "/home/u/Quillmere+");
  EXPECT_TRUE(QRegularExpression("^/run/user/7/quillmere-[0-9a-f]{16}$").match(a).hasMatch())
      << a.toStdString();
  EXPECT_EQ(SingleInstance::socketPath("/run/user/7", "/home/u/Quillmere+/"), a);
  EXPECT_EQ(SingleInstance::socketPath("/run/user/7", "/home/u/./x/../Quillmere+"), a);
  // One character less, or another parent directory, has to give another socket, or two separate
  // data folders would block each other.
  EXPECT_NE(SingleInstance::socketPath("/run/user/7", "/home/u/Quillmere"), a);
  EXPECT_NE(SingleInstance::socketPath("/run/user/7", "/home/v/Quillmere+"), a);
}

TEST(SingleInstance, TheFirstListensAndALaterLaunchIsAnswered) {
  TempDir run;
  QString path = SingleInstance::socketPath(q(run.path()), "/data");
  SingleInstance first(path);
  QSignalSpy reopen(&first, &SingleInstance::reopenRequested);
  ASSERT_EQ(first.claim(), SingleInstance::Claim::First);
  EXPECT_TRUE(QFileInfo(path).exists());
  EXPECT_EQ(claimElsewhere(path), SingleInstance::Claim::Reopened);
  EXPECT_EQ(reopen.count(), 1);
  // Asked twice to show that the first goes on listening after it has served and closed a
  // connection.
  EXPECT_EQ(claimElsewhere(path), SingleInstance::Claim::Reopened);
  EXPECT_EQ(reopen.count(), 2);
}

TEST(SingleInstance, AStaleSocketIsRemovedAndTheLaunchProceeds) {
  TempDir run;
  QString path = SingleInstance::socketPath(q(run.path()), "/data");
  makeStaleSocket(path);
  ASSERT_TRUE(QFileInfo(path).exists());
  SingleInstance first(path);
  QSignalSpy reopen(&first, &SingleInstance::reopenRequested);
  ASSERT_EQ(first.claim(), SingleInstance::Claim::First) << first.problem().toStdString();
  // The file was there before the claim, so its existence would prove nothing; an answered launch
  // shows that a live socket has taken its place.
  EXPECT_EQ(claimElsewhere(path), SingleInstance::Claim::Reopened);
  EXPECT_EQ(reopen.count(), 1);
}

TEST(SingleInstance, AnInstanceThatNeverAnswersIsNoAnswer) {
  TempDir run;
  QString path = SingleInstance::socketPath(q(run.path()), "/data");
  // Listens, so connections succeed, but never accepts or answers: a hung first launch.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.toUtf8().constData(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into this backlog without any accept(), so connecting and
  // writing succeed and only the wait for the answer runs out. The test therefore takes about
  // kAnswerMs, 5 seconds.
  ASSERT_EQ(::listen(fd, 4), 0);
  SingleInstance later(path);
  EXPECT_EQ(later.claim(), SingleInstance::Claim::NoAnswer);
  ::close(fd);
}

TEST(SingleInstance, AnotherRequestIsDroppedWithItsConnection) {
  TempDir run;
  QString path = SingleInstance::socketPath(q(run.path()), "/data");
  SingleInstance first(path);
  QSignalSpy reopen(&first, &SingleInstance::reopenRequested);
  ASSERT_EQ(first.claim(), SingleInstance::Claim::First);
  QLocalSocket s;
  s.connectToServer(path);
  ASSERT_TRUE(s.waitForConnected(1000));
  // A complete line well under the 64-byte limit, so it is the comparison with kReopen that turns
  // it away, not the length check.
  s.write("quit\n");
  // Both ends live on this thread, so the wait has to let its event loop run for the server to
  // read the line and hang up.
  EXPECT_TRUE(eventuallyQt([&] { return s.state() == QLocalSocket::UnconnectedState; }));
  EXPECT_EQ(s.readAll(), QByteArray());
  EXPECT_EQ(reopen.count(), 0);
}

TEST(SingleInstance, TheSocketGoesWithTheInstance) {
  TempDir run;
  QString path = SingleInstance::socketPath(q(run.path()), "/data");
  {
    // The inner scope runs the destructor before the file is looked for again.
    SingleInstance first(path);
    ASSERT_EQ(first.claim(), SingleInstance::Claim::First);
    ASSERT_TRUE(QFileInfo(path).exists());
  }
  EXPECT_FALSE(QFileInfo(path).exists());
}

}  // namespace
}  // namespace qmr::app
