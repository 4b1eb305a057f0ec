/*
 * Turns the window variables into command-line argument vectors and runs them through
 * _execute_sequence. Every composer starts from the program name and appends options through
 * append_options, which hands each variable to try_append_sys_arg, so the append rule lives in one
 * place. The simple-mode procedures run one pass per standard baud rate. A scoped Subscription
 * sets an atomic flag when the pass's event arrives, and the first pass that sets it ends the
 * loop.
 */
#include "gui/actions.h"

#include <atomic>
#include <initializer_list>
#include <iostream>
#include <utility>

#include "gui/gui_wrapper.h"
#include "provisioning/events.h"

namespace zalt::gui {

namespace {

// Removes a channel subscription when it goes out of scope.
class Subscription {
 public:
  // The handle kept here lets the destructor remove exactly this subscriber. Copying is deleted so
  // the removal cannot happen twice, and every return path of a procedure drops its listener.
  Subscription(EventQueue& channel, Subscriber subscriber)
      : channel_(channel), handle_(channel.add_subscriber(std::move(subscriber))) {}
  ~Subscription() { channel_.remove_subscriber(handle_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  EventQueue& channel_;
  SubscriberHandle handle_;
};

void raise_status(const std::string& text) { on_status_changed(EventArgs{{text}}); }

}  // namespace

// ---------------------------------------------------------------------------
// The append rule

void GuiWrapper::try_append_sys_arg(std::vector<std::string>& argv, const std::string& option,
                                    const Variable& variable) {
  // An empty text means nothing chosen, so nothing is appended whatever the kind; an empty file
  // name leaves its option out.
  const std::string text = variable.text();
  if (text.empty()) return;
  const SettingValue value = variable.get();
  // A boolean adds the bare option only when true: erase_var holding "1" gives "--x", and "0"
  // gives nothing.
  if (const auto* truth = std::get_if<bool>(&value)) {
    if (*truth) argv.push_back(option);
    return;
  }
  // Zero counts as unset and is dropped, but any other integer, negative ones too, is appended,
  // rendered from the parsed number: "-5" gives "--x", "-5".
  if (const auto* number = std::get_if<long long>(&value)) {
    if (*number == 0) return;
    argv.push_back(option);
    argv.push_back(std::to_string(*number));
    return;
  }
  // Other values, such as file names, keep their text even when it reads "0". A Boolean-kind
  // variable whose value is not a bool still gets only the bare option.
  argv.push_back(option);
  if (variable.info.kind != VarKind::Boolean) argv.push_back(text);
}

// ---------------------------------------------------------------------------
// Argument vectors

namespace {

// (option, variable key) pairs, appended in this order.
using OptionVariables = std::initializer_list<std::pair<const char*, const char*>>;

void append_options(std::vector<std::string>& argv, const VariableLookup& var,
                    OptionVariables options) {
  // Each key is looked up at call time, and the list's order becomes the options' order in the
  // vector.
  for (const auto& [option, key] : options) GuiWrapper::try_append_sys_arg(argv, option, var(key));
}

}  // namespace

std::vector<std::string> run_arguments(const std::string& program, const VariableLookup& var) {
  std::vector<std::string> argv{program};
  // Seventeen pairs in the variables' order; the expected run vector in the tests follows this
  // order exactly.
  append_options(argv, var,
                 {{"--target", "target_var"},
                  {"--tr_baudrate", "tr_baudrate_var"},
                  {"--esp_baudrate", "esp_baudrate_var"},
                  {"--esp_bootloader", "bootloader_var"},
                  {"--esp_parttable", "parttable_var"},
                  {"--esp_firmware", "firmware_var"},
                  {"--tr_firmware", "tr_firmware_var"},
                  {"--esp_erase", "erase_var"},
                  {"--tr_dump_parameters", "tr_dump_parameters_var"},
                  {"--tr_write_parameters", "tr_write_parameters_var"},
                  {"--tr_esp_reset_bootloader", "tr_esp_reset_bootloader_var"},
                  {"--tr_reset_bootloader", "tr_reset_bootloader_var"},
                  {"--sys_wait_parameters", "sys_wait_parameters_var"},
                  {"--sys_wait_esp_boot", "sys_wait_esp_boot_var"},
                  {"--tr_dump_offset_values", "tr_dump_offset_values_var"},
                  {"--tr_write_offset_values", "tr_write_offset_values_var"},
                  {"--esp_read_mac", "esp_read_mac_var"}});
  return argv;
}

std::vector<std::string> flash_esp32_arguments(const std::string& program,
                                               const VariableLookup& var) {
  std::vector<std::string> argv{program};
  append_options(argv, var,
                 {{"--esp_baudrate", "esp_baudrate_var"},
                  {"--esp_bootloader", "bootloader_var"},
                  {"--esp_parttable", "parttable_var"},
                  {"--esp_firmware", "firmware_var"},
                  {"--esp_erase", "erase_var"}});
  // Added unconditionally, so with every variable unset the vector is the program name and this
  // one flag.
  argv.push_back("--tr_esp_reset_bootloader");
  return argv;
}

std::vector<std::string> load_parameters_arguments(const std::string& program,
                                                   const VariableLookup& var) {
  std::vector<std::string> argv{program};
  append_options(argv, var, {{"--tr_write_parameters", "tr_write_parameters_var"}});
  return argv;
}

std::vector<std::string> flash_esp32_try_arguments(const std::string& program, int baudrate,
                                                   const VariableLookup& var) {
  // The rate comes from the caller, not from esp_baudrate_var, and sits right after the program
  // name; these passes never add erase.
  std::vector<std::string> argv{program, "--esp_baudrate", std::to_string(baudrate)};
  append_options(argv, var,
                 {{"--esp_bootloader", "bootloader_var"},
                  {"--esp_parttable", "parttable_var"},
                  {"--esp_firmware", "firmware_var"}});
  return argv;
}

std::vector<std::string> bridge_arguments(const std::string& program, int baudrate) {
  const std::string rate = std::to_string(baudrate);
  return {program, "--target", "common", "--tr_esp_transfer_bridge_state", "--tr_baudrate", rate};
}

// ---------------------------------------------------------------------------
// The window's actions

namespace {

VariableLookup lookup(const GuiWrapper& window) {
  // The lambda holds the window by reference, so the lookup must not outlive the window.
  return [&window](const std::string& key) -> const Variable& { return window.var(key); };
}

}  // namespace

std::vector<std::string> GuiWrapper::run_vector() const {
  return run_arguments(config_.program, lookup(*this));
}

void GuiWrapper::run() { _execute_sequence(run_vector()); }

void GuiWrapper::dump_offsets() { _execute_sequence({config_.program, "--tr_dump_offset_values"}); }

void GuiWrapper::load_offsets() {
  _execute_sequence({config_.program, "--tr_write_offset_values"});
}

void GuiWrapper::load_parameters() {
  _execute_sequence(load_parameters_arguments(config_.program, lookup(*this)));
}

void GuiWrapper::flash_esp32() {
  _execute_sequence(flash_esp32_arguments(config_.program, lookup(*this)));
}

void GuiWrapper::_setup_bridge_common() {
  // Declared before the subscription, which outlives no longer than it, since the subscriber
  // writes through a reference; the subscriber also prints a console line.
  std::atomic<bool> written{false};
  Subscription subscription(on_parameters_written, [&written](const EventArgs&) {
    written = true;
    std::cout << "on_parameters_written" << std::endl;
  });
  for (int baudrate : TR_STANDARD_BAUDRATES) {
    raise_status("Transferring board into bridge mode, using baudrate " + std::to_string(baudrate));
    // A failed run ends the procedure at once, with neither success nor critical status set.
    if (!_execute_sequence(bridge_arguments(config_.program, baudrate))) return;
    if (written) {
      set_status_success();
      break;
    }
  }
  if (!written) set_status_critical();
}

void GuiWrapper::_reset_board() {
  // Built once outside the loop, and each pass appends to it, so the second pass carries both
  // rates: "--tr_baudrate 57600 --tr_baudrate 115200".
  std::vector<std::string> argv{config_.program, "--tr_reset"};
  std::atomic<bool> reset{false};
  Subscription subscription(on_ap_board_reset_success,
                            [&reset](const EventArgs&) { reset = true; });
  for (int baudrate : TR_STANDARD_BAUDRATES) {
    argv.push_back("--tr_baudrate");
    argv.push_back(std::to_string(baudrate));
    if (!_execute_sequence(argv)) return;
    if (reset) break;
  }
  if (reset) {
    set_status_success();
  } else {
    set_status_critical();
  }
}

void GuiWrapper::_flash_esp32_try_baudrates() {
  raise_status("Searching ESP32 device");
  std::atomic<bool> written{false};
  Subscription subscription(on_esp_write_success, [&written](const EventArgs&) { written = true; });
  // Checked after subscribing but before any pass; without the image files no vector runs and the
  // end is critical.
  if (!_try_init_esp_firmware_variables()) {
    raise_status("Failed to find firwmare files");
    set_status_critical();
    return;
  }
  for (int baudrate : TR_STANDARD_BAUDRATES) {
    raise_status("Searching for ESP32 deviceusing baudrate " + std::to_string(baudrate));
    if (!_execute_sequence(flash_esp32_try_arguments(config_.program, baudrate, lookup(*this)))) {
      return;
    }
    if (written) break;
  }
  if (written) {
    set_status_success();
  } else {
    set_status_critical();
    // Raised after set_status_critical, so this message is the status text left at the end.
    raise_status("No devices were found");
  }
}

}  // namespace zalt::gui
