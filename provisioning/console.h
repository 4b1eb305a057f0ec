// The provisioning tool's console helpers: headers between empty lines, a
// countdown of seconds, lists of names.
//
// Thread rules: everything runs on the caller's thread and keeps no shared
// state. The helpers write to the given stream (std::cout by default).
// Threads share std::cout by design: every board thread of a run on several
// boards writes there, and the board console (board_console.h), its buffer
// meanwhile, keeps each thread's lines whole and apart. Another stream has
// no such lock: one thread at a time may write to it. verbose_countdown
// blocks its caller for the seconds it counts.
#pragma once

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace zalt {

// The names joined with ", " ("a, b, c").
std::string join_names(const std::vector<std::string>& names);

// An empty line, the text, an empty line.
void header(std::string_view text, std::ostream& out = std::cout);

// "<prefix>: " then the seconds left, one a line, one a second, then two
// line ends. 0 seconds or fewer: the prefix, ": " and two line ends at once.
void verbose_countdown(int seconds, std::string_view prefix = "Waiting",
                       std::ostream& out = std::cout);

}  // namespace zalt
