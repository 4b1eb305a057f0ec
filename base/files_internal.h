// What the platform halves of files.h share.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/files.h"

namespace base {

// The platform's calls behind writeFileDurably; errno set on failure.
namespace platform {
long processId();
// Creates `path` exclusively for writing: -1 when anything is there.
int openNew(const std::string& path);
// Opens (or creates) `path` for writing at its end; a FIFO without a
// reader is refused (POSIX: ENXIO), never waited for.
int openAppend(const std::string& path);
// Opens an existing `path` for writing at its end, as openAppend() does,
// without making it.
int openAppendExisting(const std::string& path);
// True when this process may make a file in `folder` (where the platform
// can tell; else true).
bool mayCreateIn(const std::string& folder);
long long writeSome(int fd, const char* data, std::size_t size);
int syncFile(int fd);
int closeFile(int fd);
int removeFile(const std::string& path);
// Renames over whatever is at `to`.
int replaceFile(const std::string& from, const std::string& to);
// Renames unless something is at `to` (errno EEXIST then).
int placeNewFile(const std::string& from, const std::string& to);
// Makes a rename in `folder` durable, where the platform needs that.
void syncFolder(const std::string& folder);
}  // namespace platform

// Reads with `readSome` (bytes read, 0 at the end, negative with errno set
// on failure) until the end; refuses more than `maxSize` bytes. `expected`
// sizes the buffer.
FileContents readAllFrom(const std::function<long long(char*, std::size_t)>& readSome,
                         std::uint64_t expected, std::uint64_t maxSize);

}  // namespace base
