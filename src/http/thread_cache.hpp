// The allocator's cache of freed blocks for the calling thread. jemalloc,
// which the server links, keeps one per thread; every connection has a
// thread, so a thousand idle connections would each hold one. Internal to
// src/http.
#pragma once

namespace http::internal {

// Hands the calling thread's cached blocks back to the allocator's shared
// arenas. Does nothing under an allocator without such a cache (the
// system's, the sanitizers').
void ReleaseThreadCache();

}  // namespace http::internal
