#include "utils/utils.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace utils {
namespace {

// Large reads keep the system calls few for files of many megabytes; small
// enough that what one read brings stays in the cache while it is hashed.
constexpr std::size_t kChunkSize = 256 * 1024;

// std::system_category's message is thread-safe, unlike strerror.
std::string ErrnoText(int err) { return std::error_code(err, std::system_category()).message(); }

inline std::uint64_t Step(std::uint64_t state, std::uint64_t byte) { return (state ^ byte) * kFnvPrime; }

}  // namespace

// Each byte costs one xor and one multiply that wait on the byte before, and
// nothing else may lengthen that chain: the state lives in a register, the
// bytes come eight at a time from one load each, and the loop's own
// bookkeeping is paid once per eight bytes.
std::uint64_t Fnv1a64(std::string_view bytes, std::uint64_t state) {
  const char* at = bytes.data();
  std::size_t left = bytes.size();
  std::uint64_t h = state;
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    h = Step(h, word & 0xFF);
    h = Step(h, (word >> 8) & 0xFF);
    h = Step(h, (word >> 16) & 0xFF);
    h = Step(h, (word >> 24) & 0xFF);
    h = Step(h, (word >> 32) & 0xFF);
    h = Step(h, (word >> 40) & 0xFF);
    h = Step(h, (word >> 48) & 0xFF);
    h = Step(h, word >> 56);
  }
  for (; left > 0; ++at, --left) h = Step(h, static_cast<unsigned char>(*at));
  return h;
}

std::expected<std::uint64_t, std::string> FileHashFromUpload(int fd) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
  std::uint64_t state = kFnvOffset;
  for (;;) {
    const ssize_t n = read(fd, buffer.get(), kChunkSize);
    if (n == 0) return state;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoText(errno));
    }
    state = Fnv1a64(std::string_view(buffer.get(), static_cast<std::size_t>(n)), state);
  }
}

}  // namespace utils
