/*
 * Implements the provisioning tool's parameter-file reading and writing, its console helpers and a
 * recursive file finder. Reading decodes UTF-8 to code points, find_matches scans them for
 * name=value matches, and check_parameters maps each match to its line, collecting errors for
 * values that are not plain decimals or that overflow a float, and warnings for repeated names and
 * for lines with no pair. parse_parameters and read_parameters_from_file both rest on
 * check_parameters. Writing builds the whole text with parameter_line before
 * base::writeFileDurably touches the disk. The finder passes the pattern and every file name
 * through name_chars and name_key, and walk descends depth-first until a time cut-off passes.
 */
#include "provisioning/utility.h"

#include <locale.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "provisioning/word_chars.h"

namespace zalt {

namespace fs = std::filesystem;

// Reading a number as the C locale does: Windows names the call otherwise.
namespace {
#ifdef _WIN32
// On Windows the locale-taking strtod is _strtod_l with a _locale_t; the static "C" locale is
// created once, on the first call, and reused, so the program's own locale never changes how "1.5"
// is read.
double c_locale_strtod(const char* text) {
  static const _locale_t c_locale = _create_locale(LC_ALL, "C");
  return _strtod_l(text, nullptr, c_locale);
}
#else
// The POSIX counterpart: newlocale builds the "C" locale once and strtod_l reads with it, whatever
// setlocale has selected.
double c_locale_strtod(const char* text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text, nullptr, c_locale);
}
#endif
}  // namespace

// ---------------------------------------------------------------------------
// File names

std::string dump_filename_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Splitting at the floor of whole seconds keeps the microseconds non-negative even before the
  // epoch: -1.5 s becomes -2 s and 500000 µs.
  const auto since = when.time_since_epoch();
  const auto whole = floor<seconds>(since);
  const auto micros = duration_cast<microseconds>(since - whole).count();
  const std::time_t t = static_cast<std::time_t>(whole.count());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[64];
  // The stamp takes 19 characters, well inside 64 bytes; the microseconds follow it zero-padded to
  // six digits.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
  return base::format("%s-%06lld.properties", stamp, static_cast<long long>(micros));
}

// Only the name is searched, and the text may appear anywhere in it, so "XOffsets_accelY" counts
// as well.
bool parameter_check_is_offset(const std::string& name, double) {
  return name.find("Offsets_accel") != std::string::npos;
}

std::string parameter_value_text(double value) { return base::shortestDouble(value); }

// Name, "=", value text and LINE_END with no spaces between them, which find_matches reads back as
// one match as long as the name is readable.
std::string parameter_line(std::string_view name, double value) {
  std::string line(name);
  line += '=';
  line += parameter_value_text(value);
  line += LINE_END;
  return line;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Code points of strict UTF-8; none when the text is not such.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  // Reserving the byte count is enough, since every code point takes at least one byte; one
  // undecodable character rejects the whole text.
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
bool is_space_char(char32_t c) {
  // Besides the space, this covers the ASCII controls 0x09–0x0D and 0x1C–0x1F, the Unicode space
  // separators and the line and paragraph separators; U+FEFF is not among them.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Reads a decimal text the way the C locale does, whatever locale the
// program has set (overflow gives an infinity, underflow zero).
double decimal_to_double(const std::string& text) { return c_locale_strtod(text.c_str()); }

std::size_t skip_spaces(const std::u32string& text, std::size_t i) {
  while (i < text.size() && is_space_char(text[i])) ++i;
  return i;
}

std::size_t skip_digits(const std::u32string& text, std::size_t i) {
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  return i;
}

// The end of the value that starts at `i` ("-"? digits ("." digits)?
// ("e" [-+]? digits)?), or none.
std::optional<std::size_t> value_end(const std::u32string& text, std::size_t i) {
  // Example: "-12.5e-3" ends after the final 3, while "1." and "1.5e" end before the "." or "e",
  // because a dot or "e" without digits after it is left out rather than failing the value.
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t end = skip_digits(text, i);
  // At least one integer digit is required, so ".5" or a lone "-" is no value.
  if (end == i) return std::nullopt;
  if (end < text.size() && text[end] == '.') {
    const std::size_t fraction = skip_digits(text, end + 1);
    if (fraction > end + 1) end = fraction;
  }
  if (end < text.size() && text[end] == 'e') {
    std::size_t digits = end + 1;
    if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
    const std::size_t exponent = skip_digits(text, digits);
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
std::vector<Match> find_matches(const std::u32string& text) {
  std::vector<Match> matches;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Characters that cannot start a name are stepped over one at a time.
    if (!is_word_char(text[pos])) {
      ++pos;
      continue;
    }
    // The name is the whole run of word characters from here: a shorter one
    // would be followed by a word character, which cannot go on to "=".
    std::size_t nameEnd = pos;
    while (nameEnd < text.size() && is_word_char(text[nameEnd])) ++nameEnd;
    // The whitespace skipped before and after "=" may include line breaks, so one match can span
    // several lines.
    std::size_t i = skip_spaces(text, nameEnd);
    std::optional<std::size_t> end;
    if (i < text.size() && text[i] == '=') {
      i = skip_spaces(text, i + 1);
      end = value_end(text, i);
    }
    if (!end) {
      // No match starts anywhere in this run: every start in it sees the
      // same run end and the same text after it.
      pos = nameEnd;
      continue;
    }
    // Example: "ab = 3 c" gives name [0,2) and value [5,6); scanning resumes at 6, so the value's
    // own digits never start another name.
    matches.push_back({pos, nameEnd, i, *end});
    pos = *end;
  }
  return matches;
}

std::string utf8_of(const std::u32string& text, std::size_t from, std::size_t to) {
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

// The same reading as check_parameters, keeping only the pairs: errors and warnings are dropped,
// so a value too large for a float is still returned here.
std::optional<ParameterSet> parse_parameters(std::string_view utf8) {
  std::optional<ParameterText> checked = check_parameters(utf8);
  if (!checked) return std::nullopt;
  return std::move(checked->parameters);
}

std::optional<float> board_float(double value) {
  // Doubles from here on round to infinity as floats (FLT_MAX plus half
  // its last place).
  constexpr double FLOAT_OVERFLOW = 0x1.ffffffp+127;
  // FLT_MAX's last mantissa bit is odd, so a double exactly halfway to the next power rounds to
  // even, which is infinity; hence ">=". NaN and infinities are not finite and pass through the
  // cast unchanged; only finite values that would become infinity are refused.
  if (std::isfinite(value) && std::fabs(value) >= FLOAT_OVERFLOW) return std::nullopt;
  return static_cast<float>(value);
}

bool board_holds(double held, double requested) {
  const std::optional<float> wanted = board_float(requested);
  if (!wanted) return false;
  // NaN never compares equal, so two NaNs are matched explicitly, and a NaN on only one side gives
  // false.
  if (std::isnan(held) || std::isnan(*wanted)) return std::isnan(held) && std::isnan(*wanted);
  // The stored float is widened back to double for the comparison: requested 0.1 becomes 0.1f,
  // read as 0.10000000149011612, which a held value of that widened float equals; -0.0 == 0.0
  // holds under ==.
  return held == static_cast<double>(*wanted);
}

bool parameter_name_readable(std::string_view name) {
  const std::optional<std::u32string> chars = decode_utf8(name);
  // An empty name or invalid UTF-8 fails; every code point must pass the same is_word_char test
  // that find_matches uses for a name run.
  if (!chars || chars->empty()) return false;
  for (const char32_t c : *chars) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

std::optional<ParameterText> check_parameters(std::string_view utf8) {
  const std::optional<std::u32string> decoded = decode_utf8(utf8);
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
  // Indexed by line number from 1, hence the one extra slot.
  std::vector<bool> covered(lineStarts.size() + 1, false);
  std::map<std::string, int> lastLine;
  for (const Match& m : find_matches(text)) {
    const std::string name = utf8_of(text, m.name, m.nameEnd);
    const std::string valueText = utf8_of(text, m.value, m.valueEnd);
    const double value = decimal_to_double(valueText);
    const int line = lineOf(m.name);
    // valueEnd is exclusive, so the value's last character at valueEnd - 1 decides the last line;
    // every line from the name to the value is marked, because a match may run across line breaks.
    for (int l = line; l <= lineOf(m.valueEnd == 0 ? 0 : m.valueEnd - 1); ++l) covered[l] = true;
    out.parameters.emplace_back(name, value);
    out.lines.push_back(line);
    const std::string where = "line " + std::to_string(line) + ": ";
    // Example: "0x10" matches only "0", and "x" follows it, so the error quotes "0x10", extended
    // over word characters, dots and signs.
    if (m.valueEnd < text.size() && is_word_char(text[m.valueEnd])) {
      std::size_t end = m.valueEnd;
      while (end < text.size() && (is_word_char(text[end]) || text[end] == '.' ||
                                   text[end] == '+' || text[end] == '-')) {
        ++end;
      }
      out.errors.push_back(where + "the value of " + name + ", " +
                           shown(utf8_of(text, m.value, end)) + ", is not a decimal number");
    } else if (!board_float(value) || !std::isfinite(value)) {
      out.errors.push_back(where + "the value of " + name + ", " + shown(valueText) +
                           ", is too large for the board (a 32-bit float)");
    }
    // A repeated name keeps both pairs in parameters, in order; the warning names the previous
    // line and the current one.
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
      // A line counts as blank when all of its characters are spaces; a U+FEFF counts only as the
      // very first character of the text.
      blank = is_space_char(text[i]) || (i == 0 && text[i] == 0xFEFF);
    }
    // A line that any match touches, even only with its whitespace, is not counted as unmatched.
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

ParameterFile read_parameters_from_file(const std::string& path, std::ostream& out) {
  header("Retrieving parameters from file " + path, out);
  ParameterFile file;
  // Stores the reason, prints and flushes it, and returns a copy of file whose parameters stay
  // unset.
  const auto fail = [&](const std::string& error) {
    file.error = error;
    out << error << '\n' << std::flush;
    return file;
  };
  const base::FileContents contents = base::readRegularFile(path);
  if (!contents.data) {
    return fail("Could not read parameters from \"" + path + "\": " + contents.error);
  }
  const std::optional<ParameterText> text = check_parameters(*contents.data);
  if (!text) return fail("Could not read parameters from \"" + path + "\": not UTF-8 text");
  // Warnings are printed even when errors follow; every error is printed, but the message names
  // only the first and counts the rest, so three errors give "(and 2 more)".
  for (const std::string& warning : text->warnings) out << "Warning: " << warning << '\n';
  if (!text->errors.empty()) {
    for (const std::string& error : text->errors) out << "Error: " << error << '\n';
    std::string error = "Nothing will be written from \"" + path + "\": " + text->errors.front();
    if (text->errors.size() > 1) {
      error += " (and " + std::to_string(text->errors.size() - 1) + " more)";
    }
    return fail(error);
  }
  // A file holding only blank or unmatched lines passes the checks and fails here, after its
  // warnings have been printed.
  if (text->parameters.empty()) return fail("no name=value lines in " + path);
  out << std::flush;
  file.parameters = text->parameters;
  return file;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// A name as an error message shows it: control characters and bytes that
// are not UTF-8 as escapes.
std::string escaped_name(std::string_view name) {
  // Example: a tab gives "\x09", and a byte 0xFF that starts no UTF-8 character gives "\xFF";
  // quotes and backslashes are escaped as well, so the name cannot break the quoted message.
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t from = i;
    const std::optional<char32_t> c = base::decodeUtf8Char(name, i);
    if (!c) {
      // The undecodable byte is escaped and stepped over alone, and decoding resumes at the next
      // byte.
      out += base::format("\\x%02X", static_cast<unsigned char>(name[i++]));
    } else if (*c < 0x20 || *c == 0x7F || *c == '"' || *c == '\\') {
      out += base::format("\\x%02X", static_cast<unsigned>(*c));
    } else {
      out.append(name.substr(from, i - from));
    }
  }
  return out;
}

}  // namespace

std::string write_parameters_to_file(const ParameterList& parameters, const ParameterFilter& filter,
                                     const std::string& path, ExistingFile existing) {
  std::string text;
  // The whole text is built before the file is touched, so an unreadable name or a throwing filter
  // leaves the disk as it was.
  for (const auto& [index, parameter] : parameters) {
    if (filter && !filter(parameter.first, parameter.second)) continue;
    if (!parameter_name_readable(parameter.first)) {
      throw std::runtime_error("Could not write parameters to \"" + path + "\": parameter " +
                               std::to_string(index) + " is named \"" +
                               escaped_name(parameter.first) +
                               "\", which a parameter file cannot hold; nothing written");
    }
    text += parameter_line(parameter.first, parameter.second);
  }
  // Only REPLACE checks for a read-only file; with KEEP the existing file is not the one written.
  if (existing == ExistingFile::REPLACE && base::readOnlyFile(path)) {
    throw std::runtime_error("Could not write parameters to \"" + path +
                             "\": the file is read-only; it was not replaced");
  }
  try {
    return base::writeFileDurably(path, text, existing);
  } catch (const base::FileWriteError& e) {
    // The message uses the path carried by the error, not the requested path.
    throw std::runtime_error("Could not write parameters to \"" + e.path + "\": " + e.what());
  }
}

// ---------------------------------------------------------------------------
// Console helpers

std::string join_names(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

void header(std::string_view text, std::ostream& out) {
  out << '\n' << text << "\n\n" << std::flush;
}

void verbose_countdown(int seconds, std::string_view prefix, std::ostream& out) {
  out << prefix << ": " << std::flush;
  const auto start = std::chrono::steady_clock::now();
  for (int left = seconds; left > 0; --left) {
    out << left << '\n' << std::flush;
    // Sleeping until fixed points measured from start keeps the ticks a second apart despite
    // printing time: with 3 it prints "3" and waits until start+1 s, then "2" until +2 s, then "1"
    // until +3 s. Zero or fewer skips the loop.
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds - left + 1));
  }
  out << "\n\n" << std::flush;
}

// ---------------------------------------------------------------------------
// Recursive file finder

namespace {

// Code points of a file name; bytes that are not UTF-8 stand for themselves
// (as U+DC80..U+DCFF), so that any name can be matched.
std::u32string name_chars(const std::string& name) {
  std::u32string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::optional<char32_t> c = base::decodeUtf8Char(name, i);
    // Example: a lone byte 0x80 becomes U+DC80; such code points lie in the surrogate range, which
    // name_key leaves alone, so they only ever equal the same byte.
    out.push_back(c ? *c : 0xDC00 + static_cast<unsigned char>(name[i++]));
  }
  return out;
}

// A file name's characters as the platform compares them: upper-cased on
// Windows, whose file systems find names without regard to case; as they
// are elsewhere.
std::u32string name_key(std::u32string chars) {
#ifdef _WIN32
  for (char32_t& c : chars) {
    // Only BMP code points outside the surrogates fit in one wchar_t; each one is upper-cased on
    // its own with CharUpperBuffW, and all others stay as they are.
    if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
      wchar_t w = static_cast<wchar_t>(c);
      ::CharUpperBuffW(&w, 1);
      c = w;
    }
  }
#endif
  return chars;
}

// Shell-style wildcard match: "*" any run, "?" one character, "[...]" a set
// with ranges, "[!...]" its complement; a "[" without a closing "]" is
// itself. Exact code points: callers pass both sides through name_key.
bool wildcard_match(std::u32string_view pattern, std::u32string_view name) {
  std::size_t p = 0, n = 0;
  // starP and starN remember the last "*" and where in the name it began; on a mismatch the star
  // takes one more character and matching restarts just after it. Example: with "*.bin" and
  // "a.bin", "." fails against "a", so the star takes "a" and ".bin" matches the rest.
  std::size_t starP = std::u32string_view::npos, starN = 0;
  while (n < name.size()) {
    bool step = false;
    if (p < pattern.size()) {
      const char32_t c = pattern[p];
      if (c == '*') {
        starP = p++;
        starN = n;
        continue;
      }
      if (c == '?') {
        step = true;
        ++p;
      } else if (c == '[') {
        std::size_t j = p + 1;
        const bool negate = j < pattern.size() && pattern[j] == '!';
        if (negate) ++j;
        const std::size_t first = j;
        // A "]" right after "[" or "[!" is a member, so "[]a]" matches "]" or "a".
        if (j < pattern.size() && pattern[j] == ']') ++j;
        while (j < pattern.size() && pattern[j] != ']') ++j;
        if (j >= pattern.size()) {
          // An unclosed "[" is matched as a literal "[".
          step = name[n] == '[';
          if (step) ++p;
        } else {
          bool member = false;
          for (std::size_t k = first; k < j;) {
            // A range needs a member on both sides of "-" before the closing "]": "[a-c]" matches
            // "b", while in "[a-]" both "a" and "-" are plain members.
            if (k + 2 < j && pattern[k + 1] == '-') {
              member = member || (pattern[k] <= name[n] && name[n] <= pattern[k + 2]);
              k += 3;
            } else {
              member = member || pattern[k] == name[n];
              ++k;
            }
          }
          step = member != negate;
          if (step) p = j + 1;
        }
      } else {
        step = c == name[n];
        if (step) ++p;
      }
    }
    if (step) {
      ++n;
    } else if (starP != std::u32string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Walks one directory; false once the walk is to stop.
bool walk(const fs::path& dir, const std::u32string& wildcard,
          const std::function<void(const std::string&)>& found,
          std::chrono::steady_clock::time_point start_time) {
  std::vector<fs::path> subdirs;
  std::vector<std::string> matches;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An unlistable directory is skipped, and returning true lets the walk go on with its siblings.
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    const fs::directory_entry& entry = *it;
    std::error_code statEc;
    // is_directory follows links, so a link to a directory is recognised as a directory and then
    // left out by is_symlink.
    if (entry.is_directory(statEc)) {
      if (!entry.is_symlink(statEc)) subdirs.push_back(entry.path());
      continue;
    }
    const std::string name = entry.path().filename().string();
    const std::u32string key = name_key(name_chars(name));
    // Exact equality is tried first so that a name containing wildcard characters can be found:
    // pattern "a[1].bin" as a wildcard matches "a1.bin" but not "a[1].bin", which equality
    // catches.
    if (key == wildcard || wildcard_match(wildcard, key)) matches.push_back(name);
  }
  if (!matches.empty()) {
    // The directory is resolved once for all its matches; when canonical fails, the absolute path
    // is used instead.
    const fs::path resolved = fs::canonical(dir, ec);
    const fs::path base = ec ? fs::absolute(dir, ec) : resolved;
    for (const std::string& name : matches) found((base / name).string());
  }
  const auto cutoff = std::chrono::duration<double>(FIND_RECURSIVE_TIMEOUT_CUTOFF_SECONDS);
  // The cut-off is checked after this directory's files are reported and before its
  // subdirectories; false then passes up through every enclosing walk.
  if (std::chrono::steady_clock::now() - start_time > cutoff) return false;
  for (const fs::path& subdir : subdirs) {
    if (!walk(subdir, wildcard, found, start_time)) return false;
  }
  return true;
}

}  // namespace

void _find_files_recursive_iter(std::string_view pattern,
                                const std::function<void(const std::string&)>& found,
                                const fs::path& start,
                                std::chrono::steady_clock::time_point start_time) {
  // The pattern goes through the same name_chars and name_key as every file name, so both sides
  // compare alike.
  walk(start, name_key(name_chars(std::string(pattern))), found, start_time);
}

// The paths are collected in walk order; starting at "." still yields absolute paths, since walk
// resolves each directory.
std::vector<std::string> find_files_recursive_cwd(std::string_view pattern) {
  std::vector<std::string> matches;
  _find_files_recursive_iter(
      pattern, [&](const std::string& path) { matches.push_back(path); }, ".",
      std::chrono::steady_clock::now());
  return matches;
}

}  // namespace zalt
