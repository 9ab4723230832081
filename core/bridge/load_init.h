// load_init.h: the core's one-time initialisation. It starts when the library is loaded, on a
// thread of its own so that loading never waits for it, and every entry point waits for it to
// finish before doing anything else. It reads the debug switch (QMR_DEBUG, read only then)
// and prepares what the first open would otherwise prepare on the app's thread.
#pragma once

namespace qmr {

// Whether a QMR_DEBUG value turns debug lines on: exactly "1", nothing else (null: unset).
bool debugSwitchOn(const char* value);

// Starts the initialisation thread unless it was started already; never waits.
void startInit();
// Blocks until the initialisation has finished (starting it if needed).
void awaitInit();

}  // namespace qmr
