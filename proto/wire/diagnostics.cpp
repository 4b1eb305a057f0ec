/*
 * Holds the channel flags and the lock that keeps lines whole. A channel writes a timestamped line
 * only while its flag is on.
 */
#include "proto/wire/diagnostics.h"

#include <chrono>
#include <cstdio>

namespace trov {

std::atomic<bool> debugEnabled{false};
std::atomic<bool> verboseEnabled{false};
std::mutex textMutex;

namespace {

void writeLine(std::string_view text) {
  // The time is read before the lock is taken, so lines from threads that waited for it may print
  // out of time order.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(now).count();
  std::lock_guard<std::mutex> lock(textMutex);
  std::fprintf(stderr, "[%.6f] %.*s\r\n", seconds, static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace

void debug(std::string_view text) {
  if (debugEnabled.load(std::memory_order_relaxed)) writeLine(text);
}

void verbose(std::string_view text) {
  if (verboseEnabled.load(std::memory_order_relaxed)) writeLine(text);
}

}  // namespace trov
