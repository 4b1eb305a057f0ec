// The two diagnostics channels of the Trovlink library, debug and verbose.
// Both are off at start. When a channel is on, each message goes to standard
// error as "[<seconds since the epoch, six decimals>] <text>\r\n" and is
// flushed at once.
//
// Thread rules: any thread may write; lines never interleave (textMutex is
// held while one is written). The flags are atomic and may be switched at
// any time.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

namespace trov {

extern std::atomic<bool> debugEnabled;
extern std::atomic<bool> verboseEnabled;
extern std::mutex textMutex;

void debug(std::string_view text);
void verbose(std::string_view text);

}  // namespace trov
