// `cmake --install` into a temporary prefix (with a blank in its path, which the menu entry's
// Exec line must quote): the programs, the core library, the menu entry and the icon land where
// a desktop looks for them, desktop-file-validate accepts the entry, and the installed programs
// run from there, loading the prefix's libqmrcore.so rather than the build tree's.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>

#include "app/model/login_item.h"
#include "tests/support/drive_core.h"
#include "tests/support/tool_run.h"

namespace qmr::app {
namespace {

struct Ran {
  int status = -1;
  QString out;  // standard output and error
};

Ran run(const QString& program, const QStringList& args,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  Ran r;
  if (!p.waitForStarted(10000) || !p.waitForFinished(120000)) {
    p.kill();
    p.waitForFinished();
    r.out = QString::fromUtf8(p.readAll());
    return r;
  }
  r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAll());
  return r;
}

// The keys of a desktop entry's [Desktop Entry] group, values as written.
QMap<QString, QString> entryKeys(const QString& file) {
  QFile f(file);
  QMap<QString, QString> keys;
  if (!f.open(QIODevice::ReadOnly)) return keys;
  bool inGroup = false;
  for (const QByteArray& raw : f.readAll().split('\n')) {
    QString line = QString::fromUtf8(raw);
    if (line.startsWith('[')) inGroup = line == "[Desktop Entry]";
    qsizetype eq = line.indexOf('=');
    if (inGroup && eq > 0) keys.insert(line.left(eq), line.mid(eq + 1));
  }
  return keys;
}

// Where the dynamic loader finds libqmrcore.so for `program`, with links and ".." resolved (""
// when it does not find it).
std::string coreLibraryOf(const QString& program) {
  Ran ldd = run("ldd", {program});
  for (const QString& line : ldd.out.split('\n')) {
    if (!line.contains("libqmrcore.so")) continue;
    qsizetype arrow = line.indexOf("=> ");
    if (arrow < 0) return {};
    return QFileInfo(line.mid(arrow + 3).section(" (", 0, 0).trimmed())
        .canonicalFilePath()
        .toStdString();
  }
  return {};
}

class Install : public ToolRun {};

TEST_F(Install, IntoATemporaryPrefixAndRunFromThere) {
  const QString prefix = q(root.file("a prefix"));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DESTDIR");
  // Every rule is in the default component; naming it writes the list of installed files to
  // install_manifest_Unspecified.txt, leaving the developer's own install_manifest.txt alone.
  Ran installed = run(QStringLiteral(QMR_CMAKE),
                      {"--install", QStringLiteral(QMR_BUILD_DIR), "--prefix", prefix,
                       "--component", "Unspecified"},
                      env);
  ASSERT_EQ(installed.status, 0) << installed.out.toStdString();

  const QString bin = prefix + "/bin/", lib = prefix + "/" QMR_INSTALL_LIBDIR "/";
  const QString share = prefix + "/share/";
  for (const QString& program : {bin + "quillmere", bin + "qmr-service", bin + "qmr-drive"}) {
    EXPECT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
  }
  EXPECT_TRUE(QFileInfo::exists(lib + "libqmrcore.so"));
  EXPECT_TRUE(QFileInfo::exists(share + "icons/hicolor/scalable/apps/quillmere.svg"));
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    const QString png = share + QStringLiteral("icons/hicolor/%1x%1/apps/quillmere.png").arg(size);
    QImage icon(png);
    EXPECT_EQ(icon.size(), QSize(size, size)) << png.toStdString();
    EXPECT_TRUE(icon.hasAlphaChannel()) << png.toStdString();
  }

  // The menu entry names the installed program and the installed icon.
  const QString entry = share + "applications/quillmere.desktop";
  QMap<QString, QString> keys = entryKeys(entry);
  EXPECT_EQ(keys.value("Type"), "Application");
  EXPECT_EQ(keys.value("Name"), "Quillmere");
  EXPECT_EQ(keys.value("Comment"), "Keeps the folders you choose the same on every computer");
  EXPECT_EQ(keys.value("Icon"), "quillmere");
  EXPECT_EQ(keys.value("Categories"), "Network;FileTransfer;");
  // Qt's X11 window class is the application name, "Quillmere" (main.cpp).
  EXPECT_EQ(keys.value("StartupWMClass"), "Quillmere");
  EXPECT_EQ(keys.value("Exec"), "\"" + bin + "quillmere\"");
  EXPECT_EQ(LoginItem::programOf(keys.value("Exec")), bin + "quillmere");

  // The installed programs load the installed core.
  const std::string core = QFileInfo(lib + "libqmrcore.so").canonicalFilePath().toStdString();
  ASSERT_FALSE(core.empty());
  EXPECT_EQ(coreLibraryOf(bin + "quillmere"), core);
  EXPECT_EQ(coreLibraryOf(bin + "qmr-drive"), core);
  {
    DriveCore drive(bin + "qmr-drive", q(root.file("drive")), service->url());
    EXPECT_EQ(drive.line(), "opened");
    EXPECT_TRUE(drive.close());
  }
  program = bin + "quillmere";
  ToolOutcome shots = runTool(environment(), {"--snapshot", q(root.file("shots"))}, "snapshot: ");
  ASSERT_EQ(shots.status, 0) << shots.stderrText.toStdString();
  EXPECT_TRUE(shots.lines.contains("done")) << shots.stderrText.toStdString();
  EXPECT_TRUE(QFileInfo::exists(q(root.file("shots/about-light.png"))));

  if (QStandardPaths::findExecutable("desktop-file-validate").isEmpty()) {
    GTEST_SKIP() << "desktop-file-validate is not installed (package desktop-file-utils, which "
                    "scripts/setup installs): the entry was not validated";
  }
  Ran valid = run("desktop-file-validate", {entry});
  EXPECT_EQ(valid.status, 0) << valid.out.toStdString();
  EXPECT_EQ(valid.out, "");
}

}  // namespace
}  // namespace qmr::app
