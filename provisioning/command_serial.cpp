/*
 * Runs one board's provisioning sequence over serial ports and keeps its BoardRecord. The
 * constructor turns the options into an ordered list of device steps and countdowns. Each device
 * step runs its operation through a per-port pool runner, over a TrovSnippet session, a bare port
 * name or a port entry, and reduces it to a bool. operator() walks the list once and files each
 * device step's outcome, time and detail. Operations add detail through note() into the step
 * running_ points at, and a failure line printed on the thread becomes that step's "error" through
 * the thread-local failure_sink.
 */
#include "provisioning/command_serial.h"

#include <chrono>
#include <iostream>
#include <sstream>

#include "miniloader/firmware_writer.h"
#include "miniloader/serial_stream.h"
#include "proto/transport/streams.h"
#include "provisioning/console.h"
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

// The event text is "Device \"", the device, then the tail exactly as the caller gives it.
void notify_status(const std::string& device, const char* tail) {
  on_status_changed(EventArgs{{std::string("Device \"") + device + tail}});
}

// A progress event carries no text, only done and total as long long values.
void notify_progress(std::uint64_t done, std::uint64_t total) {
  on_progress(EventArgs{
      {}, {{"done", static_cast<long long>(done)}, {"total", static_cast<long long>(total)}}});
}

// What the per-port runner reports of a board that answers as its
// bootloader (an autopilot firmware upload did not finish).
class BoardInBootloader : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The failure line the running sequencer on this thread keeps.
thread_local std::function<void(const std::string&)>* failure_sink = nullptr;

// True when the autopilot's bootloader answers on the port, as it does on a
// board whose firmware upload was cut short: a write request at offset 0
// (which only starts an upload over) gets a bootloader frame back.
bool bootloader_waits(const std::string& port, int baudrate) {
  try {
    // The stream's log goes into this unread buffer, so the probe prints nothing.
    std::ostringstream quiet;
    miniloader::SerialStream stream(port, baudrate, quiet);
    miniloader::Parser parser;
    stream.write(miniloader::makeWrite(0));
    // Any bootloader frame that arrives within the 0.3 wait limit counts as an answer.
    return miniloader::waitForMessage(stream, parser, 0.3).has_value();
  } catch (const std::exception&) {
    // A port that cannot be opened or written counts as having no bootloader waiting.
    return false;
  }
}

}  // namespace

// std::endl flushes, so status lines appear at once.
void print_status_line(const std::string& text) { std::cout << text << std::endl; }

// Failure lines go to stdout and, while a sequencer on this thread has set failure_sink, into the
// running step's "error" detail.
void print_failure_line(const std::string& text) {
  print_status_line(text);
  if (failure_sink) (*failure_sink)(text);
}

void print_status_result(const std::string& prefix, const OperationResult& result,
                         bool cancelled) {
  // A cancel takes precedence over any result. A result with no value, neither success nor
  // failure, prints "finished, returned nothing".
  if (cancelled) {
    std::cout << prefix << " -- cancelled\n";
  } else if (result) {
    std::cout << prefix << " -- " << (*result ? "SUCCESS!" : "failure") << '\n';
  } else {
    std::cout << "finished, returned nothing\n";
  }
  std::cout << "\n\n" << std::flush;
}

// Parameters by board target, searched in order by bridge_parameters(); "common" holds the names
// of both other targets together.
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
  // An unknown target throws only when a bridge step runs, not when the steps are built.
  throw std::invalid_argument("unknown board target " + target);
}

std::vector<trov::PortEntry> CommandSerial::ports() const {
  // An injected port_source comes first. Otherwise every listed port is used when no --port was
  // given, else the given names, each with the description "n/a".
  if (port_source) return port_source();
  if (opts.port.empty()) return trov::listPorts();
  std::vector<trov::PortEntry> entries;
  for (const auto& name : opts.port) entries.push_back({name, "n/a"});
  return entries;
}

espflash::Options CommandSerial::flasher_options() {
  espflash::Options options;
  // The flasher gets this object's port list only when ports were given or injected; otherwise it
  // keeps its own default.
  if (!opts.port.empty() || port_source) {
    options.listPorts = [this] { return ports(); };
  }
  options.progress = [](std::uint64_t done, std::uint64_t total) { notify_progress(done, total); };
  // The run's stop flag is shared, so a stop request interrupts flashing.
  options.interrupt = &stop_flag();
  // The flasher's thread is this one: the record is this run's.
  options.chipMac = [this](const std::string& mac) { record_.esp32_mac = mac; };
  // A board's lines go through the console of a run on several boards,
  // where a line redrawn in place would only be noise.
  if (!current_board().empty()) options.terminal = false;
  return options;
}

// Each file is read once, only when its option is set, and the result is shared as const, so
// several runs may use the same RunFiles. The steps that dereference verify or write exist only
// under the same options.
std::shared_ptr<const RunFiles> read_run_files(const Options& options) {
  auto files = std::make_shared<RunFiles>();
  if (options.tr_verify_parameters) {
    files->verify = read_parameters_from_file(*options.tr_verify_parameters);
  }
  if (options.tr_write_parameters) {
    files->write = read_parameters_from_file(*options.tr_write_parameters);
  }
  return files;
}

CommandSerial::Session CommandSerial::open_session(const trov::PortEntry& entry,
                                                   bool bootloader_ok) {
  auto stream = std::make_shared<trov::SerialStream>(entry.device, opts.tr_baudrate);
  try {
    // NoTrInterface means no session could be opened on the port; the handler then checks whether
    // the board's bootloader is what answers.
    return std::make_shared<TrovSnippet>(stream, std::filesystem::path(CACHE_DIRECTORY));
  } catch (const NoTrInterface& e) {
    // Drops this function's reference to the stream before bootloader_waits() opens the port with
    // a stream of its own.
    stream.reset();
    // The original error is rethrown when a stop was requested or no bootloader answers.
    if (stop_requested() || !bootloader_waits(entry.device, opts.tr_baudrate)) throw;
    // A board already in its bootloader gives an empty session only to the bootloader-reset
    // runner, which tr_reset_bootloader() accepts.
    if (bootloader_ok) return nullptr;
    throw BoardInBootloader(std::string(e.what()) +
                            ": the board waits in its bootloader (an autopilot firmware "
                            "upload did not finish); run the firmware upload again");
  }
}

CommandSerial::CommandSerial(Options options, std::shared_ptr<const RunFiles> files)
    : opts(std::move(options)), files_(files ? std::move(files) : read_run_files(opts)) {
  // A stop ends the session's waits; the runner then closes it.
  const auto teardown = [](Session& session) {
    if (session) session->stop_all();
  };
  const auto stop = [](Session& session) {
    if (session) session->stop();
  };
  // Three runners: sessions that fail on a board in its bootloader, sessions that accept it, and
  // the bare device name for the ESP32 steps.
  perform_on_serial_pool_trovlink = _build_perform_on_serial_pool<Session>(
      [this](const trov::PortEntry& entry) { return open_session(entry, false); }, teardown, stop);
  perform_on_serial_pool_bootloader = _build_perform_on_serial_pool<Session>(
      [this](const trov::PortEntry& entry) { return open_session(entry, true); }, teardown, stop);
  perform_on_serial_pool_esp = _build_perform_on_serial_pool<std::string>(
      [](const trov::PortEntry& entry) { return entry.device; });

  // Steps are added in this fixed order, which is the order operator() runs them in.
  if (opts.tr_dump_offset_values) {
    add_trovlink_step(Step::offsets_dump, "Saving parameters into file", [this](Session& s) {
      const OperationResult result =
          tr_dump_parameters(*s, parameter_check_is_offset, offsets_file, ExistingFile::REPLACE);
      // Only a dump that returned true marks the offsets as dumped, which offsets_write() checks
      // when offsets_from_own_dump_only is set.
      if (result.value_or(false)) offsets_dumped_ = true;
      return result;
    });
  }
  if (opts.tr_write_offset_values) {
    add_trovlink_step(Step::offsets_write, "Writing parameters",
                      [this](Session& s) { return offsets_write(*s); });
  }
  if (opts.tr_reset) {
    add_trovlink_step(Step::reset, "Resetting AP board",
                      [this](Session& s) { return tr_reset(*s); });
  }
  if (opts.tr_dump_parameters) {
    // Each dump takes its name when it starts and never replaces a file, so
    // that the next board's backup does not take the place of this one's.
    add_trovlink_step(Step::parameter_dump, "Saving parameters into file", [this](Session& s) {
      std::string path = dump_filename_at(std::chrono::system_clock::now());
      if (!backup_label.empty()) {
        // The label goes before the ".properties" suffix: "x.properties" with the label "ttyACM1"
        // becomes "x-ttyACM1.properties". This relies on the dump name ending in that suffix.
        path.insert(path.size() - std::string_view(".properties").size(), "-" + backup_label);
      }
      return tr_dump_parameters(*s, {}, path, ExistingFile::KEEP);
    });
  }
  if (opts.tr_verify_parameters) {
    add_trovlink_step(Step::parameter_verify, "Verifying parameters", [this](Session& s) {
      note_file(*files_->verify);
      return tr_verify_parameters(*s, *files_->verify);
    });
  }
  if (opts.tr_write_parameters) {
    add_trovlink_step(Step::parameter_write, "Writing parameters", [this](Session& s) {
      note_file(*files_->write);
      // true marks the write as reviewed, so review_write, when set, chooses what is written.
      return tr_write_parameters(*s, *files_->write, true);
    });
    // Each parameter write is followed by a countdown of sys_wait_parameters seconds.
    add_countdown(opts.sys_wait_parameters, WAIT_PARAMETERS_PREFIX);
  }
  if (opts.tr_check_parameters_not_null) {
    add_trovlink_step(Step::not_null_check, "Checking parameters are not null",
                      [this](Session& s) {
                        return tr_check_parameters_not_null(*s,
                                                            TrovSnippet::PARAMS_CHECK_NOT_NULL);
                      });
  }
  // The bridge parameters are written unreviewed, from a ParameterFile with no path.
  const auto write_bridge_parameters = [this](Session& s) {
    return tr_write_parameters(*s, ParameterFile{bridge_parameters(opts.target), {}});
  };
  if (opts.tr_esp_transfer_bridge_state) {
    add_trovlink_step(Step::bridge_parameters, "Writing parameters", write_bridge_parameters);
  }
  if (opts.tr_esp_reset_bootloader) {
    // Switch, wait, reset, wait: the reset comes only after the countdown that follows the
    // parameter write.
    add_trovlink_step(Step::bridge_switch, "Writing parameters", write_bridge_parameters);
    add_countdown(opts.sys_wait_parameters, WAIT_PARAMETERS_PREFIX);
    add_trovlink_step(Step::bridge_reset, "Resetting AP board",
                      [this](Session& s) { return tr_reset(*s); });
    add_countdown(opts.sys_wait_esp_boot, WAIT_ESP_BOOT_PREFIX);
  }
  // Any one of the three images is enough to add the ESP32 write step.
  if (opts.esp_parttable || opts.esp_bootloader || opts.esp_firmware) {
    add_step(Step::esp32_write,
             [this, wrapped = prints_status("Writing ESP firmware", [this](std::string& port) {
                return esp_write(port);
              })] { return perform_on_serial_pool_esp(wrapped).succeeded(); });
  }
  if (opts.tr_reset_bootloader) {
    add_step(Step::ap_bootloader_reset,
             [this, wrapped = prints_status("Resetting the AP into bootloader",
                                            [this](Session& s) {
                                              return tr_reset_bootloader(s.get());
                                            })] {
               return perform_on_serial_pool_bootloader(wrapped).succeeded();
             });
  }
  if (opts.esp_read_mac) {
    add_step(Step::esp32_mac,
             [this, wrapped = prints_status("Reading MAC address from ESP",
                                            [this](std::string& port) {
                                              return esp_read_mac(port);
                                            })] {
               return perform_on_serial_pool_esp(wrapped).succeeded();
             });
  }
  // An empty firmware path adds neither the one-second countdown nor the step.
  if (opts.tr_firmware && !opts.tr_firmware->empty()) {
    add_countdown(1, WAIT_BOOTLOADER_PREFIX);
    const std::string path = *opts.tr_firmware;
    add_step(Step::ap_firmware, [this, path] { return firmware_step(path); });
  }
}

void CommandSerial::add_trovlink_step(Step step, std::string prefix,
                                      Operation<Session> operation) {
  // Each session step is wrapped by prints_status() with &cancelled_, then run on the session
  // pool; the step succeeds when the pool run succeeds.
  add_step(step, [this, wrapped = prints_status(std::move(prefix), std::move(operation),
                                                &cancelled_)] {
    return perform_on_serial_pool_trovlink(wrapped).succeeded();
  });
}

void CommandSerial::add_step(Step step, std::function<bool()> run) {
  // Device steps carry their Step; countdowns carry none, and operator() keeps no record of them.
  sequence_.push_back({std::move(run), step});
}

void CommandSerial::note(std::string key, EventValue value) {
  // Detail noted while no device step is running is dropped.
  if (running_) running_->detail.emplace_back(std::move(key), std::move(value));
}

void CommandSerial::note_file(const std::string& path) {
  note("file", path);
  // An unreadable file gets its path noted but no md5.
  if (const auto digest = file_digest(path)) note("md5", digest->md5);
}

void CommandSerial::note_file(const ParameterFile& file) {
  note("file", file.path);
  if (!file.md5.empty()) note("md5", file.md5);
}

void CommandSerial::add_countdown(int seconds, std::string prefix) {
  // A countdown returns countdown_unless_stopped()'s result, but operator() ignores the result of
  // any entry without a Step.
  sequence_.push_back(
      {[seconds, prefix = std::move(prefix)] { return countdown_unless_stopped(seconds, prefix); },
       std::nullopt});
}

OperationResult CommandSerial::offsets_write(TrovSnippet& session) {
  // With offsets_from_own_dump_only set, the write is refused unless this run's own offsets dump
  // succeeded, so that another board's file is never written.
  if (offsets_from_own_dump_only && !offsets_dumped_) {
    print_failure_line("The board on " + session.port_as_str() +
         " has no USB serial number, so it cannot be identified: its offsets are written only "
         "from the file its own offsets dump wrote in this run (\"" +
         offsets_file + "\"); nothing written");
    return false;
  }
  std::error_code error;
  // The error_code overload does not throw; an error in the check counts as the file not existing.
  if (!std::filesystem::exists(offsets_file, error)) {
    print_failure_line("The board on " + session.port_as_str() + " has no offsets file of its own: \"" +
         offsets_file + "\" was not found; nothing written");
    return false;
  }
  const ParameterFile file = read_parameters_from_file(offsets_file);
  note_file(file);
  return tr_write_parameters(session, file);
}

OperationResult CommandSerial::flash_write(
    const std::string& port, const std::function<OperationResult(FlashWrite&)>& upload) {
  FlashWrite write(port);
  // Notes, only when the upload was finishing as a stop came, whether a second stop abandoned it
  // or it finished. It runs on both the return and the exception path, and the exception is
  // rethrown.
  const auto said = [&] {
    if (!write.finishing()) return;
    note("stop", std::string(write.interrupt() ? "abandoned by a second stop"
                                               : "finished before stopping"));
  };
  try {
    const OperationResult result = upload(write);
    said();
    return result;
  } catch (...) {
    said();
    throw;
  }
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
  // The firmware step has its own runner, which hands each port entry to the operation.
  auto runner = _build_perform_on_serial_pool<trov::PortEntry>(
      [](const trov::PortEntry& entry) { return entry; });
  auto operation = prints_status("Writing FW", [&](trov::PortEntry& entry) -> OperationResult {
    bool erased = false;
    int begun = 0;
    try {
      const OperationResult result =
          tr_write_firmware(entry, opts.tr_baudrate, path, &erased, &begun);
      // Only a port where an upload began updates attempts, so the count stays that of the last
      // such port.
      if (begun > 0) attempts = begun;
      // An erased port counts as left empty when its result is not true. An exception always
      // counts the port once it was erased.
      if (erased && !result.value_or(false)) left_erased.push_back(entry.device);
      return result;
    } catch (...) {
      if (begun > 0) attempts = begun;
      if (erased) left_erased.push_back(entry.device);
      throw;
    }
  });
  const bool succeeded = runner(operation).succeeded();
  // No attempts detail is noted when no upload began on any port.
  if (attempts > 0) note("attempts", static_cast<long long>(attempts));
  // Said last, so that it is what the window's status shows at the end.
  for (const std::string& device : left_erased) {
    const char* const tail =
        " - left without firmware: the upload failed after the erase; run the firmware upload "
        "again";
    print_failure_line(std::string("Device \"") + device + tail);
    notify_status(device, tail);
    note("left_without_firmware", true);
  }
  // A port left erased fails the step even when the runner reports success.
  return succeeded && left_erased.empty();
}

void CommandSerial::operator()() {
  using Clock = std::chrono::steady_clock;
  record_.start = std::chrono::system_clock::now();
  // steps is rebuilt on each call, one entry per device step in sequence order, each skipped by
  // default. entry must then advance exactly once per device step, skipped or run.
  record_.steps.clear();
  // The board's port, until a step finds it elsewhere.
  if (opts.port.size() == 1) record_.port = opts.port.front();
  for (const SequenceStep& step : sequence_) {
    if (step.device) record_.steps.emplace_back(std::string(step_info(*step.device).name));
  }
  // A failure line printed on this thread while a step runs is its "error".
  std::function<void(const std::string&)> keep_error = [this](const std::string& text) {
    if (!running_) return;
    for (auto& [key, value] : running_->detail) {
      if (key == "error") {
        value = text;
        return;
      }
    }
    running_->detail.emplace_back("error", text);
  };
  // The outer sink is kept and restored at the end, so a sequencer running inside another on this
  // thread hands failures back afterwards.
  auto* const outer_sink = failure_sink;
  failure_sink = &keep_error;
  auto entry = record_.steps.begin();
  bool failed = false;
  for (const SequenceStep& step : sequence_) {
    // After a stop, an ended run or, with skip_after_failure, a failed step, device steps are
    // reported skipped and countdowns are dropped without a report.
    const bool skip = stop_requested() || ended_ || (failed && skip_after_failure);
    if (skip && !step.device) continue;
    const std::string name = step.device ? std::string(step_info(*step.device).name) : "";
    if (skip) {
      on_step(EventArgs{{name}, {{"outcome", std::string(StepRecord::SKIPPED)}}});
      ++entry;
      continue;
    }
    if (step.device) {
      if (before_step) before_step(step_info(*step.device));
      running_ = &*entry;
      // cancelled_ and differs_ are set by the step's operations, so they start clear for each
      // step.
      cancelled_ = differs_ = false;
      on_step(EventArgs{{name}, {{"outcome", std::string("running")}}});
    }
    const auto start = Clock::now();
    bool ok = false;
    try {
      ok = step.run();
    } catch (const std::exception& e) {
      // The exception's text becomes the step's "error" detail through failure_sink.
      print_failure_line(e.what());
    }
    // A countdown gets no record, and its result does not affect the run.
    if (!step.device) continue;
    running_->seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Ranking of a step's outcome: succeeded over cancelled, cancelled over differs, differs over
    // stopped, stopped over failed.
    running_->outcome = ok            ? StepRecord::SUCCEEDED
                        : cancelled_ ? StepRecord::CANCELLED
                        : differs_   ? StepRecord::DIFFERS
                        // A step that a stop cut short is stopped, not failed.
                        : stop_requested() ? StepRecord::STOPPED
                                           : StepRecord::FAILED;
    if (ok || cancelled_ || differs_) {
      // The error of a port tried before the one that served is no reason.
      std::erase_if(running_->detail, [](const auto& item) { return item.first == "error"; });
    }
    on_step(EventArgs{{name}, {{"outcome", running_->outcome}}});
    running_ = nullptr;
    ++entry;
    if (!ok) {
      // A differing comparison counts in device_steps_failed_, but unlike a failure it lets the
      // later steps run.
      ++device_steps_failed_;
      // A comparison that found differences does not stop the later steps.
      if (!differs_) failed = true;
    }
  }
  failure_sink = outer_sink;
  record_.end = std::chrono::system_clock::now();
  // The board is stopped only when a stop was requested and not every step succeeded.
  record_.stopped = stop_requested() && !record_.succeeded();
}

// ---------------------------------------------------------------------------
// Operations

OperationResult CommandSerial::tr_write_parameters(TrovSnippet& session,
                                                   const ParameterFile& parameters, bool reviewed) {
  notify_status(session.port_as_str(), " - attempting to write AP parameters");
  try {
    // Without parameters from the file, a reviewed write with a review callback ends the run
    // quietly. Any other write throws, and the handler below prints the failure line.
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
    // An unreviewed write, or one with no review callback, writes the whole set.
    if (!reviewed || !review_write) return write(*parameters.parameters);
    // The review compares with the list read when the session was opened,
    // which must be whole.
    const auto status = session.parameter_list_status();
    // An incomplete list throws, and the handler turns it into a failure line and false.
    if (!status.complete()) throw IncompleteParameterList(status);
    const ParameterReview review =
        trov::compareParameters(*parameters.parameters, session.parameter_list());
    print_status_line(review.summary());
    // A name the board does not list fails the step, as a write of the whole
    // file does, after what was chosen is written.
    const auto not_listed = [&] {
      if (review.missing.empty()) return true;
      print_failure_line("Not on " + session.port_as_str() + ": " + join_names(review.missing));
      return false;
    };
    // When nothing differs, the step succeeds unless names from the file are missing on the board.
    if (review.differ.empty()) {
      print_status_line(NOTHING_TO_WRITE);
      on_status_changed(EventArgs{{std::string(NOTHING_TO_WRITE)}});
      return not_listed();
    }
    // review_write gives no value for a cancel and an empty set when nothing was chosen.
    const std::optional<ParameterSet> chosen = review_write(review, *parameters.parameters);
    // not_listed() runs only after a successful write, because && stops at a failed one.
    if (chosen && !chosen->empty()) return write(*chosen) && not_listed();
    print_status_line(NOTHING_WRITTEN);
    on_status_changed(EventArgs{{std::string(NOTHING_WRITTEN)}});
    // Nothing chosen of what differs succeeds (a shared review's board may
    // differ only in names left unticked); names the board lacks do not.
    if (chosen) return not_listed();
    // A cancel sets cancelled_ and ended_, so the step is recorded as cancelled and the rest of
    // the run is skipped.
    cancelled_ = true;
    ended_ = true;
    return false;
  } catch (const std::exception& e) {
    print_failure_line(e.what());
    return false;
  }
}

OperationResult CommandSerial::tr_write_firmware(const trov::PortEntry& entry, int baudrate,
                                                 const std::string& path, bool* erased,
                                                 int* attempts) {
  notify_status(entry.text(), " - uploading AP firmware");
  miniloader::WriterSettings settings;
  settings.progress = [](std::size_t done, std::size_t total) { notify_progress(done, total); };
  // The upload's own interrupt stops the writer, and flashing() tells the FlashWrite that the
  // flash phase has begun, which said() later reads through finishing().
  return flash_write(entry.device, [&](FlashWrite& upload) -> OperationResult {
    settings.interrupt = &upload.interrupt();
    settings.flashing = [&upload] { upload.flashing(); };
    return miniloader::fw_write(entry.device, baudrate, path, true, settings, erased, attempts);
  });
}

OperationResult CommandSerial::tr_check_parameters_not_null(TrovSnippet& session,
                                                            const std::vector<std::string>& names) {
  notify_status(session.port_as_str(), " - checking the parameters are not null");
  try {
    print_status_line("parameters subjected to checking are: " + join_names(names));
    // An exception here gives false without a failure line, so the step gets no "error" detail.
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
      // An empty filter passes every parameter.
      if (!filter || filter(parameter.first, parameter.second)) ++passing;
    }
    // With nothing to save the dump throws before writing, so an existing file is left untouched.
    if (passing == 0) {
      throw std::runtime_error("The board on " + session.port_as_str() +
                               " has no parameter to save into \"" + path +
                               "\"; the file was left as it was");
    }
    // The returned name is the file actually written, which may differ from path, and that name is
    // what is printed and noted.
    const std::string written = write_parameters_to_file(list, filter, path, existing);
    print_status_line("Saved " + std::to_string(passing) + " parameters into \"" + written + "\"");
    note_file(written);
    note("count", static_cast<long long>(passing));
    return true;
  } catch (const std::exception& e) {
    print_failure_line(e.what());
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
        trov::compareParameters(*parameters.parameters, session.parameter_list());
    for (const ParameterDifference& difference : review.differ) {
      print_status_line(trov::differenceLine(difference));
    }
    for (const std::string& name : review.missing) {
      print_status_line(name + ": not on the board");
    }
    print_status_line(review.summary());
    // differs_ makes operator() record the step as differing and keep running the later steps.
    differs_ = !review.agrees();
    return review.agrees();
  } catch (const std::exception& e) {
    print_failure_line(e.what());
    return false;
  }
}

OperationResult CommandSerial::tr_reset(TrovSnippet& session) {
  notify_status(session.port_as_str(), " - attempting ");
  try {
    session.reset();
    on_ap_board_reset_success();
    // A successful reset returns no value, which print_status_result() prints as "finished,
    // returned nothing".
    return std::nullopt;
  } catch (const std::exception& e) {
    print_failure_line(e.what());
    return false;
  }
}

OperationResult CommandSerial::tr_reset_bootloader(TrovSnippet* session) {
  // An empty session comes from open_session() when the board already waits in its bootloader.
  if (!session) {
    print_status_line("The board already waits in its bootloader: nothing to reset");
    return std::nullopt;
  }
  notify_status(session->port_as_str(), " - attempting to reset AP into bootloader");
  try {
    session->reset_bootloader();
    return std::nullopt;
  } catch (const std::exception& e) {
    print_failure_line(e.what());
    return false;
  }
}

OperationResult CommandSerial::esp_write(const std::string& port) {
  notify_status(port, " - attempting to write firmware");
  try {
    // Images are recorded before flashing; an unreadable file is listed with size 0 and an empty
    // md5.
    if (running_) {
      running_->images.clear();
      for (const auto& [offset, path] : Esp32Snippet::standard_images(
               opts.esp_bootloader, opts.esp_parttable, opts.esp_firmware)) {
        const auto digest = file_digest(path);
        running_->images.push_back(
            {path, offset, digest ? digest->size : 0, digest ? digest->md5 : std::string()});
      }
    }
    return flash_write(port, [&](FlashWrite& upload) -> OperationResult {
      espflash::Options options = flasher_options();
      // Overrides the interrupt from flasher_options() with this upload's own.
      options.interrupt = &upload.interrupt();
      options.flashing = [&upload] { upload.flashing(); };
      Esp32Snippet esp(opts.esp_baudrate, port, options);
      return esp.write_files_standard(opts.esp_erase, opts.esp_bootloader, opts.esp_parttable,
                                      opts.esp_firmware);
    });
  } catch (const std::exception& e) {
    print_failure_line(e.what());
    // An ESP32 write error is also sent as a status event, not only printed.
    on_status_changed(EventArgs{{std::string(e.what())}});
    return false;
  }
}

OperationResult CommandSerial::esp_read_mac(const std::string& port) {
  notify_status(port, " - attempting to read MAC");
  try {
    // The MAC reaches record_.esp32_mac through the chipMac callback set in flasher_options().
    Esp32Snippet esp(opts.esp_baudrate, port, flasher_options());
    esp.read_mac();
    return true;
  } catch (const std::exception& e) {
    print_failure_line(e.what());
    return false;
  }
}

}  // namespace zalt
