#include "proto/device/parameter_file.h"

#include <locale.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/files.h"
#include "base/strings.h"

namespace trov {

// Reading a number as the C locale does: Windows names the call otherwise.
namespace {
#ifdef _WIN32
double cLocaleStrtod(const char* text) {
  static const _locale_t cLocale = _create_locale(LC_ALL, "C");
  return _strtod_l(text, nullptr, cLocale);
}
#else
double cLocaleStrtod(const char* text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text, nullptr, cLocale);
}
#endif
}  // namespace

namespace {

// Code points of strict UTF-8; none when the text is not such.
std::optional<std::u32string> decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<char32_t> c = base::decodeUtf8Char(text, i);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

// Spaces of any kind, tabs and line breaks.
bool isSpaceChar(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Reads a decimal text the way the C locale does, whatever locale the
// program has set (overflow gives an infinity, underflow zero).
double decimalToDouble(const std::string& text) { return cLocaleStrtod(text.c_str()); }

std::size_t skipSpaces(const std::u32string& text, std::size_t i) {
  while (i < text.size() && isSpaceChar(text[i])) ++i;
  return i;
}

std::size_t skipDigits(const std::u32string& text, std::size_t i) {
  while (i < text.size() && isAsciiDigit(text[i])) ++i;
  return i;
}

// The end of the value that starts at `i` ("-"? digits ("." digits)?
// ("e" [-+]? digits)?), or none.
std::optional<std::size_t> valueEndAt(const std::u32string& text, std::size_t i) {
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t end = skipDigits(text, i);
  if (end == i) return std::nullopt;
  if (end < text.size() && text[end] == '.') {
    const std::size_t fraction = skipDigits(text, end + 1);
    if (fraction > end + 1) end = fraction;
  }
  if (end < text.size() && text[end] == 'e') {
    std::size_t digits = end + 1;
    if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
    const std::size_t exponent = skipDigits(text, digits);
    if (exponent > digits) end = exponent;
  }
  return end;
}

// One match of the pattern: [name, nameEnd) and [value, valueEnd) in code
// points.
struct Match {
  std::size_t name, nameEnd, value, valueEnd;
};

// Every match of the pattern in `text`, left to right.
std::vector<Match> findMatches(const std::u32string& text) {
  std::vector<Match> matches;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!isWordChar(text[pos])) {
      ++pos;
      continue;
    }
    // The name is the whole run of word characters from here: a shorter one
    // would be followed by a word character, which cannot go on to "=".
    std::size_t nameEnd = pos;
    while (nameEnd < text.size() && isWordChar(text[nameEnd])) ++nameEnd;
    std::size_t i = skipSpaces(text, nameEnd);
    std::optional<std::size_t> end;
    if (i < text.size() && text[i] == '=') {
      i = skipSpaces(text, i + 1);
      end = valueEndAt(text, i);
    }
    if (!end) {
      // No match starts anywhere in this run: every start in it sees the
      // same run end and the same text after it.
      pos = nameEnd;
      continue;
    }
    matches.push_back({pos, nameEnd, i, *end});
    pos = *end;
  }
  return matches;
}

std::string utf8Of(const std::u32string& text, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) base::appendUtf8Char(out, text[k]);
  return out;
}

// A value's text as an error message shows it: cut after 40 characters.
std::string shown(std::string text) {
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return "\"" + text + "\"";
}

}  // namespace

std::optional<ParameterPairs> parseParameters(std::string_view utf8) {
  std::optional<ParameterText> checked = checkParameters(utf8);
  if (!checked) return std::nullopt;
  return std::move(checked->parameters);
}

std::optional<float> boardFloat(double value) {
  // Doubles from here on round to infinity as floats (FLT_MAX plus half
  // its last place).
  constexpr double FLOAT_OVERFLOW = 0x1.ffffffp+127;
  if (std::isfinite(value) && std::fabs(value) >= FLOAT_OVERFLOW) return std::nullopt;
  return static_cast<float>(value);
}

bool boardHolds(double held, double requested) {
  const std::optional<float> wanted = boardFloat(requested);
  if (!wanted) return false;
  if (std::isnan(held) || std::isnan(*wanted)) return std::isnan(held) && std::isnan(*wanted);
  return held == static_cast<double>(*wanted);
}

bool parameterNameReadable(std::string_view name) {
  const std::optional<std::u32string> chars = decodeUtf8(name);
  if (!chars || chars->empty()) return false;
  for (const char32_t c : *chars) {
    if (!isWordChar(c)) return false;
  }
  return true;
}

std::optional<ParameterText> checkParameters(std::string_view utf8) {
  const std::optional<std::u32string> decoded = decodeUtf8(utf8);
  if (!decoded) return std::nullopt;
  const std::u32string& text = *decoded;
  // Where each line starts; line n (from 1) starts at lineStarts[n - 1].
  std::vector<std::size_t> lineStarts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') lineStarts.push_back(i + 1);
  }
  const auto lineOf = [&](std::size_t pos) {
    return static_cast<int>(std::upper_bound(lineStarts.begin(), lineStarts.end(), pos) -
                            lineStarts.begin());
  };
  ParameterText out;
  std::vector<bool> covered(lineStarts.size() + 1, false);
  std::map<std::string, int> lastLine;
  for (const Match& m : findMatches(text)) {
    const std::string name = utf8Of(text, m.name, m.nameEnd);
    const std::string valueText = utf8Of(text, m.value, m.valueEnd);
    const double value = decimalToDouble(valueText);
    const int line = lineOf(m.name);
    for (int l = line; l <= lineOf(m.valueEnd == 0 ? 0 : m.valueEnd - 1); ++l) covered[l] = true;
    out.parameters.emplace_back(name, value);
    out.lines.push_back(line);
    const std::string where = "line " + std::to_string(line) + ": ";
    if (m.valueEnd < text.size() && isWordChar(text[m.valueEnd])) {
      std::size_t end = m.valueEnd;
      while (end < text.size() &&
             (isWordChar(text[end]) || text[end] == '.' || text[end] == '+' || text[end] == '-')) {
        ++end;
      }
      out.errors.push_back(where + "the value of " + name + ", " +
                           shown(utf8Of(text, m.value, end)) + ", is not a decimal number");
    } else if (!boardFloat(value) || !std::isfinite(value)) {
      out.errors.push_back(where + "the value of " + name + ", " + shown(valueText) +
                           ", is too large for the board (a 32-bit float)");
    }
    if (const auto seen = lastLine.find(name); seen != lastLine.end()) {
      out.warnings.push_back(name + " is given twice, on lines " + std::to_string(seen->second) +
                             " and " + std::to_string(line) + ": the later line wins");
    }
    lastLine[name] = line;
  }
  int unmatched = 0;
  int firstUnmatched = 0;
  for (std::size_t l = 1; l <= lineStarts.size(); ++l) {
    const std::size_t from = lineStarts[l - 1];
    const std::size_t to = l < lineStarts.size() ? lineStarts[l] : text.size();
    bool blank = true;
    for (std::size_t i = from; i < to && blank; ++i) {
      blank = isSpaceChar(text[i]) || (i == 0 && text[i] == 0xFEFF);
    }
    if (blank || covered[l]) continue;
    if (unmatched++ == 0) firstUnmatched = static_cast<int>(l);
  }
  if (unmatched > 0) {
    out.warnings.push_back(
        std::to_string(unmatched) + (unmatched == 1 ? " line holds" : " lines hold") +
        " no name=value pair; the first is line " + std::to_string(firstUnmatched));
  }
  return out;
}

ParameterFileRead readParameterFile(const std::string& path) {
  ParameterFileRead read;
  const base::FileContents contents = base::readRegularFile(path);
  std::optional<ParameterText> text;
  if (contents.data) text = checkParameters(*contents.data);
  if (!text) {
    read.error = "Could not read parameters from \"" + path +
                 "\": " + (contents.data ? std::string("not UTF-8 text") : contents.error);
    return read;
  }
  read.warnings = std::move(text->warnings);
  read.errors = std::move(text->errors);
  if (!read.errors.empty()) {
    read.error = "\"" + path + "\" holds a value the board cannot take: " + read.errors.front();
    if (read.errors.size() > 1) {
      read.error += " (and " + std::to_string(read.errors.size() - 1) + " more)";
    }
  } else if (text->parameters.empty()) {
    read.error = "no name=value lines in " + path;
  } else {
    read.parameters = std::move(text->parameters);
  }
  return read;
}

// ---------------------------------------------------------------------------
// Comparison

std::string ParameterComparison::summary() const {
  return std::to_string(inFile) + " in file, " + std::to_string(differ.size()) + " differ, " +
         std::to_string(unchanged.size()) + " unchanged, " + std::to_string(missing.size()) +
         " not on the board, " + std::to_string(onlyOnBoard) + " only on the board";
}

ParameterComparison compareParameters(const ParameterPairs& file, const ParameterIndex& board) {
  std::map<std::string, double> onBoard;  // the first listing of each name
  for (const auto& [index, parameter] : board)
    onBoard.try_emplace(parameter.first, parameter.second);
  std::map<std::string, double> last;  // the file's last value of each name
  for (const auto& [name, value] : file) last[name] = value;
  ParameterComparison comparison;
  std::set<std::string> seen;
  for (const auto& [name, ignored] : file) {
    if (!seen.insert(name).second) continue;
    ++comparison.inFile;
    const double wanted = last.at(name);
    const auto held = onBoard.find(name);
    if (held == onBoard.end()) {
      comparison.missing.push_back(name);
    } else if (boardHolds(held->second, wanted)) {
      comparison.unchanged.push_back(name);
    } else {
      comparison.differ.push_back({name, held->second, wanted});
    }
  }
  for (const auto& [name, value] : onBoard) {
    if (!seen.contains(name)) ++comparison.onlyOnBoard;
  }
  return comparison;
}

ParameterIndex asParameterList(const ParameterPairs& pairs) {
  std::map<std::string, int> at;  // each name's index: the order of first lines
  ParameterIndex list;
  for (const auto& [name, value] : pairs) {
    const auto [it, added] = at.try_emplace(name, static_cast<int>(at.size()));
    list[it->second] = {name, value};
  }
  return list;
}

std::string differenceLine(const ParameterDifference& difference) {
  return difference.name + ": board " + base::shortestFloat(difference.board) + ", file " +
         base::shortestFloat(difference.file);
}

}  // namespace trov
