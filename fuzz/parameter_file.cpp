// Reads a parameter file's text (parse_parameters, what
// read_parameters_from_file does with a file's contents) and checks it
// against a second reading of the same line pattern with std::regex:
//   name = word characters, blanks, "=", blanks,
//   value = "-"? digits ("." digits)? ("e" [-+]? digits)?
// std::regex works on bytes and knows no Unicode classes, so it reads a
// stand-in text of one ASCII character per code point: ASCII stays, other
// word characters become "A", other blanks " ", anything else "#". The
// matches' places then name the original characters. (Which non-ASCII
// characters are word characters and blanks thus comes from the reader's
// own tables; the pattern's logic is what is compared.)
//
// Then the writer's lines of every pair read back to the same pairs, values
// bit for bit, except the infinities an overflowing value gives: their text
// ("inf", "-inf") is not a value in this pattern, so those pairs are left
// out when read back.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>

#include "base/strings.h"
#include "proto/device/parameter_file.h"
#include "provisioning/parameter_files.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool samePairs(const zalt::ParameterSet& a, const zalt::ParameterSet& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !sameBits(a[i].second, b[i].second)) return false;
  }
  return true;
}

// Blanks of the reader, written out as the std::regex class below.
bool isBlank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

const std::regex& pattern() {
  static const std::regex re(
      "([A-Za-z0-9_]+)[\\t\\n\\v\\f\\r\\x1c-\\x20]*=[\\t\\n\\v\\f\\r\\x1c-\\x20]*"
      "(-?[0-9]+(?:\\.[0-9]+)?(?:e[-+]?[0-9]+)?)",
      std::regex::ECMAScript | std::regex::optimize);
  return re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<zalt::ParameterSet> read = zalt::parse_parameters(text);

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

  std::string standIn;
  for (const char32_t c : points) {
    if (c < 0x80) {
      standIn += static_cast<char>(c);
    } else {
      standIn += trov::isWordChar(c) ? 'A' : isBlank(c) ? ' ' : '#';
    }
  }
  zalt::ParameterSet byRegex;
  for (auto it = std::sregex_iterator(standIn.begin(), standIn.end(), pattern());
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    std::string name;
    const auto from = static_cast<std::size_t>(m.position(1));
    for (std::size_t k = from; k < from + static_cast<std::size_t>(m.length(1)); ++k) {
      base::appendUtf8Char(name, points[k]);
    }
    byRegex.emplace_back(std::move(name), std::strtod(m.str(2).c_str(), nullptr));
  }
  check(samePairs(*read, byRegex));

  std::string written;
  zalt::ParameterSet finite;
  for (const auto& [name, value] : *read) {
    written += zalt::parameter_line(name, value);
    if (std::isfinite(value)) finite.emplace_back(name, value);
  }
  const std::optional<zalt::ParameterSet> again = zalt::parse_parameters(written);
  check(again.has_value() && samePairs(*again, finite));
  return 0;
}
