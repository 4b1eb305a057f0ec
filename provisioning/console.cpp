/*
 * Writes console text to a given stream and flushes after each piece: names joined with commas,
 * headers framed by empty lines, and a countdown paced in seconds.
 */
#include "provisioning/console.h"

#include <chrono>
#include <thread>

namespace zalt {

std::string join_names(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

void header(std::string_view text, std::ostream& out) {
  out << '\n' << text << "\n\n" << std::flush;
}

void verbose_countdown(int seconds, std::string_view prefix, std::ostream& out) {
  out << prefix << ": " << std::flush;
  const auto start = std::chrono::steady_clock::now();
  for (int left = seconds; left > 0; --left) {
    out << left << '\n' << std::flush;
    // Each tick sleeps until a deadline measured from the one start time, so slow writes do not
    // add up: with 3 seconds, the wakes fall at start plus 1, 2 and 3 seconds.
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds - left + 1));
  }
  out << "\n\n" << std::flush;
}

}  // namespace zalt
