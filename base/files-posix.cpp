#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/files_internal.h"

namespace base {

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
  out = readAllFrom(
      [fd](char* buffer, std::size_t size) -> long long {
        for (;;) {
          const ssize_t n = ::read(fd, buffer, size);
          if (n >= 0 || errno != EINTR) return n;
        }
      },
      static_cast<std::uint64_t>(info.st_size), maxSize);
  ::close(fd);
  return out;
}

}  // namespace base
