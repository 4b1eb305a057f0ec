// Reads a parameter file's text (trov::checkParameters, what
// read_parameters_from_file does with a file's contents) and checks it
// against a second reading of the same line pattern with std::regex:
//   name = word characters, blanks, "=", blanks,
//   value = "-"? digits ("." digits)? ("e" [-+]? digits)?, or "nan", "inf"
//           or "-inf" not followed by a word character
// std::regex works on bytes and knows no Unicode classes, so it reads a
// stand-in text of one character per code point: ASCII stays, the signs
// that look like "+" or "-" become the byte 0x80, other word characters
// "A", other blanks " ", anything else "#". The matches' places then name
// the original characters. (Which non-ASCII characters are word characters,
// blanks and signs thus comes from the reader's own tables; the pattern's
// logic is what is compared.)
//
// The lines with errors are checked too: a pair whose value goes on with a
// word character, or with "." or "," and a digit; a number too large for a
// 32-bit float; and, where no pair is, a name, blanks, "=", blanks and text
// that starts like a number the pattern does not take (a sign other
// than "-" or a point before a digit, "-" and a point before a digit, or a
// sign before "nan" or "inf" other than "-inf").
//
// Then the writer's lines of every pair read back to the same pairs, values
// bit for bit (NaN as NaN), with an error only for each finite value too
// large for a 32-bit float.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "proto/device/parameter_file.h"
#include "provisioning/parameter_files.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool sameValue(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

bool samePairs(const zalt::ParameterSet& a, const zalt::ParameterSet& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !sameValue(a[i].second, b[i].second)) return false;
  }
  return true;
}

// Blanks of the reader, written out as the std::regex class below.
bool isBlank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

#define BLANKS "[\\t\\n\\v\\f\\r\\x1c-\\x20]*"
#define NOT_WORD "(?![A-Za-z0-9_])"

const std::regex& pairPattern() {
  static const std::regex re("([A-Za-z0-9_]+)" BLANKS "=" BLANKS
                             "(-?[0-9]+(?:\\.[0-9]+)?(?:e[-+]?[0-9]+)?|(?:nan|-?inf)" NOT_WORD ")",
                             std::regex::ECMAScript | std::regex::optimize);
  return re;
}

// Only up to the value, which a lookahead checks: a name may follow at once.
const std::regex& refusalPattern() {
  static const std::regex re("([A-Za-z0-9_]+)" BLANKS "=" BLANKS
                             "(?=[+\\x80]\\.?[0-9]|-?\\.[0-9]|(?:[+\\x80]inf|[-+\\x80]nan)" NOT_WORD
                             ")",
                             std::regex::ECMAScript | std::regex::optimize);
  return re;
}

// The line (from 1) of the stand-in's position `pos`.
int lineAt(const std::string& text, std::size_t pos) {
  int line = 1;
  for (std::size_t i = 0; i < pos; ++i) line += text[i] == '\n';
  return line;
}

bool isWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<trov::ParameterText> read = trov::checkParameters(text);
  check(trov::parseParameters(text).has_value() == read.has_value());

  // The code points, or none when the text is not strict UTF-8.
  std::u32string points;
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<char32_t> c = base::decodeUtf8Char(text, i);
    if (!c) {
      check(!read.has_value());
      return 0;
    }
    points.push_back(*c);
  }
  check(read.has_value());
  check(read->lines.size() == read->parameters.size());

  std::string standIn;
  for (const char32_t c : points) {
    if (c < 0x80) {
      standIn += static_cast<char>(c);
    } else if (trov::isSignChar(c)) {
      standIn += '\x80';
    } else {
      standIn += trov::isWordChar(c) ? 'A' : isBlank(c) ? ' ' : '#';
    }
  }
  zalt::ParameterSet byRegex;
  std::set<int> errorLines;
  std::size_t tooLargeWritten = 0;  // finite values too large, written as they are
  std::vector<std::pair<std::size_t, std::size_t>> pairSpans;  // [start, end) of each pair
  for (auto it = std::sregex_iterator(standIn.begin(), standIn.end(), pairPattern());
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    std::string name;
    const auto from = static_cast<std::size_t>(m.position(1));
    for (std::size_t k = from; k < from + static_cast<std::size_t>(m.length(1)); ++k) {
      base::appendUtf8Char(name, points[k]);
    }
    const std::string value = m.str(2);
    const double number = std::strtod(value.c_str(), nullptr);
    byRegex.emplace_back(std::move(name), number);
    const auto start = static_cast<std::size_t>(m.position(0));
    const auto end = start + static_cast<std::size_t>(m.length(0));
    pairSpans.emplace_back(start, end);
    const bool goesOn =
        end < standIn.size() &&
        (isWordByte(standIn[end]) ||
         ((standIn[end] == '.' || standIn[end] == ',') && end + 1 < standIn.size() &&
          std::isdigit(static_cast<unsigned char>(standIn[end + 1]))));
    const bool numeric = value != "nan" && value != "inf" && value != "-inf";
    // From here on a double rounds to infinity as a float.
    const bool tooLarge = numeric && !(std::fabs(number) < 0x1.ffffffp+127);
    if (goesOn || tooLarge) errorLines.insert(lineAt(standIn, start));
    if (tooLarge && std::isfinite(number)) ++tooLargeWritten;
  }
  check(samePairs(read->parameters, byRegex));
  // The reader looks for a name only outside the pairs: a name that starts
  // inside one counts only when its run goes on past the pair's end (the
  // reader then sees the run from there, on the same line).
  for (auto it = std::sregex_iterator(standIn.begin(), standIn.end(), refusalPattern());
       it != std::sregex_iterator(); ++it) {
    const auto start = static_cast<std::size_t>(it->position(0));
    const auto nameEnd = start + static_cast<std::size_t>(it->length(1));
    bool seen = true;
    for (const auto& [from, to] : pairSpans) {
      if (from <= start && start < to) seen = to < nameEnd;
    }
    if (seen) errorLines.insert(lineAt(standIn, start));
  }
  std::set<int> reported;
  for (const std::string& error : read->errors) {
    check(error.rfind("line ", 0) == 0);
    reported.insert(std::atoi(error.c_str() + 5));
  }
  check(reported == errorLines);

  std::string written;
  for (const auto& [name, value] : read->parameters) written += zalt::parameter_line(name, value);
  const std::optional<trov::ParameterText> again = trov::checkParameters(written);
  check(again.has_value() && samePairs(again->parameters, read->parameters) &&
        again->errors.size() == tooLargeWritten);
  return 0;
}
