// zalt-board's command line: the option table (every option with its help
// text, in groups), the checks between options, the help text, and what each
// board of --count N starts with (its options, its board file with "{n}"
// replaced by its number, and the --set values meant for it).
//
// Thread rules: one BoardCommandLine per thread; it is not copyable (its
// option table writes into its own members).
#pragma once

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/board_model.h"
#include "sim/options.h"

namespace sim {

// One --set: parameter `name` starts at `value` on board `board` (1..N), or
// on every board when `board` is 0.
struct ParameterSetting {
  int board = 0;
  std::string name;
  float value = 0;
};

// Reads "[N:]NAME=VALUE"; throws std::invalid_argument saying what is wrong.
ParameterSetting parseParameterSetting(const std::string& text);

// Sets the starting value of every setting for `board` (the settings for
// every board and those for this one, in the given order, so a later one
// wins). The value is stored as the board would store a write, but a value
// the board would change (outside the parameter's range, or not whole for a
// whole-number parameter) or a name the board does not have is refused with
// std::runtime_error, so a board never starts with other values than asked.
void applyParameterSettings(BoardModel& model, const std::vector<ParameterSetting>& settings,
                            int board);

// `pattern` with every "{n}" replaced by the board's number.
std::string boardFileFor(const std::string& pattern, int board);

class BoardCommandLine {
 public:
  static constexpr int MAX_BOARDS = 64;

  BoardCommandLine();
  BoardCommandLine(const BoardCommandLine&) = delete;
  BoardCommandLine& operator=(const BoardCommandLine&) = delete;

  // Reads the arguments (without the program name) into the members below.
  // Throws OptionError for a bad option or value, or options that do not go
  // together.
  void parse(const std::vector<std::string>& args);

  std::string usage() const { return parser_.usage(); }
  // What --help prints: what the program is, the options, the exit statuses.
  std::string help() const;

  // The options of board `board` (1..count).
  BoardOptions optionsFor(int board) const { return optionsForBoard(shared, board, count); }
  // The model board `board` starts with: its board file (or the built-in
  // board) with its --set values. Throws std::runtime_error (bad board file,
  // a setting the board cannot take).
  BoardModel modelFor(int board) const;

  BoardOptions shared;
  std::string boardFile;  // may hold "{n}"
  std::vector<ParameterSetting> settings;
  int count = 1;
  bool showHelp = false;
  bool showVersion = false;

 private:
  void addBoardOptions();
  void addLinkOptions();
  void addFaultOptions();
  void addTimingOptions();
  void addEspOptions();

  OptionParser parser_{"zalt-board"};
};

}  // namespace sim
