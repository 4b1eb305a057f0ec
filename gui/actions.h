// The main window's eight actions and the argument vectors they compose:
// the five expert buttons (the whole sequence, dump offsets, flash the
// ESP32, load parameters, load offsets) and the three simple-mode
// procedures (bridge mode, board reset, ESP32 flash), which try the
// standard baud rates one after the other. Every vector is in the
// command-line grammar (options.h), its first element the program's name;
// the worker (worker.h) runs it. GuiWrapper's action members, declared in
// gui_wrapper.h, are defined in actions.cpp.
//
// Thread rules: the vectors are composed on the GUI thread, which owns the
// window variables they read. A simple-mode procedure learns a pass's
// outcome through an event channel subscriber that the worker calls; it
// sets an atomic flag that the GUI thread reads after the worker has ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gui/window_widgets.h"

namespace zalt::gui {

// The window variable with this key.
using VariableLookup = std::function<const Variable&(const std::string& key)>;

// Each vector appends a variable's option by GuiWrapper::try_append_sys_arg.

// "Run (whole sequence)": every variable's option, in the variables' order.
std::vector<std::string> run_arguments(const std::string& program, const VariableLookup& var);
// "Flash ESP32 (ignore the rest)": the ESP32 images, erase and baud rate,
// then the reset into the ESP32's bootloader.
std::vector<std::string> flash_esp32_arguments(const std::string& program,
                                               const VariableLookup& var);
// "Load parameters (ignore the rest)": the parameter file only.
std::vector<std::string> load_parameters_arguments(const std::string& program,
                                                   const VariableLookup& var);
// One simple-mode ESP32 flash pass at `baudrate`: the three images.
std::vector<std::string> flash_esp32_try_arguments(const std::string& program, int baudrate,
                                                   const VariableLookup& var);
// One bridge-mode pass at `baudrate`.
std::vector<std::string> bridge_arguments(const std::string& program, int baudrate);

}  // namespace zalt::gui
