// A small command-line option parser for the board program: long options
// only, "--name value" or "--name=value", a unique prefix of a name is
// enough (an exact name always wins), an option given twice keeps its last
// value. Errors (unknown or ambiguous option, missing or malformed value)
// are reported as OptionError; the program prints the usage line and the
// message and ends with status 2.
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
  // An option without a value.
  void addFlag(std::string name, std::string help, std::function<void()> apply);

  // Parses the arguments (without the program name). Positional arguments
  // are refused.
  void parse(const std::vector<std::string>& args) const;

  std::string usage() const;  // one line
  std::string help() const;   // usage plus one block per option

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
  };
  const Option& find(const std::string& name) const;

  std::string program_;
  std::vector<Option> options_;
};

}  // namespace sim
