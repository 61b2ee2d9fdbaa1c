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
// glibc also raises the size from which a block gets a mapping of its own
// each time such a block is freed, up to 32 MiB: upload pieces and listing
// buffers then come from the arenas and stay as their high-water mark. A
// fixed 128 KiB keeps every larger block in a mapping of its own, returned
// when freed (MALLOC_MMAP_THRESHOLD_ in the environment does the same).
//
// Built with jemalloc instead (MIRABEND_ALLOCATOR=jemalloc), the same idea
// is two arenas and no thread cache. jemalloc's MALLOC_CONF still overrides
// this; glibc never reads it.
#include <malloc.h>

extern "C" const char* const malloc_conf = "narenas:2,tcache:false";

namespace {

__attribute__((constructor)) void SetUpMalloc() {
  (void)::mallopt(M_ARENA_MAX, 2);
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace
