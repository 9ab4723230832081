/*
 * Turns numbers, moments and paths into display text, with locale, zone, clock and home taken from
 * a FormatEnv. Counts go through grouped, and dates through dateFrom and shortTime, which build
 * their ICU objects anew on each call. bytes and ago reuse count for their wording, while when
 * compares calendar dates before choosing its form. ICU failures are answered with plain digits,
 * empty text or the dated form instead of an error.
 */
#include "app/model/format.h"

#include <fmt/format.h>
#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "app/model/folder_access.h"

namespace qmr::app {

namespace {

QString fromIcu(const icu::UnicodeString& s) {
  // Both sides hold UTF-16, so the units are copied without conversion. The length is passed
  // because the ICU buffer need not end in a null.
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

std::string posixFor(const char* category) {
  // An empty variable counts as unset: with LC_ALL="" and LC_TIME="de_DE.UTF-8", the latter wins
  // over LANG.
  for (const char* name : {"LC_ALL", category, "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "C";
}

// The caller owns the zone. ICU gives a GMT-like zone for an ID it does not know, not null.
std::unique_ptr<icu::TimeZone> zoneOf(const FormatEnv& env) {
  if (env.timeZone.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
  return std::unique_ptr<icu::TimeZone>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(env.timeZone)));
}

QString grouped(int64_t n, const FormatEnv& env) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> nf(
      icu::NumberFormat::createInstance(icu::Locale(env.numberLocale.c_str()), status));
  if (U_FAILURE(status) || !nf) return QString::number(n);
  icu::UnicodeString out;
  nf->format(static_cast<int64_t>(n), out);
  if (out.isEmpty()) return QString::number(n);
  return fromIcu(out);
}

// The moment's date from a localized template ("d MMM yyyy"), in the env's zone.
QString dateFrom(const char* skeleton, int64_t ms, const FormatEnv& env) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale(env.timeLocale.c_str());
  std::unique_ptr<icu::DateTimePatternGenerator> gen(
      icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return {};
  // The skeleton names the fields wanted, not their order: "dMMMyyyy" yields "May 11, 2024" in
  // en_US and "11. Mai 2024" in de_DE.
  icu::UnicodeString pattern = gen->getBestPattern(icu::UnicodeString(skeleton), status);
  if (U_FAILURE(status)) return {};
  icu::SimpleDateFormat df(pattern, locale, status);
  if (U_FAILURE(status)) return {};
  // The formatter takes ownership of the zone, hence the release.
  df.adoptTimeZone(zoneOf(env).release());
  icu::UnicodeString out;
  df.format(static_cast<UDate>(ms), out);
  return fromIcu(out);
}

QString shortTime(int64_t ms, const FormatEnv& env) {
  std::unique_ptr<icu::DateFormat> df(icu::DateFormat::createTimeInstance(
      icu::DateFormat::kShort, icu::Locale(env.timeLocale.c_str())));
  if (!df) return {};
  df->adoptTimeZone(zoneOf(env).release());
  icu::UnicodeString out;
  df->format(static_cast<UDate>(ms), out);
  return fromIcu(out);
}

// A calendar day for equality tests. The era is part of it because year numbers can repeat between
// eras.
struct LocalDate {
  int32_t era, year, month, day;
  bool operator==(const LocalDate&) const = default;
};

LocalDate localDate(icu::Calendar& cal) {
  UErrorCode status = U_ZERO_ERROR;
  return {cal.get(UCAL_ERA, status), cal.get(UCAL_YEAR, status), cal.get(UCAL_MONTH, status),
          cal.get(UCAL_DATE, status)};
}

}  // namespace

const FormatEnv& FormatEnv::system() {
  // timeZone and nowMs stay empty, which makes zoneOf and now() ask the system on each call. The
  // locales and home are fixed after the first use.
  static const FormatEnv env = [] {
    FormatEnv e;
    e.timeLocale = icuLocale(posixFor("LC_TIME"));
    e.numberLocale = icuLocale(posixFor("LC_NUMERIC"));
    e.home = FolderAccess::home();
    return e;
  }();
  return env;
}

std::string FormatEnv::icuLocale(const std::string& posixName) {
  // The cut comes before the comparison so that "C.UTF-8" is recognized as "C". With neither mark
  // present, find_first_of returns npos and the whole name is kept.
  std::string name = posixName.substr(0, posixName.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return "en_US_POSIX";
  return name;
}

int64_t FormatEnv::now() const {
  if (nowMs) return nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace Format {

QString count(int64_t n, const QString& word, const FormatEnv& env) {
  if (n == 1) return QStringLiteral("1 ") + word;
  return grouped(n, env) + u' ' + word + u's';
}

QString bytes(int64_t n, const FormatEnv& env) {
  if (n < 1000) return count(n, QStringLiteral("byte"), env);
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(n) / 1000;
  size_t unit = 0;
  // value is already in KB when the loop starts. It stops at the last unit, so 5000000000000000
  // gives "5000 TB".
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    unit++;
  }
  // The unit is settled before rounding, so 999999 becomes 999.999 and prints as "1000 KB". 12345
  // becomes 12.345 and prints as "12.3 KB".
  std::string number = (value >= 100 || value == std::round(value)) ? fmt::format("{:.0f}", value)
                                                                    : fmt::format("{:.1f}", value);
  return QString::fromStdString(number) + u' ' + QLatin1String(kUnits[unit]);
}

QString join(const QList<QString>& names) {
  if (names.isEmpty()) return {};
  if (names.size() == 1) return names.front();
  QString head = names.mid(0, names.size() - 1).join(QStringLiteral(", "));
  return head + QStringLiteral(" and ") + names.back();
}

QString ago(int64_t ms, const FormatEnv& env) {
  // Age in seconds. A future moment gives a negative age and falls into the first case.
  double age = static_cast<double>(env.now() - ms) / 1000;
  if (age < 3600) return QStringLiteral("within the last hour");
  if (age < 86400) {
    return count(static_cast<int64_t>(age / 3600), QStringLiteral("hour"), env) +
           QStringLiteral(" ago");
  }
  // 2592000 seconds are 30 days. The casts truncate, so 47 hours are "1 day ago", and exactly 30
  // days already gives a date.
  if (age < 2592000) {
    return count(static_cast<int64_t>(age / 86400), QStringLiteral("day"), env) +
           QStringLiteral(" ago");
  }
  return dateFrom("dMMMyyyy", ms, env);
}

QString when(int64_t ms, const FormatEnv& env) {
  QString time = shortTime(ms, env);
  UErrorCode status = U_ZERO_ERROR;
  // The calendar takes ownership of the zone. One object serves both moments, so they are split
  // into dates under the same zone and locale.
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(
      zoneOf(env).release(), icu::Locale(env.timeLocale.c_str()), status));
  if (U_FAILURE(status)) return dateFrom("dMMM", ms, env) + QStringLiteral(", ") + time;
  cal->setTime(static_cast<UDate>(ms), status);
  LocalDate moment = localDate(*cal);
  // Now is set last because the step back to yesterday starts from the calendar's current time.
  cal->setTime(static_cast<UDate>(env.now()), status);
  if (localDate(*cal) == moment) return QStringLiteral("today ") + time;
  // The calendar's previous day, not 24 hours back: the day a clock change falls on is 23 or
  // 25 hours long.
  cal->add(UCAL_DATE, -1, status);
  if (U_SUCCESS(status) && localDate(*cal) == moment) return QStringLiteral("yesterday ") + time;
  return dateFrom("dMMM", ms, env) + QStringLiteral(", ") + time;
}

QString path(const QString& p, const FormatEnv& env) {
  if (p == env.home) return QStringLiteral("~");
  // The added slash keeps "/home/anna" from matching home "/home/ann". Without the empty check, an
  // empty home would turn "/etc" into "~/etc".
  if (!env.home.isEmpty() && p.startsWith(env.home + u'/')) return u'~' + p.mid(env.home.size());
  return p;
}

}  // namespace Format

}  // namespace qmr::app
