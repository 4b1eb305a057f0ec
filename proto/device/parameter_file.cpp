#include "proto/device/parameter_file.h"

#include <locale.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "base/digest.h"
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

// The end of the number that starts at `i` ("-"? digits ("." digits)?
// ("e" [-+]? digits)?), or none.
std::optional<std::size_t> numberEndAt(const std::u32string& text, std::size_t i) {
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

// True when `word` stands at `i` as a whole word (no word character after
// it).
bool wordAt(const std::u32string& text, std::size_t i, std::u32string_view word) {
  if (text.size() - std::min(i, text.size()) < word.size()) return false;
  if (std::u32string_view(text).substr(i, word.size()) != word) return false;
  return i + word.size() == text.size() || !isWordChar(text[i + word.size()]);
}

// The end of the writer's text for a value that is not finite ("nan",
// "inf", "-inf") at `i`, or none.
std::optional<std::size_t> notFiniteEndAt(const std::u32string& text, std::size_t i) {
  if (wordAt(text, i, U"nan") || wordAt(text, i, U"inf")) return i + 3;
  if (i < text.size() && text[i] == '-' && wordAt(text, i + 1, U"inf")) return i + 4;
  return std::nullopt;
}

// True when the text at `i` starts like a number although no value the
// reader takes starts there: a sign of any kind or a point before a digit
// (".5", "+0.5", "-.5", "\u22120.5"), or a sign before "nan" or "inf"
// other than the writer's "-inf" ("+inf", "-nan").
bool numberLikeAt(const std::u32string& text, std::size_t i) {
  if (i >= text.size()) return false;
  const bool signed_ = isSignChar(text[i]);
  std::size_t j = signed_ ? i + 1 : i;
  if (signed_ && (wordAt(text, j, U"nan") || wordAt(text, j, U"inf"))) return true;
  if (j < text.size() && text[j] == '.') ++j;
  return j < text.size() && isAsciiDigit(text[j]);
}

// What follows a name, blanks, "=" and blanks.
enum class ValueKind {
  NUMBER,      // a decimal number the pattern takes
  NOT_FINITE,  // the writer's "nan", "inf" or "-inf"
  REFUSED,     // starts like a number, but is none the reader takes
};

// One match: [name, nameEnd) and [value, valueEnd) in code points (a
// refused value is empty, at the place it starts).
struct Match {
  std::size_t name, nameEnd, value, valueEnd;
  ValueKind kind;
};

// Every match of the pattern in `text`, left to right, with the refused
// values among them.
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
    ValueKind kind = ValueKind::NUMBER;
    if (i < text.size() && text[i] == '=') {
      i = skipSpaces(text, i + 1);
      end = numberEndAt(text, i);
      if (!end && (end = notFiniteEndAt(text, i))) kind = ValueKind::NOT_FINITE;
      if (!end && numberLikeAt(text, i)) {
        matches.push_back({pos, nameEnd, i, i, ValueKind::REFUSED});
      }
    }
    if (!end) {
      // No match starts anywhere in this run: every start in it sees the
      // same run end and the same text after it.
      pos = nameEnd;
      continue;
    }
    matches.push_back({pos, nameEnd, i, *end, kind});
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

// True when a "." or "," at `i` is followed by an ASCII digit: a value
// that goes on so ("0,5", "0.75.5") is not the number the pattern took.
bool digitAfterSeparator(const std::u32string& text, std::size_t i) {
  return i + 1 < text.size() && (text[i] == '.' || text[i] == ',') && isAsciiDigit(text[i + 1]);
}

// The end of a value's text as an error message shows it: from `i` on,
// word characters, points, signs, and commas before a digit.
std::size_t valueTextEnd(const std::u32string& text, std::size_t i) {
  while (i < text.size() && (isWordChar(text[i]) || text[i] == '.' || isSignChar(text[i]) ||
                             digitAfterSeparator(text, i))) {
    ++i;
  }
  return i;
}

// What an error about a refused value at `i` adds to say why.
std::string refusalHint(const std::u32string& text, std::size_t i) {
  if (text[i] != '-' && isSignChar(text[i])) {
    return " (the only sign a value takes is the ASCII \"-\")";
  }
  const std::size_t j = text[i] == '-' ? i + 1 : i;
  if (text[j] == '.') return " (a digit must come before the point)";
  return " (the texts of values that are not finite are \"nan\", \"inf\" and \"-inf\")";
}

// The value of the writer's "nan", "inf" or "-inf".
double notFiniteValue(const std::string& text) {
  if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
  return text == "inf" ? std::numeric_limits<double>::infinity()
                       : -std::numeric_limits<double>::infinity();
}

}  // namespace

bool isSignChar(char32_t c) {
  switch (c) {
    case '+':
    case '-':
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x207A:
    case 0x207B:
    case 0x208A:
    case 0x208B:
    case 0x2212:
    case 0x2795:
    case 0x2796:
    case 0xFE62:
    case 0xFE63:
    case 0xFF0B:
    case 0xFF0D:
      return true;
    default:
      return false;
  }
}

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
    const int line = lineOf(m.name);
    const std::string where = "line " + std::to_string(line) + ": the value of " + name + ", ";
    if (m.kind == ValueKind::REFUSED) {
      for (int l = line; l <= lineOf(m.value); ++l) covered[l] = true;
      out.errors.push_back(where + shown(utf8Of(text, m.value, valueTextEnd(text, m.value))) +
                           ", is not a decimal number" + refusalHint(text, m.value));
      continue;
    }
    const std::string valueText = utf8Of(text, m.value, m.valueEnd);
    const double value =
        m.kind == ValueKind::NOT_FINITE ? notFiniteValue(valueText) : decimalToDouble(valueText);
    for (int l = line; l <= lineOf(m.valueEnd == 0 ? 0 : m.valueEnd - 1); ++l) covered[l] = true;
    out.parameters.emplace_back(name, value);
    out.lines.push_back(line);
    if (m.valueEnd < text.size() &&
        (isWordChar(text[m.valueEnd]) || digitAfterSeparator(text, m.valueEnd))) {
      out.errors.push_back(where + shown(utf8Of(text, m.value, valueTextEnd(text, m.valueEnd))) +
                           ", is not a decimal number" +
                           (text[m.valueEnd] == ',' ? " (the decimal separator is \".\")" : ""));
    } else if (m.kind == ValueKind::NUMBER && (!boardFloat(value) || !std::isfinite(value))) {
      out.errors.push_back(where + shown(valueText) +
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
  if (contents.data) {
    read.size = contents.data->size();
    read.md5 = base::md5Hex(*contents.data);
    text = checkParameters(*contents.data);
  }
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
