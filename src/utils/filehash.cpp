#include "utils/utils.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace utils {
namespace {

// Large reads keep the system calls few for files of many megabytes.
constexpr std::size_t kChunkSize = 256 * 1024;

}  // namespace

std::uint64_t Fnv1a64(std::string_view bytes, std::uint64_t state) {
  for (unsigned char byte : bytes) {
    state ^= byte;
    state *= kFnvPrime;
  }
  return state;
}

std::expected<std::uint64_t, std::string> FileHashFromUpload(int fd) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
  std::uint64_t state = kFnvOffset;
  for (;;) {
    const ssize_t n = read(fd, buffer.get(), kChunkSize);
    if (n == 0) return state;
    if (n < 0) {
      if (errno == EINTR) continue;
      // std::system_category's message is thread-safe, unlike strerror.
      return std::unexpected(std::error_code(errno, std::system_category()).message());
    }
    state = Fnv1a64(std::string_view(buffer.get(), static_cast<std::size_t>(n)), state);
  }
}

}  // namespace utils
