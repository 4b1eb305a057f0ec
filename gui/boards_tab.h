// The window's "Boards" tab: one row per port present, and "Run on every
// board", which runs the expert tab's settings on every board at once.
//
// Each row shows the port, the board's identity (the USB serial number the
// platform reports, and the ESP32 MAC once a run has learnt it), its status
// text (what the board's last status change said, without the port, then
// its outcome), a progress bar and the window's status colours: light
// yellow while a step runs, light green when every step succeeded, red
// otherwise (a step failed, was cancelled or stopped, or found
// differences).
// "Refresh" lists the ports again: the window's --port names when it was
// started with them, with what the platform's listing knows of them (their
// USB serial numbers), else the platform's listing (named_ports(), as the
// command line does). Rows and console lines name each board by its label
// among the run's (board_labels()).
//
// "Run on every board" composes the vector of the expert tab's Run, adds
// --all_ports, and has the window execute it (GuiWrapper::_execute_sequence):
// the window's worker runs run_on_every_board() over the rows' ports, each
// board on a thread of its own, while the console prefixes every board's
// lines with its port (BoardConsole) and prints the summary table at the
// end. A parameter file's write is reviewed once per run
// (provisioning/shared_review.h): each board is compared with its own
// values, a dialog (naming its board) shows only names no dialog showed
// before, and every board writes the ticked names that differ on it.
//
// Thread rules:
//  - A BoardsTab belongs to the GUI thread, like the window it lives in:
//    widgets, rows and the port list are touched only there, and the port
//    list changes only while no run goes on (the window disables "Refresh"
//    meanwhile).
//  - Its event subscribers run on the boards' threads: they read only the
//    notification (and a lock-guarded map of the percentages already
//    posted) and post the change through TkApp::post. A change that arrives
//    after the tab is gone or the window closed does nothing.
//  - The shared review runs on the boards' threads, and asks the window's
//    review (which waits for the dialog) on the thread of the board it
//    shows.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gui/tk_app.h"
#include "proto/transport/port_list.h"
#include "provisioning/board_record.h"
#include "provisioning/command_serial.h"
#include "provisioning/events.h"

namespace zalt::gui {

class GuiWrapper;

class BoardsTab {
 public:
  // Widget paths and names, for the window's tests.
  static constexpr const char* TAB = ".nb.boards";
  // Row i (from 0): ROWS.port<i>, ROWS.identity<i>, ROWS.status<i> (its
  // background is the row's colour) and ROWS.progress<i>, whose value is
  // PROGRESS(<i>), 0 to 100.
  static constexpr const char* ROWS = ".nb.boards.rows";
  static constexpr const char* PROGRESS = "zalt_board_progress";
  static constexpr const char* REFRESH_BUTTON = ".nb.boards.buttons.refresh";
  static constexpr const char* RUN_BUTTON = ".nb.boards.buttons.run";
  // The row colours, those of the window's status line.
  static constexpr const char* RUNNING = "lightyellow";
  static constexpr const char* SUCCEEDED = "lightgreen";
  static constexpr const char* FAILED = "red";
  static constexpr const char* NO_PORT = "No serial port found: no board to work on";

  // Builds the tab as the last of `window`'s notebook and lists the ports:
  // `ports` (the window's --port names), or the platform's listing when
  // there are none. `listing`: the platform's listing; none:
  // trov::listPorts().
  BoardsTab(GuiWrapper& window, std::vector<std::string> ports, trov::PortListing listing = {});
  ~BoardsTab();
  BoardsTab(const BoardsTab&) = delete;
  BoardsTab& operator=(const BoardsTab&) = delete;

  // The tab's two buttons, which the window disables while any run goes on.
  std::vector<std::string> buttons() const { return {REFRESH_BUTTON, RUN_BUTTON}; }

  // "Refresh": lists the ports again and makes the rows anew.
  void refresh();
  // "Run on every board" (see above). Without a row it runs nothing and
  // says NO_PORT on red.
  void run_on_every_board();

  // What became of a board's run, as its row ends: "succeeded", or the
  // record's outcome and the first step that had it ("cancelled in
  // parameter_write"), or "stopped before STEP" when the run ended before
  // a step without one.
  static std::string outcome_text(const BoardRecord& record);

  // The rows' ports, in order.
  const std::vector<trov::PortEntry>& ports() const { return ports_; }

 private:
  void add_button(const std::string& path, const std::string& text, const std::string& command,
                  std::function<void()> action);
  void subscribe();
  // Posts `change` to the GUI thread for the row of `board`; it runs only
  // while the tab and the window are there.
  void post_to_row(const std::string& board, std::function<void(std::size_t row)> change);
  void start_rows();
  void set_status(std::size_t row, const std::string& text);
  void set_colour(std::size_t row, const std::string& colour);
  void finish_row(std::size_t row, const BoardRecord& record);
  std::string row_path(const char* part, std::size_t row) const;

  GuiWrapper& window_;
  TkApp& app_;
  const std::vector<std::string> named_ports_;
  const trov::PortListing listing_;
  std::vector<trov::PortEntry> ports_;
  std::vector<std::string> status_;            // each row's last status text
  std::map<std::string, std::size_t> row_of_;  // board label -> row
  std::string default_background_;
  std::vector<std::pair<EventQueue*, SubscriberHandle>> subscriptions_;
  std::vector<std::string> commands_;
  std::mutex percent_mutex_;
  std::map<std::string, int> posted_percent_;  // by board label
  // Posted changes hold it weakly: gone with the tab.
  std::shared_ptr<BoardsTab*> alive_ = std::make_shared<BoardsTab*>(this);
};

}  // namespace zalt::gui
