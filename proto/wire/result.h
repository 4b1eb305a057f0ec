// Result codes of Trovlink operations and the CommandError family.
//
// Codes 0 and above come from the autopilot (an unsigned byte in the
// `result` field of its answers); the negative codes are raised by the
// client itself.
//
// Thread rules: Result values and the errors are immutable once made; pass
// them between threads freely.
#pragma once

#include <stdexcept>
#include <string_view>

namespace trov {

class Result {
 public:
  // Not an outcome: a queued request whose answer goes to its callback.
  static constexpr int PENDING = -5;
  static constexpr int FILE_TOO_LARGE = -4;  // a read that does not fit in memory
  static constexpr int INCORRECT_PARAMETER = -3;
  static constexpr int CHECKSUM_ERROR = -2;
  static constexpr int GENERIC_TIMEOUT = -1;
  static constexpr int SUCCESS = 0;
  static constexpr int COMPONENT_NOT_FOUND = 1;
  static constexpr int FIELD_NOT_FOUND = 2;
  static constexpr int FIELD_TYPE_MISMATCH = 3;
  static constexpr int FIELD_RANGE_ERROR = 4;
  static constexpr int FIELD_ERROR = 5;
  static constexpr int FIELD_READ_ONLY = 6;
  static constexpr int FILE_NOT_FOUND = 7;
  static constexpr int FILE_ERROR = 8;
  static constexpr int FIELD_UNAVAILABLE = 9;
  static constexpr int FIELD_TIMEOUT = 10;
  static constexpr int FILE_ACCESS_ERROR = 11;
  static constexpr int FILE_POSITION_ERROR = 12;
  static constexpr int FILE_TIMEOUT = 13;
  static constexpr int QUEUE_ERROR = 14;
  static constexpr int COMMAND_UNSUPPORTED = 15;
  static constexpr int COMMAND_QUEUED = 16;
  static constexpr int COMMAND_ERROR = 17;

  constexpr Result() = default;
  constexpr explicit Result(int code) : value(code) {}

  int value = SUCCESS;

  // The code's name ("FILE_NOT_FOUND"), or "UNKNOWN_ERROR" for a code that
  // has none.
  std::string_view text() const { return nameOf(value); }
  std::string_view name() const { return nameOf(value); }
  static std::string_view nameOf(int code);

  constexpr bool ok() const { return value == SUCCESS; }
  constexpr bool operator==(const Result&) const = default;
  constexpr bool operator==(int code) const { return value == code; }
};

// A Trovlink operation failed with a result code. what() is the code's name.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(int code);
  explicit CommandError(Result result) : CommandError(result.value) {}
  int value;
  Result result() const { return Result(value); }
};

// No answer within the time-out and retries (GENERIC_TIMEOUT).
class CommandTimeout : public CommandError {
 public:
  CommandTimeout() : CommandError(Result::GENERIC_TIMEOUT) {}
};

// A verified file transfer does not match the device's checksum or size.
class ChecksumError : public CommandError {
 public:
  ChecksumError() : CommandError(Result::CHECKSUM_ERROR) {}
};

// The device has no such parameter.
class IncorrectParameter : public CommandError {
 public:
  IncorrectParameter() : CommandError(Result::INCORRECT_PARAMETER) {}
};

}  // namespace trov
