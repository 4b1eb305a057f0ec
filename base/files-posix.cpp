#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

namespace base {

namespace platform {

long processId() { return static_cast<long>(::getpid()); }
int openNew(const std::string& path) {
  // O_EXCL: an existing entry of that name, a symbolic link included, is
  // never opened.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
int openAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
}
int openAppendExisting(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
}
bool mayCreateIn(const std::string& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }
long long writeSome(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int syncFile(int fd) { return ::fsync(fd); }
int closeFile(int fd) { return ::close(fd); }
int removeFile(const std::string& path) { return ::unlink(path.c_str()); }
// rename() replaces the target atomically, whoever else renames onto it.
int replaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}
// A hard link never replaces. On a file system without hard links, a rename
// after a look (which a file made in between could lose to).
int placeNewFile(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    return ::unlink(from.c_str()) == 0 || errno == ENOENT ? 0 : -1;
  }
  if (errno == EEXIST) return -1;
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) {
    errno = EEXIST;
    return -1;
  }
  return std::rename(from.c_str(), to.c_str());
}
// A folder that cannot be synced changes nothing about the file's contents.
void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace platform

bool readOnlyFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return (info.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0;
}

}  // namespace base
