// trov: the failures its parts throw, and how main tells them apart (the
// exit status and the message each gets).
//
// Thread rules: plain exception types; no shared state.
#pragma once

#include <stdexcept>

namespace trov::cli {

// Bad usage: exit status 2, with the short usage.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failed operation that is not a CommandError: exit status 1, its text
// as it is.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command was ended by SIGINT or SIGTERM.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Trouble that `diff` reports with exit status 2 (as diff does): a file that
// cannot be used, or a list that was not read whole.
struct Trouble : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace trov::cli
