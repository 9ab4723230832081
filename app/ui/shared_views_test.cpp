// The shared views and helpers every page builds on: colours, fonts, symbols, the grouped form,
// row menus, labels, status views, the replaceable file viewer and chooser, recording targets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/finder.h"
#include "app/ui/folder_chooser.h"
#include "app/ui/pages/page_intro.h"
#include "app/ui/pages/warning_row.h"
#include "app/ui/recording_targets.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/empty_state.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/form_page.h"
#include "app/ui/widgets/form_section.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/row_menu.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/status_dot.h"
#include "app/ui/widgets/status_label.h"
#include "app/ui/widgets/symbols.h"
#include "tests/support/qt_await.h"

namespace qmr::app {
namespace {

// 0xEA4335 must split into 0xEA, 0x43 and 0x35. 0xFF1C1C1C must equal 0x1C1C1C, so a leading byte
// is not taken as alpha, and 0x000000 must still come out opaque.
TEST(ColorFromHex, TakesTheLow24BitsAsSrgb) {
  struct Case {
    quint32 hex;
    int r, g, b;
  };
  const Case cases[] = {
      {0x1C1C1C, 28, 28, 28},   {0xEA4335, 0xEA, 0x43, 0x35},
      {0xFF1C1C1C, 28, 28, 28},  // bits above 23 are ignored
      {0x000000, 0, 0, 0},      {0xFFFFFF, 255, 255, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    QColor color = colorFromHex(c.hex);
    EXPECT_EQ(color.red(), c.r);
    EXPECT_EQ(color.green(), c.g);
    EXPECT_EQ(color.blue(), c.b);
    EXPECT_EQ(color.alpha(), 255);
    EXPECT_EQ(color.spec(), QColor::Rgb);
  }
}

TEST(Fonts, InterByPixelSize) {
  struct Case {
    const char* name;
    QFont font;
    int pixels;
    QFont::Weight weight;
  };
  const Case cases[] = {
      {"body", Fonts::body(), 13, QFont::Normal},
      {"callout", Fonts::callout(), 12, QFont::Normal},
      {"headline", Fonts::headline(), 13, QFont::DemiBold},
      {"caption", Fonts::caption(), 10, QFont::Normal},
      {"title-3", Fonts::title3(), 15, QFont::Normal},
      {"title-2", Fonts::title2(), 17, QFont::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // family() gives the requested name, so this holds whether or not the font is installed.
    EXPECT_EQ(c.font.family(), "Inter");
    EXPECT_EQ(c.font.pixelSize(), c.pixels);
    EXPECT_EQ(c.font.pointSize(), -1);  // never by points, which scale by 96/72
    EXPECT_EQ(c.font.weight(), c.weight);
  }
}

TEST(Appearance, TheTonesFollowTheScheme) {
  // Dark first, so that the apply(Light) below is a real change whatever scheme was in force
  // before. The counter is connected only after this call and so starts from zero.
  Appearance::apply(Scheme::Dark);
  EXPECT_EQ(Appearance::scheme(), Scheme::Dark);
  EXPECT_EQ(Appearance::color(Tone::Problem), Appearance::color(Ink::Red, Scheme::Dark));
  EXPECT_EQ(qApp->palette().color(QPalette::Window),
            Appearance::palette(Scheme::Dark).color(QPalette::Window));
  int changes = 0;
  QMetaObject::Connection counting =
      QObject::connect(&Appearance::instance(), &Appearance::changed, [&changes] { changes++; });
  Appearance::apply(Scheme::Light);
  EXPECT_EQ(changes, 1);
  Appearance::apply(Scheme::Light);
  EXPECT_EQ(changes, 1);  // no change, no signal
  EXPECT_EQ(Appearance::ink(Tone::Good), Ink::Green);
  EXPECT_EQ(Appearance::ink(Tone::Busy), Ink::Accent);
  EXPECT_EQ(Appearance::ink(Tone::Waiting), Ink::Orange);
  EXPECT_EQ(Appearance::ink(Tone::Off), Ink::Tertiary);
  EXPECT_EQ(Appearance::ink(Tone::Problem), Ink::Red);
  // Covers the inks numbered 0 up to Separator, so an ink added to the enum is checked only when
  // it stands before Separator.
  for (int i = 0; i <= int(Ink::Separator); i++) {
    SCOPED_TRACE(i);
    EXPECT_NE(Appearance::color(Ink(i), Scheme::Light), Appearance::color(Ink(i), Scheme::Dark));
  }
  // The lambda writes to a local variable and the connection has no receiver whose end would cut
  // it. Left connected, the next scheme change in another test would write to a variable that no
  // longer exists.
  QObject::disconnect(counting);
}

TEST(Appearance, WithoutASessionBusTheSchemeIsLight) {
  // Test programs run without a session bus (tests/support/no_session_bus.cpp).
  EXPECT_EQ(Appearance::detect(), Scheme::Light);
}

TEST(Symbols, EveryNameTheViewsUseIsDrawnAtTheDevicePixelRatio) {
  const char* names[] = {"folder",
                         "desktopcomputer",
                         "clock.arrow.circlepath",
                         "person.crop.circle",
                         "ellipsis.circle",
                         "exclamationmark.triangle",
                         "exclamationmark.triangle.fill",
                         "exclamationmark.circle.fill",
                         "folder.badge.plus",
                         "plus",
                         "server.rack",
                         "envelope",
                         "chevron.left",
                         "laptopcomputer",
                         "pc"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Symbols::exists(name));
    EXPECT_FALSE(Symbols::icon(name).isNull());
    QPixmap image = Symbols::pixmap(name, 16, 2.0, Qt::black);
    // size() counts device pixels: 16 at a ratio of 2.0 gives 32. The device-independent size
    // divides the ratio out again and gives 16.
    EXPECT_EQ(image.size(), QSize(32, 32));
    EXPECT_EQ(image.deviceIndependentSize(), QSizeF(16, 16));
    QImage drawn = image.toImage().convertToFormat(QImage::Format_ARGB32);
    // One pixel with some alpha is enough, and both loops stop at it. This catches a name that is
    // known and gives a pixmap of the right size but leaves it fully transparent.
    bool inked = false;
    for (int y = 0; y < drawn.height() && !inked; y++) {
      for (int x = 0; x < drawn.width() && !inked; x++) inked = qAlpha(drawn.pixel(x, y)) > 0;
    }
    EXPECT_TRUE(inked) << "drew nothing";
  }
  EXPECT_FALSE(Symbols::exists("no.such.symbol"));
  EXPECT_TRUE(Symbols::icon("no.such.symbol").isNull());
}

// A section with rows made on demand, counting how many were made.
struct Rows {
  int made = 0;
  // The lambda captures `this`, so the Rows object must outlive the sync() calls it is handed to.
  // A row gets a line edit, which can take the focus, and a RowMenu, which can be open: the two
  // states in which FormSection keeps a row that is no longer listed.
  FormSection::Make make() {
    return [this](const QString& id) {
      made++;
      auto* row = new QWidget;
      row->setObjectName(id);
      auto* layout = new QVBoxLayout(row);
      layout->addWidget(new QLineEdit(row));
      new RowMenu(row);
      return row;
    };
  }
};

TEST(FormSection, RowsAreKeptByIdAndReordered) {
  FormPage page;
  FormSection* section = page.addSection("Folders");
  page.resize(600, 400);
  page.show();
  Rows rows;
  section->sync({"a", "b", "c"}, rows.make());
  EXPECT_EQ(rows.made, 3);
  EXPECT_FALSE(section->box()->isHidden());
  // Held to prove that the next sync() moves this very widget instead of making another one for
  // the same id.
  QWidget* b = section->row("b");
  section->sync({"c", "b", "d"}, rows.make());
  EXPECT_EQ(rows.made, 4);  // only "d" is new
  EXPECT_EQ(section->row("b"), b);
  EXPECT_EQ(section->ids(), (QStringList{"c", "b", "d"}));
  EXPECT_EQ(section->row("a"), nullptr);
  section->clearRows();
  EXPECT_TRUE(section->ids().isEmpty());
  // isHidden() tells whether the box itself was hidden, apart from whether its parents are on
  // screen. An emptied section hides its box but keeps its header text.
  EXPECT_TRUE(section->box()->isHidden());
  EXPECT_EQ(section->header(), "Folders");
}

TEST(FormSection, ARowWithItsMenuOpenOrTheFocusStays) {
  FormPage page;
  FormSection* section = page.addSection();
  page.resize(600, 400);
  page.show();
  page.activateWindow();
  Rows rows;
  section->sync({"a", "b", "c"}, rows.make());
  // Row "a" is held by its open menu and row "c" by the focus in its line edit, while only "b"
  // stays listed. A sync() that went by the ids alone would drop both.
  QMenu* menu = section->row("a")->findChild<RowMenu*>()->items();
  menu->addAction("Remove");
  menu->popup(QPoint(0, 0));
  ASSERT_TRUE(menu->isVisible());
  QLineEdit* field = section->row("c")->findChild<QLineEdit*>();
  field->setFocus();
  // This asks the page for its own focus child, which is recorded even when the platform has not
  // made the window active. QApplication::focusWidget() would depend on that activation.
  ASSERT_EQ(page.focusWidget(), field);
  section->sync({"b"}, rows.make());
  EXPECT_EQ(section->ids(), (QStringList{"a", "b", "c"}));  // both stay where they were
  // Ends both holds and moves the focus out of the rows. The same sync({"b"}) as before must now
  // drop "a" and "c".
  menu->hide();
  field->clearFocus();
  page.setFocus();
  section->sync({"b"}, rows.make());
  EXPECT_EQ(section->ids(), QStringList{"b"});
}

TEST(FormSection, AThousandRowsOfLongTextsElide) {
  FormPage page;
  FormSection* section = page.addSection();
  page.resize(600, 400);
  page.show();
  // The text mixes left-to-right and right-to-left letters with line breaks, and at a thousand
  // repeats it is far wider than the 600 pixel page.
  QString longText = QString("Photos \u0645\u0631\u062d\u0628\u0627\nline ").repeated(1000);
  QStringList ids;
  for (int i = 0; i < 1000; i++) ids << QString::number(i);
  auto make = [&longText](const QString& id) -> QWidget* { return new ElidedLabel(id + longText); };
  section->sync(ids, make);
  // With an even count no row keeps its place when the list is reversed: "0" goes from first to
  // last and "999" to the front. The second sync() therefore has to move the rows rather than find
  // them in order.
  std::reverse(ids.begin(), ids.end());
  section->sync(ids, make);
  // Layout runs through posted events, so the labels have their real widths only after this.
  QApplication::processEvents();
  ASSERT_EQ(section->ids().size(), 1000);
  EXPECT_EQ(section->ids().front(), "999");
  for (const QString& id : {QString("0"), QString("500"), QString("999")}) {
    auto* label = section->row<ElidedLabel>(id);
    ASSERT_NE(label, nullptr);
    // A long text must not widen its row past the visible area; the label has to cut the text
    // instead.
    EXPECT_LE(label->width(), page.viewport()->width());
    EXPECT_TRUE(label->shownText().endsWith(QStringLiteral("…")));
  }
}

TEST(RowMenu, AutoRaisedMoreWithTheSameMenuAsContextMenu) {
  QWidget row;
  auto* more = new RowMenu(&row);
  more->attachTo(&row);
  EXPECT_TRUE(more->autoRaise());
  EXPECT_EQ(more->toolTip(), "More");
  // The button's menu and items() are one object, so an action added once shows both under the
  // button and in the context menu.
  EXPECT_EQ(more->menu(), more->items());
  EXPECT_EQ(more->popupMode(), QToolButton::InstantPopup);
  EXPECT_EQ(more->iconSize(), QSize(15, 15));
  EXPECT_EQ(row.contextMenuPolicy(), Qt::CustomContextMenu);
  more->items()->addAction("Show in Files");
  row.resize(200, 40);
  row.show();
  // Emits the signal Qt sends for a context menu request under this policy, so the test needs no
  // mouse event.
  emit row.customContextMenuRequested(QPoint(5, 5));
  EXPECT_TRUE(more->items()->isVisible());
  more->items()->hide();
}

TEST(Labels, TextIsPlainElidedWithTheWholeAsTip) {
  PlainLabel plain("<img src=\"x.png\"><b>bold</b>");
  EXPECT_EQ(plain.textFormat(), Qt::PlainText);

  QString longText =
      QString("Waiting for Beta \u05e9\u05dc\u05d5\u05dd\nsecond line ").repeated(400);
  ElidedLabel label(longText);
  label.resize(120, 20);
  // Only the painted text is cut: text() and the tip keep the whole string, line breaks included.
  // This string has no tags, so its tip is compared unchanged.
  EXPECT_EQ(label.text(), longText);
  EXPECT_EQ(label.toolTip(), longText);
  EXPECT_TRUE(label.shownText().endsWith(QStringLiteral("…")));
  EXPECT_FALSE(label.shownText().contains(u'\n'));
  // A small minimum lets a layout shrink the label. If the hint followed the text, a long name
  // would force its row to the full text width.
  EXPECT_LT(label.minimumSizeHint().width(), 60);

  ElidedLabel shortLabel("Up to date");
  shortLabel.resize(400, 20);
  EXPECT_EQ(shortLabel.shownText(), "Up to date");
}

// What a tooltip shows: Qt takes a tip that looks like markup as rich text.
QString shownTip(const QString& tip) {
  if (!Qt::mightBeRichText(tip)) return tip;
  QTextDocument doc;
  // The document gives back the characters a reader would see. A tip with raw bold tags around x
  // comes back as just x, while one with the tags escaped comes back as written, so comparing with
  // the name tells them apart.
  doc.setHtml(tip);
  return doc.toPlainText();
}

// A folder or computer named with markup shows its name's characters in the tooltip too (the
// tooltip carries the whole of a cut text); other names keep their tooltip as it is.
TEST(Labels, TooltipsShowMarkupAsWritten) {
  // Besides tags, the names cover loose angle brackets and an ampersand, right-to-left letters,
  // and a line break between tags, which HTML would fold into a space unless the tip preserves it.
  const QString names[] = {
      "<b>x</b>",      "<img src=\"/etc/x.png\">",
      "a < b & c > d", "<i>line\nbreak</i>",
      "Photos",        "\u05e9\u05dc\u05d5\u05dd <b>\u05e9</b>",
  };
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    ElidedLabel elided(name);
    EXPECT_EQ(shownTip(elided.toolTip()), name);
    StatusLabel status(name, Tone::Problem);
    EXPECT_EQ(shownTip(status.toolTip()), name);
    // A name Qt takes as plain text must not be escaped, or the tooltip would show the escape
    // sequences themselves.
    if (!Qt::mightBeRichText(name)) {
      EXPECT_EQ(elided.toolTip(), name);
    }
  }
}

TEST(PageIntro, WrapsAtTheFullWidthAndIsNeverCut) {
  FormPage page;
  QString text =
      QString("Folders you add here stay the same on every computer you sign in to. ").repeated(8);
  auto* intro = new PageIntro(text);
  page.addWidget(intro);
  page.addSection("Below");
  page.resize(320, 600);
  page.show();
  QApplication::processEvents();
  EXPECT_EQ(intro->textFormat(), Qt::PlainText);
  EXPECT_EQ(intro->font().pixelSize(), 12);
  EXPECT_TRUE(intro->wordWrap());
  // Proves that the text really wraps at this width, to more than three lines. Without that, the
  // height check below could pass on a single line.
  EXPECT_GT(intro->heightForWidth(intro->width()), intro->fontMetrics().height() * 3);
  // The height the layout gave must cover what the wrapped text needs at the width it got, or the
  // last lines would be cut.
  EXPECT_GE(intro->height(), intro->heightForWidth(intro->width()));
  // The label may be at most 41 pixels narrower than the viewport: with a viewport of 320 it must
  // be at least 279 wide.
  EXPECT_GE(intro->width(), page.viewport()->width() - 40 - 1);
}

TEST(Appearance, OurInksFollowASchemeChange) {
  Appearance::apply(Scheme::Light);
  QWidget window;
  auto* introLabel = new PageIntro("Explanation", &window);
  PageIntro& intro = *introLabel;
  window.show();
  EXPECT_EQ(intro.palette().color(QPalette::WindowText), Appearance::color(Ink::Secondary));
  Appearance::apply(Scheme::Dark);
  QApplication::processEvents();  // the palette reaches widgets through posted events
  EXPECT_EQ(intro.palette().color(QPalette::WindowText),
            Appearance::color(Ink::Secondary, Scheme::Dark));
  // The label's own ink must not pin the other palette roles: the window colour still has to
  // follow the application's palette.
  EXPECT_EQ(intro.palette().color(QPalette::Window),
            Appearance::palette(Scheme::Dark).color(QPalette::Window));
  // Checks the way back too, and leaves the process-wide scheme at Light for the tests that
  // follow.
  Appearance::apply(Scheme::Light);
  QApplication::processEvents();
  EXPECT_EQ(intro.palette().color(QPalette::WindowText),
            Appearance::color(Ink::Secondary, Scheme::Light));
}

TEST(StatusLabel, BusyShowsASpinnerEveryOtherToneADot) {
  QWidget host;
  auto* status = new StatusLabel("Syncing", Tone::Busy, &host);
  // isVisible() is false while a parent is hidden, so without this the checks for a visible
  // spinner or dot could not pass.
  host.show();
  EXPECT_TRUE(status->spinner()->isVisible());
  EXPECT_FALSE(status->dot()->isVisible());
  for (Tone t : {Tone::Good, Tone::Waiting, Tone::Off, Tone::Problem}) {
    status->set("Up to date", t);
    EXPECT_FALSE(status->spinner()->isVisible());
    EXPECT_TRUE(status->dot()->isVisible());
    EXPECT_EQ(status->dot()->tone(), t);
  }
  // These read the state left by the last set() of the loop, so they also show that the text and
  // the tip replaced "Syncing".
  EXPECT_EQ(status->dot()->size(), QSize(8, 8));
  EXPECT_EQ(status->toolTip(), "Up to date");
  EXPECT_EQ(status->text(), "Up to date");
}

TEST(EmptyState, TheMessageIsOptional) {
  EmptyState none("folder", "No folders yet");
  EXPECT_EQ(none.title(), "No folders yet");
  // A missing message is nullopt and not an empty string, so the two stay distinguishable.
  EXPECT_EQ(none.message(), std::nullopt);
  EmptyState some("clock.arrow.circlepath", "Nothing recovered", QString("Files show here."));
  EXPECT_EQ(some.message(), QString("Files show here."));
  WarningRow warning("Not connected", "Check your network.");
  EXPECT_EQ(warning.title(), "Not connected");
  EXPECT_EQ(warning.message(), "Check your network.");
}

// Writes each call down as a verb and its path, so one list comparison checks the calls, their
// arguments and their order.
struct RecordingViewer : FileViewer {
  QStringList calls;
  void open(const QString& folder) override { calls << "open " + folder; }
  void reveal(const QString& file) override { calls << "reveal " + file; }
};

TEST(Finder, TheViewerCanBeReplaced) {
  RecordingViewer viewer;
  Finder::setViewer(&viewer);
  Finder::open("/home/ann/Photos");
  Finder::reveal("/home/ann/Photos/a.jpg");
  // The viewer is a local object set by pointer, so it must be taken out before the test ends.
  // Null brings back another viewer rather than none, since viewer() returns a reference.
  Finder::setViewer(nullptr);
  EXPECT_EQ(viewer.calls, (QStringList{"open /home/ann/Photos", "reveal /home/ann/Photos/a.jpg"}));
  EXPECT_NE(&Finder::viewer(), static_cast<FileViewer*>(&viewer));
}

TEST(Finder, RevealingAFileJustDeletedWithoutABusReportsNothing) {
  // No session bus here: the desktop viewer falls back to opening the parent folder, which
  // with no desktop does nothing visible and must not block.
  QTemporaryDir dir;
  // The file is never created, which looks the same to the viewer as one just deleted. There is no
  // result to compare: the test passes when the call returns.
  Finder::reveal(dir.filePath("gone.txt"));
  SUCCEED();
}

TEST(RecordingTargets, RegisterOnlyWhileARecordingRuns) {
  // The registry is shared by the whole process, so entries left from elsewhere are dropped first.
  RecordingTargets::clearForTest();
  QWidget window;
  auto* button = new QWidget(&window);
  window.resize(200, 100);
  button->setGeometry(0, 0, 80, 20);
  recordingTarget(button, "Add Folder…");
  // A tag given while recording is off is not remembered for later, which is why the button is
  // tagged again after setOn(true).
  EXPECT_EQ(RecordingTargets::registered("Add Folder…"), nullptr);

  RecordingTargets::setOn(true);
  recordingTarget(button, "Add Folder…");
  // registered() gives the tagged widget even while it cannot be seen; view() gives it only when
  // it is on screen and large enough.
  EXPECT_EQ(RecordingTargets::registered("Add Folder…"), button);
  EXPECT_EQ(RecordingTargets::view("Add Folder…"), nullptr);  // its window is not shown
  window.show();
  EXPECT_EQ(RecordingTargets::view("Add Folder…"), button);
  button->resize(1, 20);
  EXPECT_EQ(RecordingTargets::view("Add Folder…"), nullptr);  // 1 px wide
  // Back to a usable size, so that the later lookups do not depend on the width check.
  button->resize(80, 20);

  auto* other = new QWidget(&window);
  other->setGeometry(0, 30, 80, 20);
  // A child added to a window that is already shown stays hidden until it is shown itself, and
  // view() would pass it over.
  other->show();
  recordingTarget(other, "Add Folder…");
  EXPECT_EQ(RecordingTargets::view("Add Folder…"), other);  // the last one wins
  button->hide();
  button->show();  // shown again: registers again
  EXPECT_EQ(RecordingTargets::view("Add Folder…"), button);
  EXPECT_EQ(RecordingTargets::view("never tagged"), nullptr);
  delete button;
  // The lookup does not fall back to `other`, although it is still visible and was tagged with the
  // same name: the later registration had replaced it.
  EXPECT_EQ(RecordingTargets::view("Add Folder…"), nullptr);
  RecordingTargets::setOn(false);
  RecordingTargets::clearForTest();
}

// Keeps the request for inspection and calls `done` before choose() returns, so the test can read
// the answer without running an event loop.
struct AnsweringChooser : FolderChooser {
  std::optional<QString> answer;
  FolderRequest asked;
  void choose(QWidget*, const FolderRequest& request,
              std::function<void(std::optional<QString>)> done) override {
    asked = request;
    done(answer);
  }
};

TEST(OpenPanels, TheChooserCanBeReplaced) {
  AnsweringChooser chooser;
  chooser.answer = "/home/ann/Work";
  OpenPanels::setChooser(&chooser);
  std::optional<QString> got;
  OpenPanels::chooser().choose(nullptr, {"Sync This Folder", "Choose a folder", "/home/ann", true},
                               [&got](std::optional<QString> f) { got = f; });
  // The chooser is a local object set by pointer, so it is taken out before it goes out of scope.
  OpenPanels::setChooser(nullptr);
  EXPECT_EQ(got, QString("/home/ann/Work"));
  EXPECT_EQ(chooser.asked.prompt, "Sync This Folder");
}

}  // namespace
}  // namespace qmr::app
