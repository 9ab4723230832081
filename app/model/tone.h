// tone.h: the five tones every status text carries, in this order. The colours they are drawn
// in belong to the interface.
#pragma once

namespace qmr::app {

enum class Tone { Good, Busy, Waiting, Off, Problem };

}  // namespace qmr::app
