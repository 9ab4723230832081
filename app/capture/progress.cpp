#include "app/capture/progress.h"

#include <unistd.h>

namespace qmr::app {

QByteArray progressLine(const char* prefix, const QString& message) {
  return QByteArray(prefix) + message.toUtf8() + '\n';
}

void writeProgress(const char* prefix, const QString& message, int fd) {
  QByteArray line = progressLine(prefix, message);
  // One write: a short write to a pipe of lines this small does not happen, and a failed one
  // has nowhere else to be reported.
  (void)!::write(fd, line.constData(), std::size_t(line.size()));
}

}  // namespace qmr::app
