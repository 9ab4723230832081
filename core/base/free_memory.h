// free_memory.h: handing the pages the heap no longer uses back to the system.
//
// glibc keeps what a program frees: in the main heap wherever a block still in use sits above
// it, and in the arena of every thread that allocated, whose free pages it releases only from
// the top. After large transient work (a folder's index copied, encoded or decoded: tens of
// megabytes for 100,000 files, often on a thread that rarely allocates) the process would
// stay at that peak. releaseFreeMemory() returns every whole free page of every arena.
//
// Its first call also fixes glibc's map threshold at its starting value (128 KiB), which keeps
// the trim threshold at its own: blocks that large are mapped on their own and unmapped when
// freed, and free space that large at the top of a heap is given back. Left alone, glibc
// raises both to the size of the largest mapped block freed so far (up to 32 and 64 MiB):
// once an 8 MiB message has come and gone, every thread's heap keeps up to 16 MiB free at its
// top, which no trim returns, and later large blocks are carved out of the heaps, among the
// small ones that outlive them.
//
// It walks the free lists of all arenas, taking each arena's lock in turn: about a
// millisecond per ten megabytes of heap. Call it after big transient work, not per small
// operation. Any thread; takes none of our locks, so it may be called with any held.
#pragma once

namespace qmr {

void releaseFreeMemory();

}  // namespace qmr
