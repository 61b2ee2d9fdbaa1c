// The allocator's settings for the server process.
//
// Every connection has a thread of its own, and no thread is ever woken to
// give memory back, so the allocator must keep memory low by itself, with
// nothing cached per thread that an idle connection would pin.
//
// glibc's malloc, the server's, makes up to eight arenas per core as
// threads contend, and each keeps the pages of its threads' largest
// requests: RSS would climb with the number of threads that ever ran. Two
// arenas shared by all threads keep it level; glibc's per-thread cache
// holds only a few small blocks of each size. MALLOC_ARENA_MAX in the
// environment has the same effect; this sets it before the first thread.
//
// Built with jemalloc instead (MIRABEND_ALLOCATOR=jemalloc), the same idea
// is two arenas and no thread cache. jemalloc's MALLOC_CONF still overrides
// this; glibc never reads it.
#include <malloc.h>

extern "C" const char* const malloc_conf = "narenas:2,tcache:false";

namespace {

__attribute__((constructor)) void TwoArenas() { (void)::mallopt(M_ARENA_MAX, 2); }

}  // namespace
