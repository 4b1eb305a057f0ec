// A small command-line option parser for the board program: long options
// ("--name value" or "--name=value") and single-letter flags ("-h"); a
// unique prefix of a name is enough (an exact name always wins). An option
// given twice is applied twice, in order: it keeps its last value, unless
// its apply function collects the values (a repeatable option). Errors
// (unknown or ambiguous option, missing or malformed value) are reported as
// OptionError; the program prints the usage line and the message and ends
// with status 2.
//
// Thread rules: one parser per thread.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OptionParser {
 public:
  explicit OptionParser(std::string program) : program_(std::move(program)) {}

  // An option that takes a value; `apply` receives it and throws
  // std::invalid_argument (or OptionError) when it does not read.
  void add(std::string name, std::string metavar, std::string help,
           std::function<void(const std::string&)> apply);
  // An option without a value; `letter`, when given, is its short form
  // ("-h" for --help).
  void addFlag(std::string name, std::string help, std::function<void()> apply, char letter = 0);
  // The options added after this call are listed under `title` in help().
  void group(std::string title);

  // Parses the arguments (without the program name). Positional arguments
  // are refused.
  void parse(const std::vector<std::string>& args) const;

  std::string usage() const;  // one short line
  // The usage line, then the options one per line under their groups'
  // titles, each with its help text (wrapped at 80 columns).
  std::string help() const;

  // Value readers for `apply` functions: the whole text must read.
  static long long toInt(const std::string& text, long long min, long long max);
  static double toDouble(const std::string& text, double min, double max);
  static bool toBool(const std::string& text);  // on/off, true/false, yes/no, 1/0

 private:
  struct Option {
    std::string name;  // without the leading dashes
    std::string metavar;
    std::string help;
    std::function<void(const std::string&)> apply;
    bool takesValue = true;
    char letter = 0;    // short form, or 0
    std::string group;  // title of its group in help()
  };
  const Option& find(const std::string& name) const;

  std::string program_;
  std::vector<Option> options_;
  std::string group_;
};

}  // namespace sim
