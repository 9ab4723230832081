// page.h: the four pages of the main window, in sidebar order, with their identifiers, titles
// and symbol names. Pure values.
#pragma once

#include <QString>
#include <array>
#include <optional>

namespace qmr::app {

enum class Page { Folders, Devices, Recovered, Account };

inline constexpr std::array<Page, 4> kAllPages = {Page::Folders, Page::Devices, Page::Recovered,
                                                  Page::Account};

QString pageId(Page p);      // "folders", "devices", "recovered", "account"
QString pageTitle(Page p);   // "Folders", "Computers", "Recovered Files", "Account"
QString pageSymbol(Page p);  // "folder", "desktopcomputer", "clock.arrow.circlepath", ...
// The page with exactly this identifier; none for any other text.
std::optional<Page> pageFromId(const QString& id);

}  // namespace qmr::app
