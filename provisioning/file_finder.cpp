#include "provisioning/file_finder.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <optional>
#include <system_error>

#include "base/strings.h"

namespace zalt {

namespace fs = std::filesystem;

namespace {

// Code points of a file name; bytes that are not UTF-8 stand for themselves
// (as U+DC80..U+DCFF), so that any name can be matched.
std::u32string name_chars(const std::string& name) {
  std::u32string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::optional<char32_t> c = base::decodeUtf8Char(name, i);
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
        if (j < pattern.size() && pattern[j] == ']') ++j;
        while (j < pattern.size() && pattern[j] != ']') ++j;
        if (j >= pattern.size()) {
          step = name[n] == '[';
          if (step) ++p;
        } else {
          bool member = false;
          for (std::size_t k = first; k < j;) {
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
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    const fs::directory_entry& entry = *it;
    std::error_code statEc;
    if (entry.is_directory(statEc)) {
      if (!entry.is_symlink(statEc)) subdirs.push_back(entry.path());
      continue;
    }
    const std::string name = entry.path().filename().string();
    const std::u32string key = name_key(name_chars(name));
    if (key == wildcard || wildcard_match(wildcard, key)) matches.push_back(name);
  }
  if (!matches.empty()) {
    const fs::path resolved = fs::canonical(dir, ec);
    const fs::path base = ec ? fs::absolute(dir, ec) : resolved;
    for (const std::string& name : matches) found((base / name).string());
  }
  const auto cutoff = std::chrono::duration<double>(FIND_RECURSIVE_TIMEOUT_CUTOFF_SECONDS);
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
  walk(start, name_key(name_chars(std::string(pattern))), found, start_time);
}

std::vector<std::string> find_files_recursive_cwd(std::string_view pattern) {
  std::vector<std::string> matches;
  _find_files_recursive_iter(
      pattern, [&](const std::string& path) { matches.push_back(path); }, ".",
      std::chrono::steady_clock::now());
  return matches;
}

}  // namespace zalt
