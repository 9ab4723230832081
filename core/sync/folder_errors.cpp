#include "core/sync/folder_errors.h"

namespace qmr {

const Error errNotThisFolder = sentinel(
    Code::Unavailable,
    "this isn't the folder that was synced (is a drive or share not connected?), so nothing is "
    "written into it");
const Error errEmptied = sentinel(
    Code::Unavailable, "this folder is empty on this device, so nothing is copied into it");
const Error errUnsynced = sentinel(Code::Cancelled, "the folder is no longer synced");
const Error errNotRegular = sentinel(
    Code::Invalid, "not a regular file (a link, junction or cloud placeholder); left alone");
const Error errCaseClash =
    sentinel(Code::Invalid, "a name that differs only in case is in the way");

}  // namespace qmr
