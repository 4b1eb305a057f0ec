#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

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

namespace base {

namespace platform {

long processId() { return static_cast<long>(::_getpid()); }
int openNew(const std::string& path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
int openAppend(const std::string& path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
int openAppendExisting(const std::string& path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT);
}
// The folder's access list is not looked at: the first append says it.
bool mayCreateIn(const std::string&) { return true; }
long long writeSome(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}
int syncFile(int fd) { return ::_commit(fd); }
int closeFile(int fd) { return ::_close(fd); }
int removeFile(const std::string& path) { return ::_unlink(path.c_str()); }
// rename() does not replace an existing file on Windows. A rename onto a
// file that another writer is replacing at that moment (two windows saving
// their settings) is refused; a moment later it goes through: tried for at
// most half a second.
int replaceFile(const std::string& from, const std::string& to) {
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::MoveFileExA(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
    error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  errno = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES : EIO;
  return -1;
}
int placeNewFile(const std::string& from, const std::string& to) {
  if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  const DWORD error = ::GetLastError();
  errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST
          : error == ERROR_ACCESS_DENIED                              ? EACCES
                                                                      : EIO;
  return -1;
}
// Windows keeps a renamed entry without being asked.
void syncFolder(const std::string&) {}

}  // namespace platform

bool readOnlyFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

}  // namespace base
