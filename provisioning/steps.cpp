/*
 * Defines the table of every step, with its record name, label, whether it may restart the board
 * and its per-board file, and looks a step up in it by its enumerator.
 */
#include "provisioning/steps.h"

namespace zalt {

// Rows follow the enumeration's order because step_info indexes by the enumerator's value, so a
// row moved would answer for another step; Step::reset, value 2, reads the third row.
const std::array<StepInfo, 14> STEPS = {{
    {Step::offsets_dump, "offsets_dump", "save the offsets", false, BoardFile::offsets},
    {Step::offsets_write, "offsets_write", "write the offsets", false, BoardFile::offsets},
    {Step::reset, "reset", "reset the AP", true, BoardFile::none},
    {Step::parameter_dump, "parameter_dump", "back up the parameters", false, BoardFile::backup},
    {Step::parameter_verify, "parameter_verify", "compare the parameters with the file", false,
     BoardFile::none},
    {Step::parameter_write, "parameter_write", "write the parameters", false, BoardFile::none},
    {Step::not_null_check, "not_null_check", "check parameters are not null", false,
     BoardFile::none},
    {Step::bridge_parameters, "bridge_parameters", "write the bridge parameters", false,
     BoardFile::none},
    {Step::bridge_switch, "bridge_switch", "switch to the USB/UART bridge", false,
     BoardFile::none},
    {Step::bridge_reset, "bridge_reset", "restart into the USB/UART bridge", true,
     BoardFile::none},
    {Step::esp32_write, "esp32_write", "write the ESP32 firmware", false, BoardFile::none},
    {Step::ap_bootloader_reset, "ap_bootloader_reset", "reset the AP into its bootloader", true,
     BoardFile::none},
    {Step::esp32_mac, "esp32_mac", "read the ESP32 MAC", false, BoardFile::none},
    {Step::ap_firmware, "ap_firmware", "upload the AP firmware", true, BoardFile::none},
}};

// Valid only for the enumeration's fourteen values, which count from 0 in table order.
const StepInfo& step_info(Step step) { return STEPS[static_cast<std::size_t>(step)]; }

}  // namespace zalt
