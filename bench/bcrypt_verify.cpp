// Times a bare bcrypt verification at cost 10 with the library the server
// uses, the floor under a login's latency. Prints the median and the spread
// in milliseconds over the given number of runs (default 40).
#include <botan/bcrypt.h>
#include <botan/system_rng.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const std::string password = "secret1";
  const std::string hash = Botan::generate_bcrypt(password, Botan::system_rng(), 10, 'a');
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    bool ok = Botan::check_bcrypt(password, hash);
    auto end = std::chrono::steady_clock::now();
    if (!ok) {
      std::fprintf(stderr, "bcrypt_verify: the password did not match its own hash\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median_ms=%.3f min_ms=%.3f max_ms=%.3f runs=%d\n", ms[ms.size() / 2], ms.front(), ms.back(), runs);
  return 0;
}
