#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace base {

std::string sizeLimitText(std::uint64_t maxSize) {
  if (maxSize % (1 << 20) == 0 && maxSize > 0) {
    return "larger than " + std::to_string(maxSize >> 20) + " MiB";
  }
  return "larger than " + std::to_string(maxSize) + " bytes";
}

FileContents readRegularFile(const std::string& path, std::uint64_t maxSize) {
  FileContents out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    out.error = errno == ENOENT ? "no such file" : std::strerror(errno);
    return out;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    out.error = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    out.error = "is a folder";
  } else if (!S_ISREG(info.st_mode)) {
    out.error = "not a regular file";
  } else if (static_cast<std::uint64_t>(info.st_size) > maxSize) {
    out.error = sizeLimitText(maxSize);
  }
  if (!out.error.empty()) {
    ::close(fd);
    return out;
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > maxSize) {
      out.error = sizeLimitText(maxSize);
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.error.empty()) out.data = std::move(data);
  return out;
}

}  // namespace base
