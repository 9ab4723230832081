// casefold.h: letter case on volumes that ignore it. On such a volume (vfat, exFAT, NTFS, SMB
// shares, ext4 casefold directories) names that differ only in case are one entry, while the
// index and the peers key paths exactly; this tells whether a folder lies on one, finds how a
// name is spelled on disk, and builds the clash error.
//
// Text is UTF-8 and handled per code point with Unicode's simple mappings (ICU): folding for
// comparing names, lower-casing for the pull's set of names being created. A byte that is not
// part of valid UTF-8 stands for itself: it is kept as it is and equals only itself.
//
// Pure functions over the file system; any thread; no locks of their own (callers may hold
// FolderState.mu).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace qmr {

class ConfinedDir;

// An upper-case letter becomes its lower-case form; every other character its upper-case
// form (characters without case stay).
char32_t swapCase(char32_t c);
// swapCase on every code point of `name`.
std::string swapCase(std::string_view name);
// Unicode simple lower-casing per code point.
std::string lowerCase(std::string_view text);
// Unicode simple case folding per code point.
std::string foldCase(std::string_view text);
// Whether `a` and `b` are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

// Whether names that differ only in case are the same entry in the directory `path`. Probes
// up to 64 of its names, then its own name in its parent (not across a mount point: the
// parent's volume says nothing about this one). A probe swaps the case of a name: the swapped
// name missing, or naming another file that the listing shows, decides "sensitive"; the same
// file, or another inode that the listing does not show (FUSE volumes give each spelling its
// own inode), decides "insensitive". When no probe decides (no names with letters), the
// volume type decides: vfat, exFAT, NTFS, SMB/CIFS and casefold directories ignore case.
// Never fails: what cannot be read counts as undecided.
bool caseInsensitive(const std::string& path);

// The name in directory `dir` that equals `name` exactly, else the first in directory order
// that equals it under case folding, else "". A missing `dir` or a non-directory component in
// it gives "" and no error; another failure (Io) gives the error.
Result<std::string> realName(const std::string& dir, std::string_view name);
// The same in the directory open as `dirFd` (the descriptor is only read through a copy).
Result<std::string> realNameAt(int dirFd, std::string_view name);

// The on-disk spelling of `rel` below `root` up to and including the first component whose
// spelling differs, or "" when every existing component is spelled exactly (including when
// the path simply does not exist). Walks the tree without following links: a linked
// component ends the walk as a missing one does. "bad path" (Invalid) for an unsafe `rel`.
Result<std::string> caseClash(const ConfinedDir& root, std::string_view rel);
// The same below the directory at `root`; a missing root gives "".
Result<std::string> caseClash(const std::string& root, std::string_view rel);

// The clash error naming the on-disk spelling `other`: errCaseClash's text, " (", `other`
// quoted with backslash escapes for '"', '\\' and unprintable characters (Go's %q), and
// " is on disk)". It is errCaseClash (is() answers yes) with Code::Invalid.
Error caseClashError(std::string_view other);
// The `other` of a caseClashError anywhere in `err`'s chain; none when there is none (the plain
// errCaseClash has none either).
std::optional<std::string> caseClashOther(const Error& err);

// `text` in double quotes with Go's %q escapes: printable characters as they are; '"' and
// '\\' after a backslash; \a \b \f \n \r \t \v; other control bytes and invalid UTF-8 bytes as
// \xNN; other unprintable code points as \uNNNN or \UNNNNNNNN.
std::string quoteText(std::string_view text);
// The inverse of quoteText; none when `quoted` is not in that form.
std::optional<std::string> unquoteText(std::string_view quoted);

}  // namespace qmr
