// format.h: the app's wording of counts, byte sizes, lists of names, ages and times of moments,
// and paths in the home folder. Pure functions of their arguments and a FormatEnv: the user's
// locales, time zone, clock and home folder. FormatEnv::system() reads them from the process
// once; tests pass their own. Dates and grouped numbers come from ICU (the date templates go
// through its pattern generator, so each locale gets its own order and punctuation); the
// decimal sizes from fmt, which ignores the C locale (Qt calls setlocale, after which
// snprintf writes "1,5" in de_DE). None of them fails. Any thread.
#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>

namespace qmr::app {

struct FormatEnv {
  std::string timeLocale;          // ICU locale ID for dates and times ("en_GB")
  std::string numberLocale;        // ICU locale ID for grouped numbers
  std::string timeZone;            // IANA ID; empty: the system's
  std::function<int64_t()> nowMs;  // ms since 1970; empty: the system clock
  QString home;                    // the user's home folder (folder_access.h)

  // LC_ALL, else LC_TIME (LC_NUMERIC for numbers), else LANG; the system time zone, the
  // system clock, FolderAccess's home. Read on first use.
  static const FormatEnv& system();
  // A POSIX locale name as an ICU ID: "de_DE.UTF-8" -> "de_DE", "sr_RS@latin" -> "sr_RS";
  // "C", "POSIX" and empty -> "en_US_POSIX".
  static std::string icuLocale(const std::string& posixName);

  int64_t now() const;
};

namespace Format {

// "1 file"; otherwise the number grouped as the locale groups it, a blank, the word and "s"
// ("0 files", "1,234 files").
QString count(int64_t n, const QString& word, const FormatEnv& env = FormatEnv::system());
// Below 1000: count(n, "byte"). Otherwise decimal units KB, MB, GB, TB (the last without
// bound), "%.0f" from 100 on or for a whole value, else "%.1f", "." as the point: "1.5 KB".
QString bytes(int64_t n, const FormatEnv& env = FormatEnv::system());
// "", "a", "a and b", "a, b and c".
QString join(const QList<QString>& names);
// The age of `ms` (ms since 1970): "within the last hour" (a future moment too), "3 hours ago",
// "29 days ago", then the date from the template "d MMM yyyy".
QString ago(int64_t ms, const FormatEnv& env = FormatEnv::system());
// "today 9:00 AM", "yesterday 9:00 AM" (the previous local date, whatever its length), else
// the template "d MMM", ", " and the short time.
QString when(int64_t ms, const FormatEnv& env = FormatEnv::system());
// "~" for the home folder, "~/rest" below it, else unchanged (exact comparison).
QString path(const QString& path, const FormatEnv& env = FormatEnv::system());

}  // namespace Format

}  // namespace qmr::app
