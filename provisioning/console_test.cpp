/*
 * Checks the header framing, and the countdown's text and pacing, against a string stream.
 */
#include "provisioning/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace zalt {
namespace {

TEST(ConsoleHelpers, HeaderAndCountdown) {
  std::ostringstream out;
  header("Retrieving parameters", out);
  EXPECT_EQ(out.str(), "\nRetrieving parameters\n\n");

  // Zero and negative counts skip the loop, so only the prefix, ": " and two line ends are
  // written.
  for (const int seconds : {0, -4}) {
    out.str("");
    verbose_countdown(seconds, "Waiting", out);
    EXPECT_EQ(out.str(), "Waiting: \n\n");
  }

  out.str("");
  const auto start = std::chrono::steady_clock::now();
  verbose_countdown(2, "Timeout, waiting while the parameters are being written", out);
  // The two ticks wait until start plus one and start plus two seconds, so at least two seconds
  // pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(out.str(), "Timeout, waiting while the parameters are being written: 2\n1\n\n\n");
}

}  // namespace
}  // namespace zalt
