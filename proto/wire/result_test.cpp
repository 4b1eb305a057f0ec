/*
 * Checks that Result turns each numeric code into its name and keeps the raw number, and that the
 * command exceptions carry both a code and a name. It also checks that handlers written for
 * CommandError catch the derived errors. Every code is tested through a Result built from a bare
 * int, so codes outside the named range are covered too.
 */
#include "proto/wire/result.h"

#include <gtest/gtest.h>

#include <string>

namespace trov {
namespace {

TEST(ResultText, NameOfEveryCode) {
  // The codes -4 through 18 run without a gap; 200, 255, -6 and -1000 show that any code outside
  // them reads as UNKNOWN_ERROR, while -5, just below the range, is named PENDING.
  const std::pair<int, const char*> cases[] = {
      {-4, "FILE_TOO_LARGE"},
      {-3, "INCORRECT_PARAMETER"},
      {-2, "CHECKSUM_ERROR"},
      {-1, "GENERIC_TIMEOUT"},
      {0, "SUCCESS"},
      {1, "COMPONENT_NOT_FOUND"},
      {2, "FIELD_NOT_FOUND"},
      {3, "FIELD_TYPE_MISMATCH"},
      {4, "FIELD_RANGE_ERROR"},
      {5, "FIELD_ERROR"},
      {6, "FIELD_READ_ONLY"},
      {7, "FILE_NOT_FOUND"},
      {8, "FILE_ERROR"},
      {9, "FIELD_UNAVAILABLE"},
      {10, "FIELD_TIMEOUT"},
      {11, "FILE_ACCESS_ERROR"},
      {12, "FILE_POSITION_ERROR"},
      {13, "FILE_TIMEOUT"},
      {14, "QUEUE_ERROR"},
      {15, "COMMAND_UNSUPPORTED"},
      {16, "COMMAND_QUEUED"},
      {17, "COMMAND_ERROR"},
      {18, "UNKNOWN_ERROR"},
      {200, "UNKNOWN_ERROR"},
      {255, "UNKNOWN_ERROR"},
      {-5, "PENDING"},
      {-6, "UNKNOWN_ERROR"},
      {-1000, "UNKNOWN_ERROR"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(Result(code).text(), name) << code;
    // The number is kept even when the name falls back, so Result(200).value stays 200 while its
    // text is UNKNOWN_ERROR.
    EXPECT_EQ(Result(code).value, code);
  }
  EXPECT_EQ(Result().value, Result::SUCCESS);
  EXPECT_TRUE(Result(Result::SUCCESS).ok());
  // ok() holds for SUCCESS alone; a queued or pending command is not yet ok.
  EXPECT_FALSE(Result(Result::COMMAND_QUEUED).ok());
  EXPECT_FALSE(Result(Result::PENDING).ok());
}

TEST(CommandErrors, CarryTheirCodeAndName) {
  struct Case {
    // A reference to the base type, so each derived object below is checked through the
    // CommandError interface; the objects it refers to are locals declared before the array and
    // outlive the loop.
    const CommandError& error;
    int value;
    const char* what;
  };
  const CommandError fileNotFound(7);
  const CommandError unknown(99);
  const CommandTimeout timeout;
  const ChecksumError checksum;
  const IncorrectParameter incorrect;
  const Case cases[] = {
      {fileNotFound, 7, "FILE_NOT_FOUND"},    {unknown, 99, "UNKNOWN_ERROR"},
      {timeout, -1, "GENERIC_TIMEOUT"},       {checksum, -2, "CHECKSUM_ERROR"},
      {incorrect, -3, "INCORRECT_PARAMETER"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.value, c.value);
    EXPECT_STREQ(c.error.what(), c.what);
    // result() must compare equal to a Result built from the same number, including the unnamed
    // 99.
    EXPECT_EQ(c.error.result(), Result(c.value));
  }
}

TEST(CommandErrors, DerivedErrorsAreTakenByACommandErrorHandler) {
  // Returns 1000 for a CommandTimeout, the code for any other CommandError, and 0 when the
  // callable throws nothing.
  auto caughtValue = [](auto raise) {
    try {
      raise();
    } catch (const CommandTimeout&) {
      return 1000;  // a time-out handler placed first tells it apart
    } catch (const CommandError& e) {
      return e.value;
    }
    return 0;
  };
  EXPECT_EQ(caughtValue([] { throw CommandTimeout(); }), 1000);
  EXPECT_EQ(caughtValue([] { throw ChecksumError(); }), Result::CHECKSUM_ERROR);
  EXPECT_EQ(caughtValue([] { throw IncorrectParameter(); }), Result::INCORRECT_PARAMETER);
  // A plain CommandError built from a named constant carries that constant's number, here 6.
  EXPECT_EQ(caughtValue([] { throw CommandError(Result::FIELD_READ_ONLY); }), 6);
  // CommandTimeout must also be catchable as std::runtime_error, with the code's name as its
  // what() text.
  try {
    throw CommandTimeout();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GENERIC_TIMEOUT");
  }
}

}  // namespace
}  // namespace trov
