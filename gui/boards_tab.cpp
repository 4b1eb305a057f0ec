/*
 * Builds the Boards tab out of Tk commands, with one grid row per listed port, and keeps each
 * row's identity, status text, colour and progress bar up to date during a run on every board.
 * run_on_every_board gives the window a command vector and a callback, and the window's worker
 * calls zalt::run_on_every_board from that callback. Subscribers attached in the constructor
 * receive status, step and progress events and pass every widget change to post_to_row.
 * post_to_row queues the change for the GUI thread and finds the row through row_of_, which
 * refresh fills. The destructor detaches those subscribers and Tcl commands, and once alive_
 * expires, changes still queued do nothing.
 */
#include "gui/boards_tab.h"

#include <algorithm>
#include <iostream>

#include "gui/gui_wrapper.h"
#include "provisioning/board_console.h"
#include "provisioning/every_board.h"
#include "provisioning/shared_review.h"

namespace zalt::gui {

namespace {

// "24:0a:c4:00:00:01\nUSB 0042" (one line each), or "-" when neither is
// known.
std::string identity_text(const std::string& mac, const std::string& usb_serial) {
  // Starts from the MAC and adds the USB serial on a line of its own. With no MAC and serial
  // "1001" this gives "USB 1001"; with both empty it gives "-".
  std::string text = mac;
  if (!usb_serial.empty()) text += (text.empty() ? "USB " : "\nUSB ") + usb_serial;
  return text.empty() ? "-" : text;
}

// A status text without the port the row already shows: "Device \"/dev/pts/3
// - checking the current AP parameters" -> "checking the current AP
// parameters"; other texts as they are.
std::string without_device(const std::string& text) {
  const std::string device = "Device \"";
  const std::size_t tail = text.find(" - ");
  // rfind(device, 0) only matches at position 0, so it is a prefix test. Texts that lack the
  // prefix or a " - " separator come back unchanged.
  if (text.rfind(device, 0) != 0 || tail == std::string::npos) return text;
  // Adding 3 skips the " - " itself. The first " - " ends the port part, even if a later one
  // follows.
  return text.substr(tail + 3);
}

}  // namespace

std::string BoardsTab::outcome_text(const BoardRecord& record) {
  const std::string outcome = record.outcome();
  // A success needs no step name. Any other outcome is tied to the first step that shares it.
  if (outcome == StepRecord::SUCCEEDED) return outcome;
  for (const StepRecord& step : record.steps) {
    if (step.outcome == outcome) return outcome + " in " + step.name;
  }
  // No step shares the outcome, so the text names the first SKIPPED step, the one the run never
  // reached.
  for (const StepRecord& step : record.steps) {
    if (step.outcome == StepRecord::SKIPPED) return "stopped before " + step.name;
  }
  return outcome;
}

// ---------------------------------------------------------------------------
// The tab

BoardsTab::BoardsTab(GuiWrapper& window, std::vector<std::string> ports, trov::PortListing listing)
    : window_(window),
      app_(window.app()),
      named_ports_(std::move(ports)),
      listing_(listing ? std::move(listing) : trov::PortListing([] { return trov::listPorts(); })) {
  // The frame, notebook page, rows frame and buttons frame must exist before anything is gridded
  // into them.
  const std::string tab = TAB;
  app_.call({"ttk::frame", tab, "-padding", "8"});
  app_.call({GuiWrapper::NOTEBOOK, "add", tab, "-text", "Boards"});
  app_.call({"frame", ROWS});
  app_.call({"frame", tab + ".buttons"});
  add_button(REFRESH_BUTTON, "Refresh", "zalt_boards_refresh", [this] { refresh(); });
  add_button(RUN_BUTTON, "Run on every board", "zalt_boards_run", [this] { run_on_every_board(); });
  // The status column takes the width the other tabs leave, and its texts
  // wrap there.
  app_.call({"grid", ROWS, "-row", "0", "-column", "0", "-sticky", "nwe"});
  app_.call({"grid", "columnconfigure", tab, "0", "-weight", "1"});
  // Column 2 is the status column. Its weight lets it take the spare width that the wrap binding
  // in refresh depends on.
  app_.call({"grid", "columnconfigure", ROWS, "2", "-weight", "1"});
  app_.call({"grid", tab + ".buttons", "-row", "1", "-column", "0", "-sticky", "w", "-pady", "8"});
  // Read before any row is coloured, so start_rows can restore the plain background at the start
  // of each run.
  default_background_ = app_.call({ROWS, "cget", "-background"});
  // refresh fills ports_, row_of_ and status_ before subscribe attaches anything that might post
  // to a row.
  refresh();
  subscribe();
}

BoardsTab::~BoardsTab() {
  // Subscribers come off first so no new posts are made. Commands are removed so the Tk buttons no
  // longer call into this object.
  for (auto& [channel, handle] : subscriptions_) channel->remove_subscriber(handle);
  for (const std::string& command : commands_) app_.remove_command(command);
}

void BoardsTab::add_button(const std::string& path, const std::string& text,
                           const std::string& command, std::function<void()> action) {
  app_.command(command, std::move(action));
  // Kept so the destructor can remove every command this tab registered.
  commands_.push_back(command);
  app_.call({"button", path, "-text", text, "-width", "20", "-command", command});
  app_.call({"pack", path, "-side", "left", "-padx", "4"});
}

std::string BoardsTab::row_path(const char* part, std::size_t row) const {
  // For example, row_path("status", 2) gives ".nb.boards.rows.status2".
  return std::string(ROWS) + "." + part + std::to_string(row);
}

void BoardsTab::refresh() {
  if (window_.closed()) return;
  ports_ = named_ports(named_ports_, listing_);
  const std::vector<std::string> labels = board_labels(devices_of(ports_));
  // Destroys every child of ROWS, headings included. Unsetting the progress array keeps a row
  // index from an earlier, longer listing from surviving.
  app_.eval(std::string("destroy {*}[winfo children ") + ROWS + "]");
  app_.eval(std::string("array unset ::") + PROGRESS);
  row_of_.clear();
  // status_ gets one empty slot per row, so status_.at(row) in set_status and finish_row stays in
  // range.
  status_.assign(ports_.size(), std::string());

  const std::vector<std::string> headings = {"Port", "Identity", "Status", "Progress"};
  for (std::size_t column = 0; column < headings.size(); ++column) {
    const std::string path = std::string(ROWS) + ".heading" + std::to_string(column);
    app_.call({"label", path, "-text", headings[column], "-anchor", "w", "-font", "TkHeadingFont"});
    app_.call({"grid", path, "-row", "0", "-column", std::to_string(column), "-sticky", "w",
               "-padx", "4"});
  }
  for (std::size_t row = 0; row < ports_.size(); ++row) {
    const trov::PortEntry& port = ports_[row];
    row_of_[labels[row]] = row;
    // Grid row 0 holds the headings, so port row 0 goes in grid row 1.
    const std::string grid_row = std::to_string(row + 1);
    auto cell = [&](const std::string& path, int column) {
      app_.call({"grid", path, "-row", grid_row, "-column", std::to_string(column), "-sticky", "we",
                 "-padx", "4", "-pady", "2"});
    };
    app_.call({"label", row_path("port", row), "-text", port.device, "-anchor", "w"});
    cell(row_path("port", row), 0);
    // Before a run only the listing's serial is known. finish_row adds the MAC a run learns.
    app_.call({"label", row_path("identity", row), "-text", identity_text("", port.serial_number),
               "-anchor", "w", "-justify", "left"});
    cell(row_path("identity", row), 1);
    // A width of 1 lets the column weight size the label. The Configure binding then sets
    // wraplength to the real width minus 12, so a width of 300 wraps at 288.
    app_.call({"label", row_path("status", row), "-text", "", "-anchor", "w", "-width", "1",
               "-justify", "left", "-relief", "sunken", "-borderwidth", "1", "-padx", "4", "-pady",
               "4"});
    app_.call({"bind", row_path("status", row), "<Configure>",
               "%W configure -wraplength [expr {%w - 12}]"});
    cell(row_path("status", row), 2);
    // Each bar is tied to the element PROGRESS(row), which the progress subscriber sets from 0 to
    // 100.
    const std::string variable = std::string(PROGRESS) + "(" + std::to_string(row) + ")";
    app_.set(variable, "0");
    app_.call({"ttk::progressbar", row_path("progress", row), "-mode", "determinate", "-maximum",
               "100", "-length", "80", "-variable", variable});
    cell(row_path("progress", row), 3);
  }
}

void BoardsTab::start_rows() {
  {
    std::lock_guard lock(percent_mutex_);
    // Cleared under the lock that the boards' threads take, so the first percentage of a new run
    // is posted even if it equals the last run's.
    posted_percent_.clear();
  }
  for (std::size_t row = 0; row < ports_.size(); ++row) {
    set_status(row, "");
    set_colour(row, default_background_);
    app_.set(std::string(PROGRESS) + "(" + std::to_string(row) + ")", "0");
  }
}

void BoardsTab::set_status(std::size_t row, const std::string& text) {
  status_.at(row) = text;
  app_.call({row_path("status", row), "configure", "-text", text});
}

void BoardsTab::set_colour(std::size_t row, const std::string& colour) {
  app_.call({row_path("status", row), "configure", "-background", colour});
}

void BoardsTab::finish_row(std::size_t row, const BoardRecord& record) {
  app_.call(
      {row_path("identity", row), "configure", "-text",
       identity_text(record.esp32_mac, record.usb_serial.empty() ? ports_.at(row).serial_number
                                                                 : record.usb_serial)});
  const std::string outcome = outcome_text(record);
  const std::string& last = status_.at(row);
  // The outcome follows the last status text, for example "checking the current AP parameters ---
  // succeeded".
  set_status(row, last.empty() ? outcome : last + " --- " + outcome);
  set_colour(row, outcome == StepRecord::SUCCEEDED ? SUCCEEDED : FAILED);
}

void BoardsTab::post_to_row(const std::string& board, std::function<void(std::size_t)> change) {
  // The weak_ptr to alive_ fails to lock once the tab is destroyed. The board label is looked up
  // only when the change runs on the GUI thread.
  app_.post([alive = std::weak_ptr<BoardsTab*>(alive_), board, change = std::move(change)] {
    const auto tab = alive.lock();
    if (!tab) return;
    BoardsTab& self = **tab;
    if (self.window_.closed()) return;
    const auto row = self.row_of_.find(board);
    // A label with no row is dropped.
    if (row != self.row_of_.end()) change(row->second);
  });
}

void BoardsTab::subscribe() {
  auto add = [this](EventQueue& channel, Subscriber subscriber) {
    subscriptions_.emplace_back(&channel, channel.add_subscriber(std::move(subscriber)));
  };
  // Only notifications raised for a board concern the rows.
  add(on_status_changed, [this](const EventArgs& args) {
    const std::string board = board_of(args);
    if (board.empty()) return;
    post_to_row(board, [this, text = args.text().value_or("")](std::size_t row) {
      set_status(row, without_device(text));
    });
  });
  add(on_step, [this](const EventArgs& args) {
    const std::string board = board_of(args);
    const EventValue* outcome = args.find("outcome");
    const auto* text = outcome ? std::get_if<std::string>(outcome) : nullptr;
    if (board.empty() || !text) return;
    // Only running and failed change the colour here. The final green or red comes from
    // finish_row.
    if (*text == "running") {
      post_to_row(board, [this](std::size_t row) { set_colour(row, RUNNING); });
    } else if (*text == StepRecord::FAILED) {
      post_to_row(board, [this](std::size_t row) { set_colour(row, FAILED); });
    }
  });
  add(on_progress, [this](const EventArgs& args) {
    const std::string board = board_of(args);
    const long long done = args.integer("done").value_or(0);
    const long long total = args.integer("total").value_or(0);
    // A total of zero or less is ignored, which keeps the division below from dividing by zero.
    if (board.empty() || total <= 0) return;
    // Done 512 of total 2048 gives 25. The clamp keeps a done above total, or below zero, within 0
    // to 100.
    const int percent = static_cast<int>(std::clamp(done * 100 / total, 0LL, 100LL));
    {
      // Only whole-percent steps travel to the window.
      std::lock_guard lock(percent_mutex_);
      auto [it, added] = posted_percent_.try_emplace(board, percent);
      // The same percentage for the same board is not posted twice, so the GUI queue receives at
      // most one post per percentage change.
      if (!added && it->second == percent) return;
      it->second = percent;
    }
    post_to_row(board, [this, percent](std::size_t row) {
      app_.set(std::string(PROGRESS) + "(" + std::to_string(row) + ")", std::to_string(percent));
    });
  });
}

void BoardsTab::run_on_every_board() {
  if (window_.closed()) return;
  if (ports_.empty()) {
    window_.set_status(NO_PORT);
    window_.set_status_critical();
    return;
  }
  std::vector<std::string> argv = window_.run_vector();
  argv.push_back("--all_ports");
  start_rows();
  // A copy is taken, so the worker reads its own list of ports rather than ports_.
  const std::vector<trov::PortEntry> ports = ports_;
  std::vector<BoardRecord> records;
  // Every board's console line carries its port; set up here, before the
  // worker exists, and taken down after it has ended.
  BoardConsole console(std::cout.rdbuf(), false);
  for (const std::string& label : board_labels(devices_of(ports))) console.add_board(label);
  window_._execute_sequence(std::move(argv), [&](CommandSerial& built) {
    // The window has given `built` its review; the boards share it, each
    // asking on its own thread.
    SharedReview shared(built.review_write);
    EveryBoardHooks hooks;
    hooks.listing = listing_;
    if (built.review_write) {
      hooks.prepare = [&shared](CommandSerial& board) {
        board.review_write = [&shared](const ParameterReview& review, const ParameterSet& file) {
          return shared.review(review, file);
        };
      };
    }
    hooks.finished = [this, &console](const BoardRecord& record) {
      const std::string board = current_board();
      // The label from current_board() names both the board's console line and its row.
      console.finish_board(board, record.outcome());
      // The record is captured by value because the posted change runs later on the GUI thread.
      post_to_row(board, [this, record](std::size_t row) { finish_row(row, record); });
    };
    records = zalt::run_on_every_board(built.opts, ports, hooks);
  });
  // The summary is printed only when the worker produced records.
  if (!records.empty()) console.print_summary(records);
}

}  // namespace zalt::gui
