/*
 * Holds what both platform halves share: the size-limit text, a read loop bounded by a size, and
 * the two writing paths. writeFileDurably has a TemporaryFile made beside the target, writes,
 * syncs and closes it, then renames it into place, over the old file or with KEEP onto the first
 * free numbered name, and syncs the folder. The TemporaryFile's destructor removes the new file
 * unless a rename placed it. appendFileDurably writes into the target itself, and appendRefusal
 * checks a path beforehand without writing to it.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/files_internal.h"
#include "base/strings.h"

namespace base {

std::string sizeLimitText(std::uint64_t maxSize) {
  // Whole mebibytes print as MiB: 16 << 20 gives "larger than 16 MiB", while 1000 is no multiple
  // of 1048576 and gives "larger than 1000 bytes"; 0 takes the bytes form.
  if (maxSize % (1 << 20) == 0 && maxSize > 0) {
    return "larger than " + std::to_string(maxSize >> 20) + " MiB";
  }
  return "larger than " + std::to_string(maxSize) + " bytes";
}

FileContents readAllFrom(const std::function<long long(char*, std::size_t)>& readSome,
                         std::uint64_t expected, std::uint64_t maxSize) {
  FileContents out;
  std::string data;
  // `expected` only reserves memory; the loop reads until readSome returns 0, so a file that
  // changed size since it was looked at is read as it is now.
  data.reserve(static_cast<std::size_t>(expected));
  char buffer[1 << 16];
  for (;;) {
    const long long n = readSome(buffer, sizeof buffer);
    if (n < 0) {
      out.error = std::strerror(errno);
      return out;
    }
    if (n == 0) break;
    // The check comes before the append, so `data` never exceeds maxSize: with a limit of 1000,
    // 990 bytes held and a 20-byte read is refused.
    if (data.size() + static_cast<std::size_t>(n) > maxSize) {
      out.error = sizeLimitText(maxSize);
      return out;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  out.data = std::move(data);
  return out;
}

FileWriteError::FileWriteError(std::string path, const std::string& step, int error)
    : std::runtime_error(step + ": " + std::strerror(error)), path(std::move(path)) {}

namespace {

// The new file beside the target, removed again unless it took its place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path path(target);
    // A taken name (EEXIST) moves on to the next counter value, for up to 100 tries; any other
    // error stops at once. The static atomic counter keeps this process's threads apart, the
    // process id other processes.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      path_ = (path.parent_path() / base::format(".%s.%ld-%u.tmp", path.filename().string().c_str(),
                                                 platform::processId(), counter++))
                  .string();
      fd_ = platform::openNew(path_);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) throw FileWriteError(target, "cannot create a file in its directory", errno);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Runs on every exception out of writeFileDurably, so a failed write or rename leaves no
  // temporary file behind.
  ~TemporaryFile() {
    if (fd_ >= 0) platform::closeFile(fd_);
    if (!placed_) platform::removeFile(path_);
  }

  // Writes all of `bytes`, syncs and closes the file.
  void write(const std::string& target, std::string_view bytes) {
    while (!bytes.empty()) {
      const long long n = platform::writeSome(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FileWriteError(target, "write", errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (platform::syncFile(fd_) != 0) throw FileWriteError(target, "sync", errno);
    // fd_ is cleared before the close, so the destructor never closes it a second time, even when
    // this close fails.
    const int fd = fd_;
    fd_ = -1;
    if (platform::closeFile(fd) != 0) throw FileWriteError(target, "close", errno);
  }

  // Renames the file to `target`: over what is there, or (with KEEP) only
  // where nothing is; false with errno EEXIST when KEEP found it taken.
  bool place(const std::string& target, ExistingFile existing) {
    const int rc = existing == ExistingFile::REPLACE ? platform::replaceFile(path_, target)
                                                     : platform::placeNewFile(path_, target);
    if (rc != 0) {
      // Only KEEP's EEXIST is an expected outcome, telling the caller to try the next name; every
      // other failure throws.
      if (existing == ExistingFile::KEEP && errno == EEXIST) return false;
      throw FileWriteError(target, "rename", errno);
    }
    placed_ = true;
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool placed_ = false;
};

}  // namespace

void appendFileDurably(const std::string& path, std::string_view bytes) {
  const int fd = platform::openAppend(path);
  if (fd < 0) throw FileWriteError(path, "open", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long long n = platform::writeSome(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing and reports no error would loop forever; it is reported as EIO.
      const int error = n < 0 ? errno : EIO;
      platform::closeFile(fd);
      throw FileWriteError(path, "write", error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (platform::syncFile(fd) != 0) {
    // errno is saved first because closeFile may overwrite it.
    const int error = errno;
    platform::closeFile(fd);
    throw FileWriteError(path, "sync", error);
  }
  if (platform::closeFile(fd) != 0) throw FileWriteError(path, "close", errno);
}

std::optional<std::string> appendRefusal(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) return "is a directory";
    if (!fs::is_regular_file(status)) return "not a regular file";
    // Opening for append proves the write permission; openAppendExisting never creates the file,
    // and the descriptor is closed unwritten.
    const int fd = platform::openAppendExisting(path);
    if (fd < 0) return std::string(std::strerror(errno));
    platform::closeFile(fd);
    return std::nullopt;
  }
  // Nothing there, or a file where a folder should be (said below).
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    return error.message();
  }
  fs::path folder = fs::path(path).parent_path();
  // A bare name such as "r.jsonl" has an empty parent, meaning the current folder.
  if (folder.empty()) folder = ".";
  const fs::file_status folder_status = fs::status(folder, error);
  if (!fs::exists(folder_status)) return "the folder " + folder.string() + " does not exist";
  if (!fs::is_directory(folder_status)) return folder.string() + " is not a folder";
  if (!platform::mayCreateIn(folder.string())) return "cannot make a file in " + folder.string();
  return std::nullopt;
}

std::string writeFileDurably(const std::string& path, std::string_view bytes,
                             ExistingFile existing) {
  TemporaryFile file(path);
  file.write(path, bytes);
  const std::filesystem::path target(path);
  // Numbered names keep folder and extension: "a/b.json" tries "a/b.json", then "a/b-2.json",
  // "a/b-3.json".
  const std::string stem = (target.parent_path() / target.stem()).string();
  const std::string extension = target.extension().string();
  for (int n = 1; n <= 10000; ++n) {
    // With REPLACE the first place() either succeeds or throws, so only KEEP ever reaches n > 1.
    const std::string candidate = n == 1 ? path : stem + "-" + std::to_string(n) + extension;
    if (file.place(candidate, existing)) {
      platform::syncFolder(target.parent_path().string());
      return candidate;
    }
  }
  throw FileWriteError(path, "every numbered name is taken", EEXIST);
}

}  // namespace base
