// Times the server's own content hash (utils::Fnv1a64, linked from the
// release build's utils library) over a file held in memory: the floor under
// an upload's rate, since the hash is a serial multiply per byte. The file is
// read whole before any timing starts, so the disk never counts. Prints the
// median and the spread in seconds over the given number of runs (default 5),
// and the hash, which must equal the one the server stores for the file.
#include "utils/utils.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fnv_hash FILE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fnv_hash: cannot open %s\n", argv[1]);
    return 1;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<double> secs;
  secs.reserve(static_cast<std::size_t>(runs));
  std::uint64_t hash = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    hash = utils::Fnv1a64(bytes);
    const auto end = std::chrono::steady_clock::now();
    secs.push_back(std::chrono::duration<double>(end - start).count());
  }
  std::sort(secs.begin(), secs.end());
  std::printf("median_s=%.6f min_s=%.6f max_s=%.6f bytes=%zu runs=%d hash=%" PRIu64 "\n", secs[secs.size() / 2],
              secs.front(), secs.back(), bytes.size(), runs, hash);
  return 0;
}
