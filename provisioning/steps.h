// The device steps a run can hold, in the order a run takes them, with
// what each one is: the name records and events use, a label for people
// (the window's rows, the summary), whether it may restart the board (so
// that a run on every board follows the board to its next port), and the
// file it keeps per board in a run on every board.
//
// Thread rules: constant data.
#pragma once

#include <array>
#include <string_view>

namespace zalt {

enum class Step {
  offsets_dump,
  offsets_write,
  reset,
  parameter_dump,
  parameter_verify,
  parameter_write,
  not_null_check,
  bridge_parameters,
  bridge_switch,
  bridge_reset,
  esp32_write,
  ap_bootloader_reset,
  esp32_mac,
  ap_firmware,
};

// Which file a step keeps per board when several boards run at once.
enum class BoardFile {
  none,
  // "offsets-BOARD.properties" (the dump writes it, the write reads it).
  offsets,
  // The parameter dump's time-stamped file, with the board's label.
  backup,
};

struct StepInfo {
  Step step;
  std::string_view name;   // "parameter_dump": records, events
  std::string_view label;  // "back up the parameters": for people
  bool restarts;           // the board may come back under another port
  BoardFile board_file;
};

// Every step, in the order of the enumeration.
extern const std::array<StepInfo, 14> STEPS;

const StepInfo& step_info(Step step);

}  // namespace zalt
