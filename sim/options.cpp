/*
 * Implements the option parser declared in sim/options.h. add and addFlag append Option records
 * tagged with the current group title, and parse walks the arguments, resolving each long name
 * through find (an exact name first, otherwise a unique prefix) before calling the option's apply
 * function. help lays the records out group by group with word wrapping. Exceptions from apply
 * functions other than OptionError are rewrapped as OptionError naming the option, so callers
 * catch one type.
 */
#include "sim/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sim {

void OptionParser::add(std::string name, std::string metavar, std::string help,
                       std::function<void(const std::string&)> apply) {
  // Value options get takesValue true and no letter; the group is whatever the latest group() call
  // set, empty before any call.
  options_.push_back(Option{std::move(name), std::move(metavar), std::move(help), std::move(apply),
                            true, 0, group_});
}

void OptionParser::addFlag(std::string name, std::string help, std::function<void()> apply,
                           char letter) {
  // The no-argument apply is wrapped into the value-taking signature so parse can call every
  // option alike; parse passes an empty string to flags, and this wrapper drops it.
  options_.push_back(Option{std::move(name), "", std::move(help),
                            [apply = std::move(apply)](const std::string&) { apply(); }, false,
                            letter, group_});
}

// Only options added after this call take the new title; earlier ones keep theirs.
void OptionParser::group(std::string title) { group_ = std::move(title); }

const OptionParser::Option& OptionParser::find(const std::string& name) const {
  const Option* match = nullptr;
  std::size_t matches = 0;
  std::string candidates;
  for (const auto& o : options_) {
    // An exact name returns at once, even after prefix matches were counted, so with options "out"
    // and "output", "--out" picks "out" while "--ou" is ambiguous. An empty name (from "--=x") is
    // a prefix of every name.
    if (o.name == name) return o;
    if (o.name.compare(0, name.size(), name) == 0) {
      candidates += (candidates.empty() ? "--" : ", --") + o.name;
      match = &o;
      ++matches;
    }
  }
  if (matches == 0) throw OptionError("unrecognized option --" + name);
  if (matches > 1) throw OptionError("ambiguous option --" + name + " could match " + candidates);
  return *match;
}

void OptionParser::parse(const std::vector<std::string>& args) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Short form: exactly a dash and one non-dash character, matched against the flags' letters;
    // grouped letters such as "-hv" fall through to the long-option check and are refused.
    if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
      const auto flag = std::find_if(options_.begin(), options_.end(),
                                     [&](const Option& o) { return o.letter == arg[1]; });
      if (flag == options_.end()) throw OptionError("unrecognized option " + arg);
      flag->apply("");
      continue;
    }
    // Anything left must be "--" plus at least one character, so a bare "--" and positional words
    // are refused.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      throw OptionError("unrecognized argument " + arg);
    }
    std::string name = arg.substr(2);
    std::string value;
    bool inlineValue = false;
    // Splits at the first '=', so the value may hold more '=' signs or be empty ("--name=").
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    const Option& option = find(name);
    if (!option.takesValue) {
      // A flag refuses even an empty inline value.
      if (inlineValue) throw OptionError("option --" + option.name + " takes no value");
    } else if (!inlineValue) {
      if (i + 1 >= args.size()) throw OptionError("option --" + option.name + " needs a value");
      // The next argument is taken verbatim, even when it starts with dashes: "--out --help" gives
      // --out the value "--help".
      value = args[++i];
    }
    try {
      option.apply(value);
    } catch (const OptionError&) {
      throw;
    } catch (const std::exception& e) {
      // For example, toInt's "not a whole number: x" becomes "option --count: not a whole number:
      // x".
      throw OptionError("option --" + option.name + ": " + e.what());
    }
  }
}

std::string OptionParser::usage() const {
  std::string line = "usage: " + program_;
  for (const auto& o : options_) {
    // Only options with a letter appear here, in the order they were added, e.g. "usage: prog [-h]
    // [-v] [--OPTION [VALUE]]...".
    if (o.letter) line += std::string(" [-") + o.letter + "]";
  }
  return line + " [--OPTION [VALUE]]...";
}

namespace {

// `words` wrapped into lines of at most `width` characters after `indent`
// blanks (a longer word stands alone on its line).
std::string wrapped(const std::string& words, std::size_t indent, std::size_t width) {
  std::string text, line;
  std::size_t start = 0;
  while (start < words.size()) {
    auto end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(start, end - start);
    start = end + 1;
    // The first word of a line never causes a break, which is how a word longer than `width`
    // stands alone; with width 52, a line of 50 characters plus a 3-letter word needs 54, so it
    // breaks.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      // Continuation lines start with `indent` blanks; the first gets none because the caller has
      // already padded to the column.
      text += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return text + line;
}

}  // namespace

std::string OptionParser::help() const {
  constexpr std::size_t column = 28, width = 80;
  std::string text = usage() + "\n";
  std::vector<std::string> groups;
  for (const auto& o : options_) {
    // Titles are kept in order of first appearance, so options sharing a title are listed together
    // even when added apart.
    if (std::find(groups.begin(), groups.end(), o.group) == groups.end()) groups.push_back(o.group);
  }
  for (const auto& group : groups) {
    text += "\n" + (group.empty() ? std::string("options") : group) + ":\n";
    for (const auto& o : options_) {
      if (o.group != group) continue;
      std::string head = std::string("  ") + (o.letter ? std::string("-") + o.letter + ", " : "") +
                         "--" + o.name + (o.takesValue ? " " + o.metavar : "");
      text += head;
      // A head of 28 or more characters puts its help text on the next line, indented to the
      // column; the help is wrapped to 52 characters.
      if (head.size() < column) {
        text += std::string(column - head.size(), ' ');
      } else {
        text += "\n" + std::string(column, ' ');
      }
      text += wrapped(o.help, column, width - column) + "\n";
    }
  }
  return text;
}

long long OptionParser::toInt(const std::string& text, long long min, long long max) {
  // strtoll sets errno only on overflow, so it is cleared first to keep an earlier ERANGE from
  // being read.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The empty test is needed because strtoll leaves `end` at the terminator for "". Leading blanks
  // and a sign are accepted; trailing text ("5 ", "0x10") is refused.
  if (text.empty() || *end != '\0' || errno == ERANGE)
    throw std::invalid_argument("not a whole number: " + text);
  if (v < min || v > max) {
    throw std::invalid_argument(text + " is outside " + std::to_string(min) + ".." +
                                std::to_string(max));
  }
  return v;
}

double OptionParser::toDouble(const std::string& text, double min, double max) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // isfinite refuses "inf", "nan" and overflowed values; bounds are inclusive here as in toInt.
  if (text.empty() || *end != '\0' || !std::isfinite(v))
    throw std::invalid_argument("not a number: " + text);
  if (v < min || v > max) throw std::invalid_argument(text + " is out of range");
  return v;
}

bool OptionParser::toBool(const std::string& text) {
  // Matching is exact and case-sensitive: "On" or "TRUE" are refused.
  if (text == "on" || text == "true" || text == "yes" || text == "1") return true;
  if (text == "off" || text == "false" || text == "no" || text == "0") return false;
  throw std::invalid_argument("expected on or off: " + text);
}

}  // namespace sim
