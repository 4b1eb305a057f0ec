#include "sim/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sim {

void OptionParser::add(std::string name, std::string metavar, std::string help,
                       std::function<void(const std::string&)> apply) {
  options_.push_back(Option{std::move(name), std::move(metavar), std::move(help), std::move(apply), true});
}

void OptionParser::addFlag(std::string name, std::string help, std::function<void()> apply) {
  options_.push_back(Option{std::move(name), "", std::move(help),
                            [apply = std::move(apply)](const std::string&) { apply(); }, false});
}

const OptionParser::Option& OptionParser::find(const std::string& name) const {
  const Option* match = nullptr;
  std::size_t matches = 0;
  std::string candidates;
  for (const auto& o : options_) {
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
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      throw OptionError("unrecognized argument " + arg);
    }
    std::string name = arg.substr(2);
    std::string value;
    bool inlineValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    const Option& option = find(name);
    if (!option.takesValue) {
      if (inlineValue) throw OptionError("option --" + option.name + " takes no value");
    } else if (!inlineValue) {
      if (i + 1 >= args.size()) throw OptionError("option --" + option.name + " needs a value");
      value = args[++i];
    }
    try {
      option.apply(value);
    } catch (const OptionError&) {
      throw;
    } catch (const std::exception& e) {
      throw OptionError("option --" + option.name + ": " + e.what());
    }
  }
}

std::string OptionParser::usage() const {
  std::string line = "usage: " + program_;
  for (const auto& o : options_) {
    line += " [--" + o.name + (o.takesValue ? " " + o.metavar : "") + "]";
  }
  return line;
}

std::string OptionParser::help() const {
  std::string text = usage() + "\n\noptions:\n";
  for (const auto& o : options_) {
    std::string head = "  --" + o.name + (o.takesValue ? " " + o.metavar : "");
    text += head;
    if (head.size() < 28) {
      text += std::string(28 - head.size(), ' ');
    } else {
      text += "\n" + std::string(28, ' ');
    }
    text += o.help + "\n";
  }
  return text;
}

long long OptionParser::toInt(const std::string& text, long long min, long long max) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE) throw std::invalid_argument("not a whole number: " + text);
  if (v < min || v > max) {
    throw std::invalid_argument(text + " is outside " + std::to_string(min) + ".." + std::to_string(max));
  }
  return v;
}

double OptionParser::toDouble(const std::string& text, double min, double max) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(v)) throw std::invalid_argument("not a number: " + text);
  if (v < min || v > max) throw std::invalid_argument(text + " is out of range");
  return v;
}

bool OptionParser::toBool(const std::string& text) {
  if (text == "on" || text == "true" || text == "yes" || text == "1") return true;
  if (text == "off" || text == "false" || text == "no" || text == "0") return false;
  throw std::invalid_argument("expected on or off: " + text);
}

}  // namespace sim
