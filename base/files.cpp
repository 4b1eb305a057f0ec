#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/files_internal.h"

namespace base {

std::string sizeLimitText(std::uint64_t maxSize) {
  if (maxSize % (1 << 20) == 0 && maxSize > 0) {
    return "larger than " + std::to_string(maxSize >> 20) + " MiB";
  }
  return "larger than " + std::to_string(maxSize) + " bytes";
}

FileContents readAllFrom(const std::function<long long(char*, std::size_t)>& readSome,
                         std::uint64_t expected, std::uint64_t maxSize) {
  FileContents out;
  std::string data;
  data.reserve(static_cast<std::size_t>(expected));
  char buffer[1 << 16];
  for (;;) {
    const long long n = readSome(buffer, sizeof buffer);
    if (n < 0) {
      out.error = std::strerror(errno);
      return out;
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > maxSize) {
      out.error = sizeLimitText(maxSize);
      return out;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  out.data = std::move(data);
  return out;
}

}  // namespace base
