// The allocator's settings for the server process.
//
// Every connection has a thread of its own, and no thread is ever woken to
// give memory back, so the allocator must keep memory low by itself, with
// nothing cached per thread that an idle connection would pin.
//
// glibc's malloc, the server's, makes up to eight arenas per core as
// threads contend, and each keeps the pages of its threads' largest
// requests: RSS would climb with the number of threads that ever ran. A
// fixed few arenas shared by all threads keep it level; glibc's per-thread
// cache holds only a few small blocks of each size. MALLOC_ARENA_MAX in the
// environment has the same effect; this sets it before the first thread.
//
// Four, not two. SQLite, as Debian builds it, has no per-connection
// allocator of its own (no lookaside), so each statement it prepares makes
// some ninety mallocs, and glibc's arena lock puts a waiter to sleep at
// once. On two cores, with two arenas, the two threads that run at a time
// share one half the time; a thread that sleeps on the lock while it holds
// a database connection sends the next request to open a connection of its
// own, whose schema read makes hundreds more. The empty listing on 64
// connections opened one for a fifth of its requests with two arenas and
// for one in fifteen with four. With four the soak and the idle
// connections stay well under their bounds (bench/README.md, "Allocator").
//
// Built with jemalloc instead (MIRABEND_ALLOCATOR=jemalloc), the same idea
// is two arenas and no thread cache. jemalloc's MALLOC_CONF still overrides
// this; glibc never reads it.
#include <malloc.h>

extern "C" const char* const malloc_conf = "narenas:2,tcache:false";

namespace {

constexpr int kArenas = 4;

// Fixed, so that glibc stops moving them. Left to itself it raises the size
// from which a block is mapped on its own to that of the largest mapped
// block freed, and the size of free memory at an arena's top that it hands
// back to twice that; a few listings of a large library side by side then
// had their arenas grow and shrink by megabytes on every request and spent
// a third of their time faulting fresh pages in. Blocks up to 8 MiB (a
// listing's records of some 15,000 sheets) come from the arenas, and an
// arena keeps up to 16 MiB free at its top; larger blocks are mapped and
// go back to the system when freed. What the arenas keep goes back when the
// last connection closes (malloc_trim in the server).
constexpr int kMapFrom = 8 << 20;
constexpr int kKeepAtTop = 16 << 20;

__attribute__((constructor)) void FewArenas() {
  (void)::mallopt(M_ARENA_MAX, kArenas);
  (void)::mallopt(M_MMAP_THRESHOLD, kMapFrom);
  (void)::mallopt(M_TRIM_THRESHOLD, kKeepAtTop);
}

}  // namespace
