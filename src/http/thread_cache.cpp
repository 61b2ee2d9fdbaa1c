#include "http/thread_cache.hpp"

#include <cstddef>

// jemalloc's control interface. Declared weak: when the binary runs on
// another allocator the symbols are absent and stay null.
extern "C" int mallctlnametomib(const char* name, std::size_t* mib, std::size_t* miblen) __attribute__((weak));
extern "C" int mallctlbymib(const std::size_t* mib, std::size_t miblen, void* oldp, std::size_t* oldlenp,
                            void* newp, std::size_t newlen) __attribute__((weak));

// jemalloc's default of four arenas per core gives nearly every connection
// thread an arena of its own, and each arena keeps the pages of its thread's
// largest requests: RSS then climbs with the number of threads that ever
// ran. Two arenas shared by all threads keep it level, and the per-thread
// caches serve the common sizes without the arena's lock. The environment's
// MALLOC_CONF still overrides this; other allocators never read it.
extern "C" const char* const malloc_conf = "narenas:2";

namespace http::internal {
namespace {

// A control name translated once into its numbers, so that using it parses nothing.
struct Command {
  std::size_t mib[4] = {};
  std::size_t length = 0;  // 0: the allocator has no such command

  explicit Command(const char* name) {
    if (mallctlnametomib == nullptr || mallctlbymib == nullptr) return;
    std::size_t n = sizeof mib / sizeof mib[0];
    if (mallctlnametomib(name, mib, &n) == 0) length = n;
  }
};

}  // namespace

void ReleaseThreadCache() {
  static const Command flush("thread.tcache.flush");
  static const Command arena_of_thread("thread.arena");
  static const Command purge("arena.0.purge");
  if (flush.length == 0) return;
  (void)mallctlbymib(flush.mib, flush.length, nullptr, nullptr, nullptr, 0);
  // The flushed blocks free whole pages of the thread's arena; an idle
  // server would not touch the arena again to let its decay return them.
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  if (arena_of_thread.length == 0 || purge.length != 3 ||
      mallctlbymib(arena_of_thread.mib, arena_of_thread.length, &arena, &size, nullptr, 0) != 0) {
    return;
  }
  std::size_t mib[3] = {purge.mib[0], arena, purge.mib[2]};
  (void)mallctlbymib(mib, 3, nullptr, nullptr, nullptr, 0);
}

}  // namespace http::internal
