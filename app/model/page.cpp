/*
 * Maps each page to fixed strings through switches that have no default, and turns an identifier
 * back into a page by searching those same strings.
 */
#include "app/model/page.h"

namespace qmr::app {

QString pageId(Page p) {
  switch (p) {
    case Page::Folders:
      return QStringLiteral("folders");
    case Page::Devices:
      return QStringLiteral("devices");
    case Page::Recovered:
      return QStringLiteral("recovered");
    case Page::Account:
      return QStringLiteral("account");
  }
  // Reached only by a value outside the enumerators, such as a cast integer; the result is then a
  // null QString.
  return {};
}

QString pageTitle(Page p) {
  switch (p) {
    case Page::Folders:
      return QStringLiteral("Folders");
    case Page::Devices:
      return QStringLiteral("Computers");
    case Page::Recovered:
      return QStringLiteral("Recovered Files");
    case Page::Account:
      return QStringLiteral("Account");
  }
  return {};
}

QString pageSymbol(Page p) {
  switch (p) {
    case Page::Folders:
      return QStringLiteral("folder");
    case Page::Devices:
      return QStringLiteral("desktopcomputer");
    case Page::Recovered:
      return QStringLiteral("clock.arrow.circlepath");
    case Page::Account:
      return QStringLiteral("person.crop.circle");
  }
  return {};
}

// Compares the id with pageId() of each entry in kAllPages, so a page left out of that array would
// never be found. The match is case-sensitive.
std::optional<Page> pageFromId(const QString& id) {
  for (Page p : kAllPages) {
    if (pageId(p) == id) return p;
  }
  return std::nullopt;
}

}  // namespace qmr::app
