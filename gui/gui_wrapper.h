// The main window: a notebook with a simple, an expert and a Boards tab
// (boards_tab.h), a status line and a progress bar under it, seventeen
// window variables restored from and saved to ".config_zalt.json", and the
// actions behind its buttons.
//
// Every action composes an argument vector in the command-line grammar,
// parses it with the option parser, builds a sequencer from the result and
// runs it on one worker thread while the GUI thread keeps processing window
// events (_execute_sequence). The window learns what happens only through
// the event channels: status text, status colours, the simple-mode outcome
// channels, and on_progress for the progress bar. A parameter file's write
// (--tr_write_parameters) is reviewed first: the worker asks the review
// dialog (review_dialog.h) on the GUI thread and writes what it answers.
//
// The class is defined in three parts: the window's widgets and variables
// (window_widgets.h), the actions and their argument vectors (actions.h),
// and the worker that runs a vector (worker.h).
//
// Thread rules:
//  - A GuiWrapper and its TkApp belong to the GUI thread. Widgets, Tcl
//    variables, the settings file and the event channels' subscriber lists
//    are touched only there, and the subscriber lists only while no worker
//    runs.
//  - One worker thread at a time, started and joined inside
//    _execute_sequence; it runs the sequencer and nothing else (for the
//    Boards tab: every board's sequencer, each on a thread of its own that
//    the worker joins before it ends).
//  - The window's event subscribers, when called on the worker, post their
//    change through TkApp::post; the GUI thread applies posted changes in
//    posting order. The simple-mode success flags are atomics set on the
//    worker and read on the GUI thread after the worker has ended.
//  - The worker waits for the review dialog's answer; once the window is
//    closed (or the run has ended) the wait ends with nothing written.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/review_dialog.h"
#include "gui/settings.h"
#include "gui/tk_app.h"
#include "gui/window_widgets.h"
#include "proto/transport/port_list.h"
#include "provisioning/events.h"
#include "provisioning/options.h"

namespace zalt {
class CommandSerial;
}

namespace zalt::gui {

class BoardsTab;

class GuiWrapper {
 public:
  static constexpr int LABEL_WIDTH = 25;
  static const std::vector<int> DEFAULT_BAUDRATES;
  static constexpr const char* CONFIG_FILENAME = ".config_zalt.json";
  static constexpr std::array<int, 2> TR_STANDARD_BAUDRATES = {57600, 115200};
  static constexpr const char* TITLE = "ZALT - Zalt Flash Tool";
  static constexpr const char* DONE_SUFFIX = " --- Done. Check console output";
  // The variables in the order they are created, restored and saved.
  static const std::vector<VarInfo> VARIABLES;

  struct Config {
    // The first element of every composed vector.
    std::string program = "zalt";
    // Serial ports every run is limited to ("--port" options appended to
    // every vector); empty: the ports present.
    std::vector<std::string> ports;
    // The platform's port listing, for the Boards tab's rows and the
    // following of its boards (port_follower.h); none: trov::listPorts().
    trov::PortListing list_ports;
    // What the worker does with the sequencer; default: runs it once.
    std::function<void(CommandSerial&)> run_sequence;
    // The longest wait for a window event while a worker runs.
    std::chrono::milliseconds loop_wait{20};
  };

  // Builds the window in `app`'s main window (see the class comment).
  GuiWrapper(TkApp& app, Config config);
  explicit GuiWrapper(TkApp& app) : GuiWrapper(app, Config()) {}
  ~GuiWrapper();
  GuiWrapper(const GuiWrapper&) = delete;
  GuiWrapper& operator=(const GuiWrapper&) = delete;

  TkApp& app() const { return app_; }
  Variable& var(const std::string& key) const;
  // The action buttons' widget paths: the five expert buttons in their
  // rows' order, the three simple ones from top to bottom, then the Boards
  // tab's two.
  const std::vector<std::string>& action_buttons() const { return action_buttons_; }
  // Widget paths.
  static constexpr const char* NOTEBOOK = ".nb";
  static constexpr const char* SIMPLE_TAB = ".nb.simple";
  static constexpr const char* EXPERT_TAB = ".nb.expert";
  static constexpr const char* STATUS_LABEL = ".status";
  static constexpr const char* PROGRESS_BAR = ".progress";
  static constexpr const char* STATUS_VAR = "status_var";
  static constexpr const char* PROGRESS_VAR = "progress_var";

  // Status line.
  std::string status_text() const;
  void set_status(const std::string& text);
  void set_status_critical();
  void set_status_success();
  void set_status_warning();
  void reset_status_background();
  // Progress bar, 0 to 100.
  void set_progress(int percent);

  // Saves the settings, then destroys the window. A failed save is
  // reported on the console and in the status line (red), and the window
  // stays.
  void on_close();
  // True once the window is gone.
  bool closed() const { return closed_; }

  // The current values of the seventeen variables, in their order.
  std::vector<std::pair<std::string, SettingValue>> values() const;

  // Fills the empty ESP32 image fields from the working directory's tree;
  // false when a search found nothing.
  bool _try_init_esp_firmware_variables();

  // Appends `option` (and, unless `variable` is boolean, its value) when
  // the variable holds something other than empty text, 0 or false.
  static void try_append_sys_arg(std::vector<std::string>& argv, const std::string& option,
                                 const Variable& variable);

  // The vector of the expert tab's Run, from the variables.
  std::vector<std::string> run_vector() const;
  // Expert actions.
  void run();
  void dump_offsets();
  void load_offsets();
  void load_parameters();
  void flash_esp32();
  // Simple-mode procedures.
  void _setup_bridge_common();
  void _reset_board();
  void _flash_esp32_try_baudrates();

  // Runs one vector (the configured ports appended) on a worker while the
  // window keeps processing events. False when the window was closed
  // meanwhile (the worker has ended all the same). `run`, when given, is
  // what the worker does with the sequencer instead of the configured
  // run_sequence.
  bool _execute_sequence(std::vector<std::string> argv,
                         std::function<void(CommandSerial&)> run = {});

  // Every vector _execute_sequence was given, as run, oldest first.
  const std::vector<std::vector<std::string>>& executed_vectors() const { return executed_; }

 private:
  void build_expert_tab();
  void build_simple_tab();
  void subscribe();
  void on_gui_thread(std::function<void()> change);
  void set_buttons_state(const char* state);
  // A Tcl command that calls `action`, which may capture this window;
  // release() removes it.
  std::string new_command(std::function<void()> action);
  static std::string command_name(int number);
  // Removes everything that would call back into this window: the event
  // subscriptions, the close request's handler, the <Destroy> binding of
  // "." and the commands of new_command.
  void release() noexcept;

  TkApp& app_;
  Config config_;
  const std::thread::id gui_thread_;
  ParameterReviewer reviewer_{app_};
  std::map<std::string, std::unique_ptr<Variable>> variables_;
  std::string default_background_;
  std::vector<std::string> action_buttons_;
  std::vector<std::vector<std::string>> executed_;
  std::vector<std::pair<EventQueue*, SubscriberHandle>> subscriptions_;
  std::atomic<int> posted_percent_{-1};
  bool closed_ = false;
  bool running_ = false;
  int commands_ = 0;
  std::unique_ptr<BoardsTab> boards_;
};

// The GUI mode of the main routine: builds the window, titles it, and runs
// the event loop until it is closed. `argv` is the program's argument
// vector (its first element names the program in composed vectors); the
// options' --port names limit every run. Returns the exit status (1 when
// Tk cannot start or the window cannot be built).
int run_gui(const std::vector<std::string>& argv, const Options& options);

}  // namespace zalt::gui
