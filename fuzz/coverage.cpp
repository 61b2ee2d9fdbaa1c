// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc at the start of every basic block; the
// caller's address names the block. Pairs of consecutive blocks (the edge,
// as previous ^ current with the previous shifted so that A->B and B->A
// differ) index a table of 8-bit counters. libFuzzer reads that table as
// "extra counters" after every run and clears it before the next one, so it
// sees new edges and new hit counts just as with clang's own instrumentation.
//
// This file is compiled without coverage and without sanitizers: it is called
// from every block and must not call itself.
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;

// The block before the current one, per thread.
thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" {

// libFuzzer finds the table by the bounds the linker gives this section.
__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t mirabend_edge_counters[kCounters];

void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = (pc ^ (pc >> 16)) & (kCounters - 1);
  std::uint8_t& counter = mirabend_edge_counters[block ^ previous_block];
  // Saturating, so that a loop run 256 times does not look like one never run.
  if (counter != 0xFF) ++counter;
  previous_block = block >> 1;
}

// g++ also traces floating-point comparisons; libFuzzer has no use for them.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
