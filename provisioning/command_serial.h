// The operation sequencer.
//
// CommandSerial turns one option set into a fixed sequence of steps and
// runs it once. A device step walks the serial ports present (or the ports
// named with --port, in their order) and performs one operation through
// each until it has succeeded on one; a countdown step waits. Steps run in
// this order, whatever order the options were given in: offsets dump,
// offsets write, reset, parameter dump, parameter verify, parameter write
// (+ countdown), not-null check, bridge parameters, bridge parameters +
// countdown + reset + countdown, ESP32 write, reset into bootloader, ESP32
// MAC, countdown + autopilot firmware upload (the device steps are those of
// steps.h, in its order). Every operation is announced on the console
// (prints_status) and on on_status_changed; failures are printed and the
// run goes on. The window may review the parameter file's write first
// (review_write): it narrows the write to the pairs it returns, or cancels
// it, which writes nothing and ends the run there; a file that cannot be
// written as it stands is not reviewed and ends the run there too.
//
// Every run keeps a record of what the board got (board_record.h): one
// entry per device step, with its name, outcome, time and what it wrote,
// and for a failed step the reason the console printed ("error").
// A sequencer made for one board of a run on every port
// (skip_after_failure) runs no step after a device step failed: the later
// ones are recorded as skipped, so that a board whose backup failed is
// never overwritten.
//
// Stopping (stop_signals.h): once a stop is requested, the step in progress
// ends promptly (an autopilot session's waits are ended through its
// Messenger, also while it is being opened; the countdowns stop waiting;
// the ESP32 flasher and the firmware upload stop before they begin to erase
// or write the flash, switching the chip back to its first rate), its port
// is closed, no further port is visited and no later step runs. An erase or
// write of the flash that has begun goes on to its end (a second stop
// abandons it). The step a stop cut short is recorded as stopped, the later
// ones as skipped, and the record as stopped.
//
// Thread rules: a sequencer is built on one thread and run once, on that
// thread or on another (the window builds it on the GUI thread and runs it
// on its worker thread); one thread at a time uses it, and it is dropped
// only after its run has returned (the window waits for its worker to end
// first). Every step and port runs on the running thread, and at most one
// autopilot session (with its own link threads) is open at a time. It holds no locks.
// Sequencers for different boards may run at once on threads of their own
// (every_board.h), each with its own ports; they share only the event
// channels, the standard output and the stop request.
// A stop request reaches it from the signal thread (stop_signals.h), which
// may call Messenger::stop on the session in use while an operation waits.
// Parameter files are read when the sequencer is built (or given, read
// once, by a run on every board), the offsets file when its write runs.
// review_write, when
// set, is called on the running thread and may wait there for the window.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/transport/port_list.h"
#include "provisioning/board_record.h"
#include "provisioning/parameter_review.h"
#include "provisioning/proto_snippets.h"
#include "provisioning/steps.h"
#include "provisioning/stop_signals.h"
#include "provisioning/options.h"
#include "provisioning/parameter_files.h"

namespace zalt {

// What an operation returned: true or false, or no result (an operation
// such as a reset that has none).
using OperationResult = std::optional<bool>;

// The review of a parameter file's write before it is made (the window's
// dialog), given how the file compares with the board's list and the
// file's pairs: the pairs to write (empty: nothing to write, the run goes
// on), or none when the write is cancelled (nothing is written and the run
// ends there). Called on the sequencer's thread; it may wait for a person.
using ParameterWriteReview =
    std::function<std::optional<ParameterSet>(const ParameterReview&, const ParameterSet&)>;

// What a per-port runner came to.
struct PoolResult {
  // True once some port's operation returned true.
  bool result = false;
  // True when some port's operation ran without error and has no result.
  bool completed = false;
  // The step succeeded on some port.
  bool succeeded() const { return result || completed; }
};

// Wraps an operation: the wrapper prints "<prefix> -- ongoing...", calls the
// operation with its own arguments (an escaping error prints "Error:
// <text>" and counts as false), prints "<prefix> -- SUCCESS!" or "<prefix>
// -- failure" for a truth value, "<prefix> -- cancelled" when `cancelled`
// (given) is true afterwards, or "finished, returned nothing" for no
// result, then an empty line, and returns the result.
template <class F>
auto prints_status(std::string prefix, F operation, const bool* cancelled = nullptr);

// The files a run reads before it touches a board (the parameter files of
// the verify and the write), read once and shared by every board's
// sequencer of a run on every board.
struct RunFiles {
  std::optional<ParameterFile> verify;
  std::optional<ParameterFile> write;
};
// Reads the files `options` name (printing what read_parameters_from_file
// prints).
std::shared_ptr<const RunFiles> read_run_files(const Options& options);

class CommandSerial {
 public:
  // From target name to the parameter set that puts the board into its
  // USB/UART bridge mode, in the order tavik, tavik_mini, common.
  static const std::vector<std::pair<std::string, ParameterSet>> ESP32_BOOT_PARAM_TARGET;
  static const ParameterSet& bridge_parameters(const std::string& target);

  // The component description cache of every autopilot session.
  static constexpr const char* CACHE_DIRECTORY = "cache";

  // Builds the sequence; reads the parameter files named by the options,
  // unless `files` gives them already read.
  explicit CommandSerial(Options opts, std::shared_ptr<const RunFiles> files = {});
  // The steps hold closures that capture `this`.
  CommandSerial(const CommandSerial&) = delete;
  CommandSerial& operator=(const CommandSerial&) = delete;
  CommandSerial(CommandSerial&&) = delete;
  CommandSerial& operator=(CommandSerial&&) = delete;

  // Runs every step in order.
  void operator()();

  // After a run: true when every device step succeeded on some port.
  bool succeeded() const { return device_steps_failed_ == 0; }
  // How many steps (device steps) the sequence holds.
  std::size_t step_count() const { return sequence_.size(); }
  // What the run did: one entry per device step (see board_record.h); the
  // port is the one the last successful step used.
  const BoardRecord& record() const { return record_; }

  // Set before the run.
  // Run no step after a failed device step; record the later ones as
  // skipped. (A comparison that finds differences is no failure here.)
  bool skip_after_failure = false;
  // The file the offsets dump writes and the offsets write reads: read
  // when the write runs, so that it is what this run's dump wrote.
  std::string offsets_file = OFFSETS_FILENAME;
  // True for a board that cannot be told from the next board in its socket
  // (no USB serial number): its offsets write takes offsets_file only when
  // this run's offsets dump wrote it, and fails otherwise.
  bool offsets_from_own_dump_only = false;
  // Put after the time stamp of the parameter dump's file name
  // ("2026-12-16-10-00-00-123456-ttyACM1.properties"); empty: nothing.
  std::string backup_label;
  // The ports the run treats as present, instead of --port or the
  // platform's listing (a run on every board follows its board this way).
  trov::PortListing port_source;
  // Called with a device step before it runs.
  std::function<void(const StepInfo& step)> before_step;

  // The ports the run treats as present: port_source's when set, else the
  // --port names in their order, else the platform's listing.
  std::vector<trov::PortEntry> ports() const;

  // A per-port runner for per-port objects of type Object.
  template <class Object>
  using Operation = std::function<OperationResult(Object&)>;
  template <class Object>
  using Runner = std::function<PoolResult(const Operation<Object>&)>;
  // The runner visits the ports in order until a stop is requested: on each
  // it makes the object with `setup`, runs the operation (until one returns
  // true) inside a StopScope whose action is `stop` (none: the operation
  // looks at the stop request itself), then calls `teardown`.
  template <class Object>
  Runner<Object> _build_perform_on_serial_pool(std::function<Object(const trov::PortEntry&)> setup,
                                               std::function<void(Object&)> teardown = {},
                                               std::function<void(Object&)> stop = {});

  // The operations; each takes the per-port object first.
  // Writes the file's pairs; a file that could not be read (or holds no
  // pair, or a value the board cannot take, or one the reader refuses)
  // fails with its reason. With `reviewed` and a review_write set, the
  // file is first compared with the board's list: a name the board does
  // not list fails the step; when the board already holds every value,
  // nothing is asked or written ("nothing to write: the board already holds
  // every value"); else the pairs written are those the review returns (see
  // ParameterWriteReview), and a review that returns none cancels the step
  // (recorded as cancelled; the run ends there). A file that fails is not
  // reviewed: its reason becomes the status and the run ends there.
  OperationResult tr_write_parameters(TrovSnippet& session, const ParameterFile& parameters,
                                      bool reviewed = false);
  // `erased`, when given, tells whether the board's flash was erased (the
  // upload then failed unless the result is true), and `attempts` how many
  // upload attempts began; both are set also when an error passes out.
  OperationResult tr_write_firmware(const trov::PortEntry& entry, int baudrate,
                                    const std::string& path, bool* erased = nullptr,
                                    int* attempts = nullptr);
  OperationResult tr_check_parameters_not_null(TrovSnippet& session,
                                               const std::vector<std::string>& names);
  // Writes the parameters that pass the filter to `path` (with KEEP, to
  // the first free numbered name beside it) and prints the name written.
  // Fails, leaving any file at `path` as it was, when no parameter passes.
  OperationResult tr_dump_parameters(TrovSnippet& session, const ParameterFilter& filter,
                                     const std::string& path, ExistingFile existing);
  // Compares the board's parameter list (as read when the session was
  // opened) with the file's pairs, writing nothing: prints one line per
  // value that differs ("NAME: board B, file F"), one per name the board
  // does not list ("NAME: not on the board"), then the summary ("N in file,
  // C differ, U unchanged, M not on the board, B only on the board"; the
  // last, names the file does not give, is no difference). True when
  // nothing differs and every name is on the board; a comparison that ran
  // whole and found differences is recorded as "differs", which does not
  // stop the board's later steps. A file that could not be read (or holds
  // no pair, or a value the board cannot hold or the reader refuses), or a
  // list that was not read whole, fails with its reason.
  OperationResult tr_verify_parameters(TrovSnippet& session, const ParameterFile& parameters);
  OperationResult tr_reset(TrovSnippet& session);
  // Resets the AP into its bootloader; no session (a board that answers as
  // its bootloader already) has reached that goal: said, and no result.
  OperationResult tr_reset_bootloader(TrovSnippet* session);
  OperationResult esp_write(const std::string& port);
  OperationResult esp_read_mac(const std::string& port);

  const Options opts;

  // The review of the --tr_write_parameters file's write (the window sets
  // it before the run; absent on the command line: the file is written
  // whole). The offsets and bridge-mode writes are never reviewed.
  ParameterWriteReview review_write;
  // What the status says when a reviewed write wrote nothing.
  static constexpr const char* NOTHING_WRITTEN = "Nothing written";
  // What the console says when a reviewed write finds nothing to write.
  static constexpr const char* NOTHING_TO_WRITE =
      "nothing to write: the board already holds every value";

 private:
  struct SequenceStep {
    std::function<bool()> run;      // true when the step succeeded
    std::optional<Step> device;     // a device step: which one
  };
  using Session = std::shared_ptr<TrovSnippet>;

  // Opens an autopilot session on the port. A board that answers as its
  // bootloader instead gets, with `bootloader_ok`, no session (null),
  // else an error that says so.
  Session open_session(const trov::PortEntry& entry, bool bootloader_ok);
  void add_trovlink_step(Step step, std::string prefix, Operation<Session> operation);
  void add_step(Step step, std::function<bool()> run);
  // Adds to the running step's record entry.
  void note(std::string key, EventValue value);
  // The file's name and the MD5 of the bytes read or written.
  void note_file(const std::string& path);
  void note_file(const ParameterFile& file);
  // The offsets write: reads offsets_file now (see offsets_from_own_dump_only).
  OperationResult offsets_write(TrovSnippet& session);
  void add_countdown(int seconds, std::string prefix);
  // Runs an erase or write of a board's flash under the stop rule
  // (FlashWrite, stop_signals.h); the running step's entry notes ("stop")
  // when a stop let it finish ("finished before stopping") or a second one
  // abandoned it ("abandoned by a second stop").
  OperationResult flash_write(const std::string& port,
                              const std::function<OperationResult(FlashWrite&)>& upload);
  // The firmware upload through the ports; false also when an upload left
  // a board erased (said on the console and on on_status_changed).
  bool firmware_step(const std::string& path);
  espflash::Options flasher_options();

  Runner<Session> perform_on_serial_pool_trovlink;
  // As above, but a board that waits in its bootloader gets a null session.
  Runner<Session> perform_on_serial_pool_bootloader;
  Runner<std::string> perform_on_serial_pool_esp;
  std::shared_ptr<const RunFiles> files_;
  std::vector<SequenceStep> sequence_;
  int device_steps_failed_ = 0;
  BoardRecord record_;
  StepRecord* running_ = nullptr;  // the running device step's entry
  // Set when a review cancelled the write: no further port or step runs.
  bool ended_ = false;
  // Set by the running step: a review cancelled it / a comparison found
  // differences.
  bool cancelled_ = false;
  bool differs_ = false;
  // Set when this run's offsets dump wrote offsets_file.
  bool offsets_dumped_ = false;
};

// ---------------------------------------------------------------------------

void print_status_line(const std::string& text);
// A line that tells why something failed: printed as print_status_line
// does, and kept by the running sequencer on this thread as its step's
// "error".
void print_failure_line(const std::string& text);
void print_status_result(const std::string& prefix, const OperationResult& result,
                         bool cancelled = false);

template <class F>
auto prints_status(std::string prefix, F operation, const bool* cancelled) {
  return [prefix = std::move(prefix), operation = std::move(operation),
          cancelled](auto&... args) {
    print_status_line(prefix + " -- ongoing...");
    OperationResult result;
    try {
      result = operation(args...);
    } catch (const std::exception& e) {
      print_failure_line(std::string("Error: ") + e.what());
      result = false;
    }
    print_status_result(prefix, result, cancelled && *cancelled);
    return result;
  };
}

template <class Object>
CommandSerial::Runner<Object> CommandSerial::_build_perform_on_serial_pool(
    std::function<Object(const trov::PortEntry&)> setup, std::function<void(Object&)> teardown,
    std::function<void(Object&)> stop) {
  return [this, setup = std::move(setup), teardown = std::move(teardown),
          stop = std::move(stop)](const Operation<Object>& operation) {
    PoolResult outcome;
    for (const trov::PortEntry& entry : ports()) {
      if (stop_requested() || ended_) break;
      print_status_line("using port " + entry.device);
      std::optional<Object> object;
      try {
        object.emplace(setup(entry));
        if (!outcome.result) {
          StopScope scope(stop ? std::function<void()>([&] { stop(*object); }) : nullptr);
          const OperationResult result = operation(*object);
          if (result) {
            outcome.result = *result;
          } else {
            outcome.completed = true;
          }
          if (result.value_or(true) || record_.port.empty()) record_.port = entry.device;
        }
      } catch (const std::exception& e) {
        print_failure_line(e.what());
      }
      if (object && teardown) teardown(*object);
    }
    return outcome;
  };
}

}  // namespace zalt
