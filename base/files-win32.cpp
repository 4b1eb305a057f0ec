#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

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
  struct _stat64 info {};
  if (::_stat64(path.c_str(), &info) == 0 && (info.st_mode & _S_IFDIR)) {
    out.error = "is a folder";
    return out;
  }
  const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    out.error = errno == ENOENT ? "no such file" : std::strerror(errno);
    return out;
  }
  if (::_fstat64(fd, &info) != 0) {
    out.error = std::strerror(errno);
  } else if (!(info.st_mode & _S_IFREG)) {
    out.error = "not a regular file";
  } else if (static_cast<std::uint64_t>(info.st_size) > maxSize) {
    out.error = sizeLimitText(maxSize);
  }
  if (!out.error.empty()) {
    ::_close(fd);
    return out;
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const int n = ::_read(fd, buffer, sizeof buffer);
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
  ::_close(fd);
  if (out.error.empty()) out.data = std::move(data);
  return out;
}

}  // namespace base
