// free_memory.h: handing the pages the heap no longer uses back to the system.
//
// glibc keeps what a program frees: in the main heap wherever a block still in use sits above
// it, and in the arena of every thread that allocated, whose free pages it releases only from
// the top. After large transient work (a folder's index copied, encoded or decoded: tens of
// megabytes for 100,000 files, often on a thread that rarely allocates) the process would
// stay at that peak. releaseFreeMemory() returns every whole free page of every arena.
//
// It walks the free lists of all arenas, taking each arena's lock in turn: about a
// millisecond per ten megabytes of heap. Call it after big transient work, not per small
// operation. Any thread; takes none of our locks, so it may be called with any held.
#pragma once

namespace qmr {

void releaseFreeMemory();

}  // namespace qmr
