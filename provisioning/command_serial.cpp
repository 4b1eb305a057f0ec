#include "provisioning/command_serial.h"

#include <chrono>
#include <iostream>
#include <sstream>

#include "miniloader/firmware_writer.h"
#include "miniloader/serial_stream.h"
#include "proto/transport/streams.h"
#include "provisioning/console.h"
#include "provisioning/every_board.h"
#include "provisioning/events.h"
#include "provisioning/parameter_review.h"

namespace zalt {

namespace {

const char* const WAIT_PARAMETERS_PREFIX =
    "Timeout, waiting while the parameters are being written";
const char* const WAIT_ESP_BOOT_PREFIX =
    "Timeout, waiting while EPS is transferring to bootloader state...";
const char* const WAIT_BOOTLOADER_PREFIX =
    "Timeout, waiting for the transition to bootloader tocomplete";

void notify_status(const std::string& device, const char* tail) {
  on_status_changed(EventArgs{{std::string("Device \"") + device + tail}});
}

void notify_progress(std::uint64_t done, std::uint64_t total) {
  on_progress(EventArgs{
      {}, {{"done", static_cast<long long>(done)}, {"total", static_cast<long long>(total)}}});
}

// True when the autopilot's bootloader answers on the port, as it does on a
// board whose firmware upload was cut short: a write request at offset 0
// (which only starts an upload over) gets a bootloader frame back.
bool bootloader_waits(const std::string& port, int baudrate) {
  try {
    std::ostringstream quiet;
    miniloader::SerialStream stream(port, baudrate, quiet);
    miniloader::Parser parser;
    stream.write(miniloader::makeWrite(0));
    return miniloader::waitForMessage(stream, parser, 0.3).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void print_status_line(const std::string& text) { std::cout << text << std::endl; }

void print_status_result(const std::string& prefix, const OperationResult& result) {
  if (result) {
    std::cout << prefix << " -- " << (*result ? "SUCCESS!" : "failure") << '\n';
  } else {
    std::cout << "finished, returned nothing\n";
  }
  std::cout << "\n\n" << std::flush;
}

const std::vector<std::pair<std::string, ParameterSet>> CommandSerial::ESP32_BOOT_PARAM_TARGET = {
    {"tavik",
     {{"BoardTavik_auxUMux", 2}, {"BoardTavik_modules_gnss", 0}, {"BoardTavik_modules_esp32", 1}}},
    {"tavik_mini", {{"BoardTavikMini_modules_uMux", 2}}},
    {"common",
     {{"BoardTavik_auxUMux", 2},
      {"BoardTavik_modules_gnss", 0},
      {"BoardTavik_modules_esp32", 1},
      {"BoardTavikMini_modules_uMux", 2}}},
};

const ParameterSet& CommandSerial::bridge_parameters(const std::string& target) {
  for (const auto& [name, parameters] : ESP32_BOOT_PARAM_TARGET) {
    if (name == target) return parameters;
  }
  throw std::invalid_argument("unknown board target " + target);
}

std::vector<trov::PortEntry> CommandSerial::ports() const {
  if (port_source) return port_source();
  if (opts.port.empty()) return trov::listPorts();
  std::vector<trov::PortEntry> entries;
  for (const auto& name : opts.port) entries.push_back({name, "n/a"});
  return entries;
}

espflash::Options CommandSerial::flasher_options() {
  espflash::Options options;
  if (!opts.port.empty() || port_source) {
    options.listPorts = [this] { return ports(); };
  }
  options.progress = [](std::uint64_t done, std::uint64_t total) { notify_progress(done, total); };
  options.interrupt = &stop_flag();
  // The flasher's thread is this one: the record is this run's.
  options.chipMac = [this](const std::string& mac) { record_.esp32_mac = mac; };
  // A board's lines go through the console of a run on several boards,
  // where a line redrawn in place would only be noise.
  if (!current_board().empty()) options.terminal = false;
  return options;
}

CommandSerial::CommandSerial(Options options) : opts(std::move(options)) {
  perform_on_serial_pool_trovlink = _build_perform_on_serial_pool<Session>(
      [this](const trov::PortEntry& entry) {
        auto stream = std::make_shared<trov::SerialStream>(entry.device, opts.tr_baudrate);
        try {
          return std::make_shared<TrovSnippet>(stream, std::filesystem::path(CACHE_DIRECTORY));
        } catch (const NoTrInterface& e) {
          if (!bootloader_waits(entry.device, opts.tr_baudrate)) throw;
          throw std::runtime_error(std::string(e.what()) +
                                   ": the board waits in its bootloader (an autopilot firmware "
                                   "upload did not finish); run the firmware upload again");
        }
      },
      [](Session& session) { session->stop_all(); },
      // A stop ends the session's waits; the runner then closes it.
      [](Session& session) { session->stop(); });
  perform_on_serial_pool_esp = _build_perform_on_serial_pool<std::string>(
      [](const trov::PortEntry& entry) { return entry.device; });

  if (opts.tr_dump_offset_values) {
    add_trovlink_step("offsets_dump", "Saving parameters into file", [this](Session& s) {
      return tr_dump_parameters(*s, parameter_check_is_offset, OFFSETS_FILENAME,
                                ExistingFile::REPLACE);
    });
  }
  if (opts.tr_write_offset_values) {
    auto parameters = read_parameters_from_file(OFFSETS_FILENAME);
    add_trovlink_step("offsets_write", "Writing parameters", [this, parameters](Session& s) {
      note_file(OFFSETS_FILENAME);
      return tr_write_parameters(*s, parameters);
    });
  }
  if (opts.tr_reset) {
    add_trovlink_step("reset", "Resetting AP board", [this](Session& s) { return tr_reset(*s); });
  }
  if (opts.tr_dump_parameters) {
    // Each dump takes its name when it starts and never replaces a file, so
    // that the next board's backup does not take the place of this one's.
    add_trovlink_step("parameter_dump", "Saving parameters into file", [this](Session& s) {
      std::string path = dump_filename_at(std::chrono::system_clock::now());
      if (!backup_label.empty()) {
        path.insert(path.size() - std::string_view(".properties").size(), "-" + backup_label);
      }
      return tr_dump_parameters(*s, {}, path, ExistingFile::KEEP);
    });
  }
  if (opts.tr_verify_parameters) {
    auto parameters = read_parameters_from_file(*opts.tr_verify_parameters);
    add_trovlink_step("parameter_verify", "Verifying parameters", [this, parameters](Session& s) {
      note_file(*opts.tr_verify_parameters);
      return tr_verify_parameters(*s, parameters);
    });
  }
  if (opts.tr_write_parameters) {
    auto parameters = read_parameters_from_file(*opts.tr_write_parameters);
    add_trovlink_step("parameter_write", "Writing parameters", [this, parameters](Session& s) {
      note_file(*opts.tr_write_parameters);
      return tr_write_parameters(*s, parameters, true);
    });
    add_countdown(opts.sys_wait_parameters, WAIT_PARAMETERS_PREFIX);
  }
  if (opts.tr_check_parameters_not_null) {
    add_trovlink_step("not_null_check", "Checking parameters are not null", [this](Session& s) {
      return tr_check_parameters_not_null(*s, TrovSnippet::PARAMS_CHECK_NOT_NULL);
    });
  }
  if (opts.tr_esp_transfer_bridge_state) {
    add_trovlink_step("bridge_parameters", "Writing parameters", [this](Session& s) {
      return tr_write_parameters(*s, ParameterFile{bridge_parameters(opts.target), {}});
    });
  }
  if (opts.tr_esp_reset_bootloader) {
    add_trovlink_step("bridge_switch", "Writing parameters", [this](Session& s) {
      return tr_write_parameters(*s, ParameterFile{bridge_parameters(opts.target), {}});
    });
    add_countdown(opts.sys_wait_parameters, WAIT_PARAMETERS_PREFIX);
    add_trovlink_step("bridge_reset", "Resetting AP board",
                      [this](Session& s) { return tr_reset(*s); });
    add_countdown(opts.sys_wait_esp_boot, WAIT_ESP_BOOT_PREFIX);
  }
  if (opts.esp_parttable || opts.esp_bootloader || opts.esp_firmware) {
    add_esp_step("esp32_write", "Writing ESP firmware",
                 [this](std::string& port) { return esp_write(port); });
  }
  if (opts.tr_reset_bootloader) {
    add_trovlink_step("ap_bootloader_reset", "Resetting the AP into bootloader",
                      [this](Session& s) { return tr_reset_bootloader(*s); });
  }
  if (opts.esp_read_mac) {
    add_esp_step("esp32_mac", "Reading MAC address from ESP",
                 [this](std::string& port) { return esp_read_mac(port); });
  }
  if (opts.tr_firmware && !opts.tr_firmware->empty()) {
    add_countdown(1, WAIT_BOOTLOADER_PREFIX);
    const std::string path = *opts.tr_firmware;
    sequence_.push_back({[this, path] { return firmware_step(path); }, true, "ap_firmware"});
  }
}

void CommandSerial::add_trovlink_step(std::string name, std::string prefix,
                                      Operation<Session> operation) {
  sequence_.push_back({[this, wrapped = prints_status(std::move(prefix), std::move(operation))] {
                         return perform_on_serial_pool_trovlink(wrapped).succeeded();
                       },
                       true, std::move(name)});
}

void CommandSerial::add_esp_step(std::string name, std::string prefix,
                                 Operation<std::string> operation) {
  sequence_.push_back({[this, wrapped = prints_status(std::move(prefix), std::move(operation))] {
                         return perform_on_serial_pool_esp(wrapped).succeeded();
                       },
                       true, std::move(name)});
}

void CommandSerial::note(std::string key, EventValue value) {
  if (running_) running_->detail.emplace_back(std::move(key), std::move(value));
}

void CommandSerial::note_file(const std::string& path) {
  note("file", path);
  if (const auto digest = file_digest(path)) note("md5", digest->md5);
}

void CommandSerial::add_countdown(int seconds, std::string prefix) {
  sequence_.push_back(
      {[seconds, prefix = std::move(prefix)] { return countdown_unless_stopped(seconds, prefix); },
       false, ""});
}

bool CommandSerial::firmware_step(const std::string& path) {
  note("image", path);
  if (const auto digest = file_digest(path)) {
    note("size", static_cast<long long>(digest->size));
    note("md5", digest->md5);
  }
  // The ports whose flash an upload erased without putting an image there.
  std::vector<std::string> left_erased;
  // The upload attempts on the last port where an upload began.
  int attempts = 0;
  auto runner = _build_perform_on_serial_pool<trov::PortEntry>(
      [](const trov::PortEntry& entry) { return entry; });
  auto operation = prints_status("Writing FW", [&](trov::PortEntry& entry) -> OperationResult {
    bool erased = false;
    int begun = 0;
    try {
      const OperationResult result =
          tr_write_firmware(entry, opts.tr_baudrate, path, &erased, &begun);
      if (begun > 0) attempts = begun;
      if (erased && !result.value_or(false)) left_erased.push_back(entry.device);
      return result;
    } catch (...) {
      if (begun > 0) attempts = begun;
      if (erased) left_erased.push_back(entry.device);
      throw;
    }
  });
  const bool succeeded = runner(operation).succeeded();
  if (attempts > 0) note("attempts", static_cast<long long>(attempts));
  // Said last, so that it is what the window's status shows at the end.
  for (const std::string& device : left_erased) {
    const char* const tail =
        " - left without firmware: the upload failed after the erase; run the firmware upload "
        "again";
    print_status_line(std::string("Device \"") + device + tail);
    notify_status(device, tail);
  }
  return succeeded && left_erased.empty();
}

void CommandSerial::operator()() {
  using Clock = std::chrono::steady_clock;
  record_.start = std::chrono::system_clock::now();
  record_.steps.clear();
  for (const Step& step : sequence_) {
    if (step.device) record_.steps.emplace_back(step.name);
  }
  auto entry = record_.steps.begin();
  bool failed = false;
  for (const Step& step : sequence_) {
    const bool skip = stop_requested() || ended_ || (failed && skip_after_failure);
    if (skip && !step.device) continue;
    if (skip) {
      on_step(EventArgs{{step.name}, {{"outcome", std::string(StepRecord::SKIPPED)}}});
      ++entry;
      continue;
    }
    if (step.device) {
      if (before_step) before_step(step.name);
      running_ = &*entry;
      on_step(EventArgs{{step.name}, {{"outcome", std::string("running")}}});
    }
    const auto start = Clock::now();
    bool ok = false;
    try {
      ok = step.run();
    } catch (const std::exception& e) {
      print_status_line(e.what());
    }
    if (!step.device) continue;
    running_->seconds = std::chrono::duration<double>(Clock::now() - start).count();
    running_->outcome = ok ? StepRecord::SUCCEEDED : StepRecord::FAILED;
    on_step(EventArgs{{step.name}, {{"outcome", running_->outcome}}});
    running_ = nullptr;
    ++entry;
    if (!ok) {
      ++device_steps_failed_;
      failed = true;
    }
  }
  record_.end = std::chrono::system_clock::now();
}

// ---------------------------------------------------------------------------
// Operations

OperationResult CommandSerial::tr_write_parameters(TrovSnippet& session,
                                                   const ParameterFile& parameters, bool reviewed) {
  notify_status(session.port_as_str(), " - attempting to write AP parameters");
  try {
    if (!parameters.parameters) {
      const std::string refused = "No parameters written: " + parameters.error;
      if (reviewed && review_write) {
        // The window's review has nothing to show: its status says why,
        // and the run ends there, as when a review is cancelled.
        print_status_line(refused);
        on_status_changed(EventArgs{{refused}});
        ended_ = true;
        return false;
      }
      throw std::runtime_error(refused);
    }
    const auto write = [&](const ParameterSet& pairs) {
      const bool written = session.write_parameters(pairs);
      if (written) note("written", static_cast<long long>(pairs.size()));
      return written;
    };
    if (!reviewed || !review_write) return write(*parameters.parameters);
    // The review compares with the list read when the session was opened,
    // which must be whole.
    const auto status = session.parameter_list_status();
    if (!status.complete()) throw IncompleteParameterList(status);
    const ParameterReview review =
        review_parameters(*parameters.parameters, session.parameter_list());
    print_status_line(review.summary());
    const std::optional<ParameterSet> chosen = review_write(review, *parameters.parameters);
    if (chosen && !chosen->empty()) return write(*chosen);
    print_status_line(NOTHING_WRITTEN);
    on_status_changed(EventArgs{{std::string(NOTHING_WRITTEN)}});
    // Nothing chosen of what differs succeeds (a shared review's board may
    // differ only in names left unticked); names the board lacks do not.
    if (chosen) return review.missing.empty();
    ended_ = true;
    return std::nullopt;
  } catch (const std::exception& e) {
    print_status_line(e.what());
    return false;
  }
}

OperationResult CommandSerial::tr_write_firmware(const trov::PortEntry& entry, int baudrate,
                                                 const std::string& path, bool* erased,
                                                 int* attempts) {
  notify_status(entry.text(), " - uploading AP firmware");
  miniloader::WriterSettings settings;
  settings.progress = [](std::size_t done, std::size_t total) { notify_progress(done, total); };
  settings.interrupt = &stop_flag();
  return miniloader::fw_write(entry.device, baudrate, path, true, settings, erased, attempts);
}

OperationResult CommandSerial::tr_check_parameters_not_null(TrovSnippet& session,
                                                            const std::vector<std::string>& names) {
  notify_status(session.port_as_str(), " - checking the parameters are not null");
  try {
    print_status_line("parameters subjected to checking are: " + join_names(names));
    return session.check_parameters_not_null(names);
  } catch (const std::exception&) {
    return false;
  }
}

OperationResult CommandSerial::tr_dump_parameters(TrovSnippet& session,
                                                  const ParameterFilter& filter,
                                                  const std::string& path, ExistingFile existing) {
  notify_status(session.port_as_str(), " - checking the current AP parameters");
  try {
    const auto status = session.parameter_list_status();
    if (!status.complete()) throw IncompleteParameterList(status);
    const ParameterList list = session.parameter_list();
    std::size_t passing = 0;
    for (const auto& [index, parameter] : list) {
      if (!filter || filter(parameter.first, parameter.second)) ++passing;
    }
    if (passing == 0) {
      throw std::runtime_error("The board on " + session.port_as_str() +
                               " has no parameter to save into \"" + path +
                               "\"; the file was left as it was");
    }
    const std::string written = write_parameters_to_file(list, filter, path, existing);
    print_status_line("Saved " + std::to_string(passing) + " parameters into \"" + written + "\"");
    note_file(written);
    note("count", static_cast<long long>(passing));
    return true;
  } catch (const std::exception& e) {
    print_status_line(e.what());
    return false;
  }
}

OperationResult CommandSerial::tr_verify_parameters(TrovSnippet& session,
                                                    const ParameterFile& parameters) {
  notify_status(session.port_as_str(), " - comparing the AP parameters with a file");
  try {
    if (!parameters.parameters) {
      throw std::runtime_error("Nothing compared: " + parameters.error);
    }
    const auto status = session.parameter_list_status();
    if (!status.complete()) throw IncompleteParameterList(status);
    const ParameterReview review =
        review_parameters(*parameters.parameters, session.parameter_list());
    for (const ParameterDifference& difference : review.differ) {
      print_status_line(difference_line(difference));
    }
    for (const std::string& name : review.missing) {
      print_status_line(name + ": not on the board");
    }
    print_status_line(review.summary());
    return review.agrees();
  } catch (const std::exception& e) {
    print_status_line(e.what());
    return false;
  }
}

OperationResult CommandSerial::tr_reset(TrovSnippet& session) {
  notify_status(session.port_as_str(), " - attempting ");
  try {
    session.reset();
    on_ap_board_reset_success();
    return std::nullopt;
  } catch (const std::exception& e) {
    print_status_line(e.what());
    return false;
  }
}

OperationResult CommandSerial::tr_reset_bootloader(TrovSnippet& session) {
  notify_status(session.port_as_str(), " - attempting to reset AP into bootloader");
  try {
    session.reset_bootloader();
    return std::nullopt;
  } catch (const std::exception& e) {
    print_status_line(e.what());
    return false;
  }
}

OperationResult CommandSerial::esp_write(const std::string& port) {
  notify_status(port, " - attempting to write firmware");
  try {
    Esp32Snippet esp(opts.esp_baudrate, port, flasher_options());
    if (running_) {
      running_->images.clear();
      for (const auto& [offset, path] : Esp32Snippet::standard_images(
               opts.esp_bootloader, opts.esp_parttable, opts.esp_firmware)) {
        const auto digest = file_digest(path);
        running_->images.push_back(
            {path, offset, digest ? digest->size : 0, digest ? digest->md5 : std::string()});
      }
    }
    return esp.write_files_standard(opts.esp_erase, opts.esp_bootloader, opts.esp_parttable,
                                    opts.esp_firmware);
  } catch (const std::exception& e) {
    print_status_line(e.what());
    on_status_changed(EventArgs{{std::string(e.what())}});
    return false;
  }
}

OperationResult CommandSerial::esp_read_mac(const std::string& port) {
  notify_status(port, " - attempting to read MAC");
  try {
    Esp32Snippet esp(opts.esp_baudrate, port, flasher_options());
    esp.read_mac();
    return true;
  } catch (const std::exception& e) {
    print_status_line(e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------

int main(const std::vector<std::string>& argv, const GuiMode& gui_mode) {
  const Options options = parse_arguments(argv);
  if (options.gui && gui_mode) return gui_mode(argv, options);
  if (options.gui) {
    std::cerr << (argv.empty() ? std::string("zalt") : argv[0])
              << ": the graphical front end is not part of this build\n";
    return 1;
  }
  if (options.conn_type != "serial") return 0;
  // Before the sequencer makes any thread (see StopSignals).
  StopSignals stop_signals;
  print_status_line("serial");
  if (options.all_ports) return every_board_main(options);
  CommandSerial sequencer(options);
  sequencer();
  const bool reported = write_report(options, sequencer.record());
  if (stop_requested()) return report_interrupted();
  return sequencer.succeeded() && reported ? 0 : 1;
}

}  // namespace zalt
