#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/files_internal.h"

namespace base {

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
  out = readAllFrom(
      [fd](char* buffer, std::size_t size) -> long long {
        return ::_read(fd, buffer, static_cast<unsigned>(size));
      },
      static_cast<std::uint64_t>(info.st_size), maxSize);
  ::_close(fd);
  return out;
}

}  // namespace base
