/*
 * Writes files on the local disk with open, write and close. writeOutput reports a failure as
 * Failed with the system's reason, while the cache probe returns it as an error code.
 */
#include "proto/trov/local_files.h"

#include <fcntl.h>
#ifndef O_CLOEXEC
// These flags are defined as 0 where the platform lacks them, so the same open flags build on
// every platform.
#define O_CLOEXEC 0  // Windows: handles are not inherited unless asked
#endif
#ifndef O_BINARY
#define O_BINARY 0  // Windows: no line-end translation in files read as bytes
#endif
#ifdef _WIN32
#define NOGDI  // its ERROR macro would clash with our names
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "proto/trov/errors.h"

namespace trov::cli {

void writeOutput(const std::string& path, const Bytes& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_BINARY, 0666);
  if (fd < 0) throw Failed("cannot open " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where the last call stopped. A
  // write interrupted by a signal (EINTR) is tried again.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close, which may change it. A write that took no bytes has no errno
      // of its own and is reported as EIO.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw Failed("cannot write " + path + ": " + std::strerror(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failure that the disk reports only at close still counts as a failed write.
  if (::close(fd) != 0) throw Failed("cannot write " + path + ": " + std::strerror(errno));
}

std::error_code tryWritingInto(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return error;
  const std::string probe =
      (std::filesystem::path(dir) / base::format(".trov-probe-%d", static_cast<int>(::getpid())))
          .string();
  // O_EXCL refuses a file that already exists, so the probe never opens someone else's file. The
  // process id in the name keeps two trov processes from using the same probe name.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace trov::cli
