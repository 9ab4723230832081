// plain_index.h: a fast reader for the index message as this system writes it (encodeIndexMsg,
// IndexSnapshot): {"t":"index","files":{...}} with no blanks, each entry an object of the keys
// "s", "m", "d", "dir", "o", "b" holding integers, booleans and the origin's string. The
// general parser (decodeMsgFrom) spends about 1 us on each entry of such a text, so a peer's
// index of 100,000 entries held up every pull by a tenth of a second; this reader takes the
// same text at several times that speed.
//
// It reads nothing it does not fully understand: anything else (blanks, other keys, null,
// numbers that are not in-range integers, malformed UTF-8, a malformed or truncated text)
// ends it with "not plain", and the caller has the text decoded by the general parser instead.
// Whatever it does take, it decodes exactly as decodeMsgFrom would: the same entries in the same
// order, handed to the same sink.
//
// A plain function; the caller's thread, no lock.
#pragma once

#include "core/link/msg.h"

namespace qmr {

// Reads the index message in `text` (to its end), handing its entries to `files` one at a
// time in the order of the text. True: the whole text was a plain index message and every
// entry was handed over. False: it is not (see above); reading stopped where that showed, and
// the entries handed over before are the caller's to drop.
bool decodePlainIndexFrom(TextSource& text, EntrySink& files);

}  // namespace qmr
