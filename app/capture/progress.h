// progress.h: the tools' progress lines on standard error: a prefix ("snapshot: ",
// "record: "), the message and a line feed, in one write(2), so that a reader never sees two
// lines interleaved with the warnings Qt writes to the same stream. Any thread.
#pragma once

#include <QByteArray>
#include <QString>

namespace qmr::app {

inline constexpr char kSnapshotPrefix[] = "snapshot: ";
inline constexpr char kRecordPrefix[] = "record: ";

QByteArray progressLine(const char* prefix, const QString& message);
// Writes the line to `fd` (standard error unless a test passes another) in one write.
void writeProgress(const char* prefix, const QString& message, int fd = 2);

}  // namespace qmr::app
