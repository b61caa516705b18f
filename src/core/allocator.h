#pragma once

// What a finished session's pipeline threads freed goes back to the system.
//
// GStreamer's decoder and encoder threads allocate their frames from per-thread malloc arenas.
// glibc raises its mmap threshold as large blocks are freed, so later large blocks come from
// those arenas too, and what they leave free at the top of a thread's arena is never trimmed:
// each finished session would stay resident. A fixed threshold keeps large blocks in maps of
// their own, and a trim after a session's end returns what the arenas hold free.

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kestrove {

inline void keepLargeBlocksInOwnMaps()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

inline void giveBackFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace kestrove
