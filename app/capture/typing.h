// typing.h: the demo's human pace at the keyboard: text goes in one user-perceived character
// (grapheme cluster) at a time, "e" with a combining accent as one, with a pause drawn
// uniformly from 0.05 to 0.12 s after each. Pure functions and one secure random draw; any
// thread.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>

namespace qmr::app {

inline constexpr std::uint64_t kTypingSteps = std::uint64_t(1) << 53;

// The grapheme clusters of `text`, in order.
QStringList graphemes(const QString& text);

// The pause for a draw r in [0, 2^53]: 0.12 s for 2^53, else 0.05 + 0.07 r / 2^53 s, cut to
// whole nanoseconds.
std::chrono::nanoseconds typingPause(std::uint64_t r);

// r drawn uniformly from [0, 2^53] with the system's secure generator, by rejection so that
// each of the 2^53 + 1 values is equally likely.
std::uint64_t drawTypingStep();

}  // namespace qmr::app
