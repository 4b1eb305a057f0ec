// Reading the small input files the programs take from the user or from
// disk (parameter files, the description cache, the window's settings, the
// virtual board's file): only regular files, and only up to a size, so that
// a FIFO, a device such as /dev/zero or a huge file can neither hang a
// program nor exhaust its memory. Writing the files the programs keep
// (parameter backups, the window's settings) so that a failure or a crash
// never leaves a short file in their place.
//
// Thread rules: no shared state but the temporary names' counter (atomic);
// any thread may call them, several at once on one path.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base {

// The largest input file readRegularFile takes by default: 16 MiB.
inline constexpr std::uint64_t MAX_INPUT_FILE_SIZE = std::uint64_t{16} << 20;

// A whole file's bytes, or the reason it was not read.
struct FileContents {
  std::optional<std::string> data;
  // Why `data` is absent: "no such file", "is a folder", "not a regular
  // file", "larger than 16 MiB", or the system's text ("Permission
  // denied"). Empty when `data` is present.
  std::string error;
};

// Opens `path` without waiting (a FIFO never blocks the open), refuses what
// is not a regular file or is larger than `maxSize` before reading anything,
// and reads the rest whole. A file that grows past `maxSize` while it is
// read is refused too.
FileContents readRegularFile(const std::string& path, std::uint64_t maxSize = MAX_INPUT_FILE_SIZE);

// "larger than 16 MiB" for 16 MiB, "larger than 1000 bytes" otherwise.
std::string sizeLimitText(std::uint64_t maxSize);

// How a file written by writeFileDurably treats a file already at its path.
enum class ExistingFile {
  REPLACE,  // take its place
  KEEP,     // never replace: take "<stem>-2<ext>", "<stem>-3<ext>", ... instead
};

// A step of writeFileDurably failed. what(): "<step>: <system's text>"
// ("write: File too large", "rename: Permission denied").
class FileWriteError : public std::runtime_error {
 public:
  FileWriteError(std::string path, const std::string& step, int error);
  // The path the step was about (the numbered name it tried, with KEEP).
  const std::string path;
};

// Puts `bytes` at `path`: into a new file beside it, created exclusively
// (no other writer's file and no link planted there is ever opened) as
// ".<name>.<process id>-<n>.tmp", synced, then renamed into place, and the
// folder synced. A failure leaves whatever was at `path` as it was and
// removes the new file. Returns the path written (with KEEP, perhaps a
// numbered one). On Windows a rename that meets another writer replacing
// the same file is tried again for up to half a second. Throws
// FileWriteError.
std::string writeFileDurably(const std::string& path, std::string_view bytes,
                             ExistingFile existing = ExistingFile::REPLACE);

// Appends `bytes` to the file at `path` (made when missing) with one write
// where the system takes it whole, then syncs it: a record appended so is
// never left half written by a crash of this program, and records that
// several processes append one write each do not interleave on a local
// file system. Throws FileWriteError (the file may then hold part of the
// bytes only when the system took a partial write, which it does not do
// for a regular file short of a full disk).
void appendFileDurably(const std::string& path, std::string_view bytes);

// Why records cannot be appended to `path` with appendFileDurably(), or
// none when they can: it is an existing regular file that this process can
// open for appending (it is opened and closed, never written), or nothing is
// there yet and this process may make a file in its folder (the file is not
// made). Else: "is a directory", "not a regular file" (a FIFO, a device),
// "the folder F does not exist", "F is not a folder", "cannot make a file in
// F", or the system's text.
std::optional<std::string> appendRefusal(const std::string& path);

// True for an existing regular file that this process may not write, or
// that nobody may (the mode bits decide also for an administrator, who may
// write any file).
bool readOnlyFile(const std::string& path);

}  // namespace base
