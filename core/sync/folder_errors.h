// folder_errors.h: the errors that applying, serving and restoring report about a synced folder
// as a whole or about one entry in it. Each is matchable through a cause chain (`err.is(...)`),
// so "does this stop the pull" or "is this a case clash" never compares text. The messages are
// shown to users as they are.
#pragma once

#include "core/base/error.h"

namespace qmr {

// The directory at the folder's path is missing or is not the one that was synced (an
// unplugged drive, a share that is not mounted). Unavailable: it may come back.
extern const Error errNotThisFolder;
// The folder was found empty while its index holds live files; deletions still apply, copies
// do not. Unavailable: the user decides.
extern const Error errEmptied;
// The folder is no longer synced. Cancelled: stay quiet.
extern const Error errUnsynced;
// The entry is a link, device, socket, pipe or placeholder; it is left alone. Invalid.
extern const Error errNotRegular;
// A name that differs only in letter case holds the place of the wanted one. Invalid until the
// clashing entry goes; caseClashError (casefold.h) builds the variant that names it.
extern const Error errCaseClash;

}  // namespace qmr
