#include "app/ui/widgets/svg_path.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <vector>

#include "app/ui/sign_in/google_logo.h"
#include "app/ui/sign_in/microsoft_logo.h"

namespace qmr::app {
namespace {

// One element of a QPainterPath: 'M' move, 'L' line, 'C' curve (its two control points follow
// as 'd' data elements).
struct El {
  char kind;
  double x, y;
  bool operator==(const El&) const = default;
};

std::vector<El> elements(const QPainterPath& path) {
  std::vector<El> out;
  for (int i = 0; i < path.elementCount(); i++) {
    QPainterPath::Element e = path.elementAt(i);
    char kind = e.isMoveTo() ? 'M' : e.isLineTo() ? 'L' : e.isCurveTo() ? 'C' : 'd';
    out.push_back({kind, e.x, e.y});
  }
  return out;
}

void PrintTo(const El& e, std::ostream* os) { *os << e.kind << "(" << e.x << "," << e.y << ")"; }

TEST(SvgPath, TheEdgeCases) {
  struct Case {
    const char* data;
    std::vector<El> want;
  };
  const Case cases[] = {
      {"M 10 10 L 20 20", {{'M', 10, 10}, {'L', 20, 20}}},
      {"m 10 10 20 20", {{'M', 10, 10}, {'L', 30, 30}}},
      // The close draws back to the start, which is the current point afterwards.
      {"M 0 0 h 5 v 5 H 0 z", {{'M', 0, 0}, {'L', 5, 0}, {'L', 5, 5}, {'L', 0, 5}, {'L', 0, 0}}},
      {"M 0 0 c 1 1 2 2 3 3 s 4 4 5 5",
       {{'M', 0, 0}, {'C', 1, 1}, {'d', 2, 2}, {'d', 3, 3}, {'C', 4, 4}, {'d', 7, 7}, {'d', 8, 8}}},
      {"M 0 0 L 1 1 S 2 2 3 3", {{'M', 0, 0}, {'L', 1, 1}, {'C', 1, 1}, {'d', 2, 2}, {'d', 3, 3}}},
      {"M1.5.5", {{'M', 1.5, 0.5}}},
      {"M-1-2", {{'M', -1, -2}}},
      {"M1e-2 3", {{'M', 0.01, 3}}},
      {"M1E5 2", {{'M', 1, 0}, {'L', 5, 2}}},
      {"M 0 0 A 1 1 0 0 1 5 5 L 9 9", {{'M', 0, 0}, {'L', 9, 9}}},
      // A tab runs two numbers into one token, which reads 0.
      {"M1\t2 3", {{'M', 0, 3}}},
      {"M1\n2 3", {{'M', 0, 3}}},
      // "+" is taken, a second sign is no number.
      {"M+1 +2.5", {{'M', 1, 2.5}}},
      {"M+ 2", {{'M', 0, 2}}},
      {"M+-1 2", {{'M', 0, -1}, {'L', 2, 0}}},  // "-" starts a token: "+" alone reads 0
      // A letter where a number belongs counts as 0 and is used up.
      {"M 1 L 2 3", {{'M', 1, 0}, {'L', 2, 3}}},
      // The unknown command's pass takes a token too: the "L" after it goes.
      {"M 1 1 A L 4 4", {{'M', 1, 1}}},
      // Numbers after a close are skipped; the next command goes on from the start point.
      {"M 2 2 l 1 0 z 7 8 l 1 1",
       {{'M', 2, 2}, {'L', 3, 2}, {'L', 2, 2}, {'M', 2, 2}, {'L', 3, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    QPainterPath path = SvgPath::parse(QString::fromLatin1(c.data));
    EXPECT_EQ(elements(path), c.want);
    EXPECT_EQ(path.fillRule(), Qt::WindingFill);
  }
}

TEST(SvgPath, TheCurrentPointAfterACloseIsTheStart) {
  QPainterPath path = SvgPath::parse(u"M 0 0 h 5 v 5 H 0 z");
  EXPECT_EQ(path.currentPosition(), QPointF(0, 0));
}

TEST(SvgPath, Tokens) {
  struct Case {
    const char* data;
    QStringList want;
  };
  const Case cases[] = {
      {"0-1.57", {"0", "-1.57"}}, {".5.5", {".5", ".5"}},
      {"1e-5", {"1e-5"}},         {"M1E5 2", {"M", "1", "E", "5", "2"}},
      {"a,b c", {"a", "b", "c"}}, {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(SvgPath::tokens(QString::fromLatin1(c.data)), c.want);
  }
}

TEST(SvgPath, NumbersAreReadWholeWithoutTheLocale) {
  struct Case {
    const char* token;
    double want;
  };
  const Case cases[] = {{"1.5", 1.5}, {"-2", -2}, {"+3", 3},    {"1e3", 1000},
                        {"1.5x", 0},  {"", 0},    {"+", 0},     {"-", 0},
                        {"1\t2", 0},  {"e", 0},   {"1e999", 0}, {"0x10", 0},
                        {".", 0},     {"5.", 5},  {"++1", 0},   {" 1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(SvgPath::number(QString::fromLatin1(c.token)), c.want);
  }
}

TEST(SvgPath, HostileDataEndsWithinItsTokens) {
  QByteArray random(1 << 20, '\0');
  QRandomGenerator gen(20240331);
  for (char& c : random) c = char(gen.bounded(256));
  struct Case {
    const char* name;
    QString data;
  };
  const Case cases[] = {
      {"1 MB of random bytes", QString::fromLatin1(random)},
      {"numbers after a close", "z 1 2"},
      {"a curve short of numbers", "C 1"},
      {"letters only", "MLHVCSZmlhvcsz"},
      {"an unknown command last", "M 1 1 A"},
      {"a lone exponent", "e e e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qsizetype tokens = SvgPath::tokens(c.data).size();
    QPainterPath path = SvgPath::parse(c.data);
    // Each token adds at most one segment (a curve is three elements, a move after a close one
    // more): a path that ended has no more than that.
    EXPECT_LE(path.elementCount(), 4 * tokens + 1);
  }
  QPainterPath shortCurve = SvgPath::parse(u"C 1");
  ASSERT_EQ(shortCurve.elementCount(), 4);  // the implied move, then the curve with zeros
  EXPECT_EQ(shortCurve.elementAt(1).x, 1);
  EXPECT_EQ(shortCurve.elementAt(3).x, 0);
}

bool inked(QWidget& w) {
  QImage image = w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); y++) {
    for (int x = 0; x < image.width(); x++) {
      if (qAlpha(image.pixel(x, y)) > 0) return true;
    }
  }
  return false;
}

TEST(ProviderLogos, AreNotEmpty) {
  for (const auto& [hex, data] : GoogleLogo::kParts) {
    SCOPED_TRACE(data);
    QPainterPath path = SvgPath::parse(QString::fromLatin1(data));
    EXPECT_FALSE(path.isEmpty());
    QRectF box = path.boundingRect();
    EXPECT_GE(box.left(), -0.01);
    EXPECT_GE(box.top(), -0.01);
    EXPECT_LE(box.right(), 48.01);
    EXPECT_LE(box.bottom(), 48.01);
    EXPECT_GT(box.width() * box.height(), 48.0);
  }
  GoogleLogo google;
  MicrosoftLogo microsoft;
  EXPECT_EQ(google.size(), QSize(16, 16));
  EXPECT_EQ(microsoft.size(), QSize(16, 16));
  google.setAttribute(Qt::WA_TranslucentBackground);
  microsoft.setAttribute(Qt::WA_TranslucentBackground);
  EXPECT_TRUE(inked(google));
  EXPECT_TRUE(inked(microsoft));
  EXPECT_EQ(MicrosoftLogo::square(0, 16), QRectF(0, 0, 7.25, 7.25));
  EXPECT_EQ(MicrosoftLogo::square(3, 16), QRectF(8.75, 8.75, 7.25, 7.25));
}

}  // namespace
}  // namespace qmr::app
