// Reading the small input files the programs take from the user or from
// disk (parameter files, the description cache, the window's settings, the
// virtual board's file): only regular files, and only up to a size, so that
// a FIFO, a device such as /dev/zero or a huge file can neither hang a
// program nor exhaust its memory.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace base
