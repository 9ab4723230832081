/*
 * Cuts text into the pieces to insert and turns a random integer into the pause after each;
 * drawing is kept apart from scaling, so typingPause gives the same result for the same r.
 */
#include "app/capture/typing.h"

#include <QRandomGenerator>
#include <QTextBoundaryFinder>

namespace qmr::app {

QStringList graphemes(const QString& text) {
  QStringList out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype from = 0;
  while (finder.toNextBoundary() != -1) {
    qsizetype to = finder.position();
    if (to > from) out.append(text.mid(from, to - from));
    from = to;
  }
  return out;
}

std::chrono::nanoseconds typingPause(std::uint64_t r) {
  if (r >= kTypingSteps) return std::chrono::nanoseconds(120'000'000);
  // For r = 2^52 this is 0.05 + 0.035 = 0.085 s, or 85,000,000 ns.
  double seconds = 0.05 + 0.07 * double(r) / double(kTypingSteps);
  return std::chrono::nanoseconds(std::int64_t(seconds * 1e9));
}

std::uint64_t drawTypingStep() {
  // 54 bits hold 0 .. 2^54 - 1; values above 2^53 are drawn again (just under half of them).
  constexpr std::uint64_t mask = (kTypingSteps << 1) - 1;
  for (;;) {
    std::uint64_t r = QRandomGenerator::system()->generate64() & mask;
    if (r <= kTypingSteps) return r;
  }
}

}  // namespace qmr::app
