// What the platform halves of files.h share.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/files.h"

namespace base {

// Reads with `readSome` (bytes read, 0 at the end, negative with errno set
// on failure) until the end; refuses more than `maxSize` bytes. `expected`
// sizes the buffer.
FileContents readAllFrom(const std::function<long long(char*, std::size_t)>& readSome,
                         std::uint64_t expected, std::uint64_t maxSize);

}  // namespace base
