/*
 * Maps result codes to their constant names for Result::nameOf, and builds CommandError from a
 * code so that what() carries that name. Lookup scans a fixed table of every named code; any other
 * code reads as "UNKNOWN_ERROR".
 */
#include "proto/wire/result.h"

#include <array>
#include <string>
#include <utility>

namespace trov {

namespace {

// 23 rows: the five negative client codes, SUCCESS and device codes 1..17. A new Result constant
// needs a row here and a larger size, or its name reads as unknown.
constexpr std::array<std::pair<int, std::string_view>, 23> NAMES{{
    {Result::FILE_TOO_LARGE, "FILE_TOO_LARGE"},
    {Result::PENDING, "PENDING"},
    {Result::INCORRECT_PARAMETER, "INCORRECT_PARAMETER"},
    {Result::CHECKSUM_ERROR, "CHECKSUM_ERROR"},
    {Result::GENERIC_TIMEOUT, "GENERIC_TIMEOUT"},
    {Result::SUCCESS, "SUCCESS"},
    {Result::COMPONENT_NOT_FOUND, "COMPONENT_NOT_FOUND"},
    {Result::FIELD_NOT_FOUND, "FIELD_NOT_FOUND"},
    {Result::FIELD_TYPE_MISMATCH, "FIELD_TYPE_MISMATCH"},
    {Result::FIELD_RANGE_ERROR, "FIELD_RANGE_ERROR"},
    {Result::FIELD_ERROR, "FIELD_ERROR"},
    {Result::FIELD_READ_ONLY, "FIELD_READ_ONLY"},
    {Result::FILE_NOT_FOUND, "FILE_NOT_FOUND"},
    {Result::FILE_ERROR, "FILE_ERROR"},
    {Result::FIELD_UNAVAILABLE, "FIELD_UNAVAILABLE"},
    {Result::FIELD_TIMEOUT, "FIELD_TIMEOUT"},
    {Result::FILE_ACCESS_ERROR, "FILE_ACCESS_ERROR"},
    {Result::FILE_POSITION_ERROR, "FILE_POSITION_ERROR"},
    {Result::FILE_TIMEOUT, "FILE_TIMEOUT"},
    {Result::QUEUE_ERROR, "QUEUE_ERROR"},
    {Result::COMMAND_UNSUPPORTED, "COMMAND_UNSUPPORTED"},
    {Result::COMMAND_QUEUED, "COMMAND_QUEUED"},
    {Result::COMMAND_ERROR, "COMMAND_ERROR"},
}};

}  // namespace

std::string_view Result::nameOf(int code) {
  // A linear scan; row order does not matter because the codes are distinct.
  for (const auto& [value, name] : NAMES) {
    if (value == code) return name;
  }
  return "UNKNOWN_ERROR";
}

// The raw code stays in value even when it has no name, so codes that what() shows as
// UNKNOWN_ERROR can still be told apart.
CommandError::CommandError(int code)
    : std::runtime_error(std::string(Result::nameOf(code))), value(code) {}

}  // namespace trov
