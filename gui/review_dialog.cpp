/*
 * Shows the parameter-write review on the Tk GUI thread and passes its answer back to a worker
 * thread that blocks until it arrives. ReviewDialog draws through TkApp calls, keeps the tick
 * state in a Tcl array, and registers each callback as a numbered Tcl command that it removes when
 * taken down; its answer runs at most once, through finish(). ParameterReviewer::review() posts
 * show() to the GUI thread and waits on a shared Pending. The dialog, abandon() or a stop request
 * can end that wait; whichever reaches Pending::finish first sets the answer, and any later caller
 * does nothing.
 */
#include "gui/review_dialog.h"

#include <algorithm>
#include <iostream>

#include "base/strings.h"
#include "provisioning/events.h"
#include "provisioning/stop_signals.h"

namespace zalt::gui {

namespace {

// The largest height of the table before it scrolls, in pixels.
constexpr int TABLE_HEIGHT = 320;
constexpr const char* GREY = "gray50";

// Widget path of one data row, counted from 0 apart from the header row: kind "pick" and row 3
// give ".review.table.canvas.rows.pick3".
std::string row_path(const char* kind, std::size_t row) {
  return std::string(ReviewDialog::ROWS) + "." + kind + std::to_string(row);
}

}  // namespace

// ---------------------------------------------------------------------------
// ReviewDialog

ReviewDialog::ReviewDialog(TkApp& app, ParameterReview review, ParameterSet file, Answer answer,
                           std::string board)
    : app_(app),
      review_(std::move(review)),
      file_(std::move(file)),
      board_(std::move(board)),
      answer_(std::move(answer)) {
  // A throw from build() skips the destructor, so the widgets and commands made so far are removed
  // here before rethrowing; otherwise commands whose lambdas capture this would outlive the
  // object.
  try {
    build();
  } catch (...) {
    take_down();
    throw;
  }
}

ReviewDialog::~ReviewDialog() { take_down(); }

std::string ReviewDialog::board_text(const std::string& board, const ParameterReview& review) {
  std::string text = "The Board column shows the values on " +
                     (board.empty() ? std::string("the board") : "board " + board);
  // A shared review leaves out the names answered for an earlier board.
  const std::size_t listed = review.differ.size() + review.unchanged.size() + review.missing.size();
  // The guard also keeps the unsigned subtraction from wrapping. Example: inFile 10 and 7 listed
  // gives "; 3 more names differ there, answered for an earlier board".
  if (review.inFile > listed) {
    const std::size_t more = review.inFile - listed;
    text += "; " + std::to_string(more) +
            (more == 1 ? " more name differs" : " more names differ") +
            " there, answered for an earlier board";
  }
  return text;
}

void ReviewDialog::take_down() noexcept {
  try {
    // The main window is checked first because Tk calls fail once it is gone; any TclError is
    // swallowed so that the noexcept promise holds.
    if (app_.main_window_exists() && app_.call({"winfo", "exists", PATH}) == "1") {
      app_.call({"destroy", PATH});
    }
    app_.call({"unset", "-nocomplain", PICKS});
  } catch (const TclError&) {
    // Tk is going away; nothing is left to take down.
  }
  // Commands are removed even when the Tcl calls above threw, since each one captures this.
  for (const std::string& name : commands_) app_.remove_command(name);
  commands_.clear();
}

std::string ReviewDialog::new_command(std::function<void()> action) {
  // The counter is shared by every dialog, so a new dialog never reuses a name that an earlier
  // dialog registered.
  static int counter = 0;
  std::string name = "zalt_review" + std::to_string(++counter);
  app_.command(name, std::move(action));
  commands_.push_back(name);
  return name;
}

void ReviewDialog::build() {
  const std::string top = PATH;
  const bool differs = !review_.differ.empty();
  app_.call({"toplevel", top});
  app_.call({top, "configure", "-background",
             app_.call({"ttk::style", "lookup", "TFrame", "-background"})});
  app_.call({"wm", "title", top, TITLE});
  app_.call({"wm", "transient", top, "."});
  const std::string on_close =
      differs ? new_command([this] { cancel(); }) : new_command([this] { finish(ParameterSet{}); });
  app_.call({"wm", "protocol", top, "WM_DELETE_WINDOW", on_close});
  app_.call({"bind", top, "<Escape>", on_close});

  app_.call({"ttk::label", SUMMARY, "-text", review_.summary()});
  app_.call({"pack", SUMMARY, "-anchor", "w", "-padx", "10", "-pady", "8"});
  app_.call({"ttk::label", BOARD_LINE, "-text", board_text(board_, review_)});
  app_.call({"pack", BOARD_LINE, "-anchor", "w", "-padx", "10", "-pady", "2"});
  if (!differs) {
    app_.call({"ttk::label", NOTE, "-text", NOTHING_TO_CHANGE});
    app_.call({"pack", NOTE, "-anchor", "w", "-padx", "10", "-pady", "4"});
  }

  // The table: a frame of rows inside a canvas that scrolls.
  const std::string table = top + ".table";
  const std::string scroll = SCROLLBAR;
  app_.call({"ttk::frame", table});
  app_.call({"canvas", CANVAS, "-highlightthickness", "0", "-borderwidth", "0", "-yscrollcommand",
             scroll + " set", "-background",
             app_.call({"ttk::style", "lookup", "TFrame", "-background"})});
  app_.call({"ttk::scrollbar", scroll, "-orient", "vertical", "-command",
             std::string(CANVAS) + " yview"});
  app_.call({"ttk::frame", ROWS, "-padding", "4"});
  app_.call({CANVAS, "create", "window", "0", "0", "-anchor", "nw", "-window", ROWS});

  // Names in column 1 align left and every other column aligns right, so the numbers line up.
  auto cell = [&](const std::string& path, const std::string& text, int row, int column,
                  bool grey) {
    std::vector<std::string> words{"ttk::label", path, "-text", text};
    if (grey) words.insert(words.end(), {"-foreground", GREY});
    app_.call(words);
    app_.call({"grid", path, "-row", std::to_string(row), "-column", std::to_string(column),
               "-sticky", column == 1 ? "w" : "e", "-padx", "6", "-pady", "1"});
  };
  int row = 0;
  // When the header row exists, every data row sits one grid row below its index i.
  if (differs || !review_.missing.empty()) {
    cell(std::string(ROWS) + ".hname", "Parameter", row, 1, false);
    cell(std::string(ROWS) + ".hboard", "Board", row, 2, false);
    cell(std::string(ROWS) + ".hfile", "File", row, 3, false);
    ++row;
  }
  const std::string update = new_command([this] { update_write_button(); });
  for (std::size_t i = 0; i < review_.differ.size(); ++i, ++row) {
    const ParameterDifference& difference = review_.differ[i];
    const std::string pick = std::string(PICKS) + "(" + std::to_string(i) + ")";
    // The variable is set before the check box is made, so every differing row starts ticked.
    app_.set(pick, "1");
    app_.call({"ttk::checkbutton", row_path("pick", i), "-variable", pick});
    app_.call({"grid", row_path("pick", i), "-row", std::to_string(row), "-column", "0"});
    cell(row_path("name", i), difference.name, row, 1, false);
    // A click on the name flips the Tcl variable directly; the write trace then refreshes the
    // button.
    app_.call({"bind", row_path("name", i), "<Button-1>",
               "set ::" + pick + " [expr {!$::" + pick + "}]"});
    cell(row_path("board", i), base::shortestFloat(difference.board), row, 2, false);
    cell(row_path("file", i), base::shortestFloat(difference.file), row, 3, false);
  }
  double wanted = 0;
  for (std::size_t j = 0; j < review_.missing.size(); ++j, ++row) {
    // The whole file is scanned, so a name listed twice shows its last value.
    for (const auto& [name, value] : file_) {
      if (name == review_.missing[j]) wanted = value;  // the file's last value
    }
    cell(row_path("gone", j), review_.missing[j], row, 1, true);
    cell(row_path("goneboard", j), "not on the board", row, 2, true);
    cell(row_path("gonefile", j), base::shortestFloat(wanted), row, 3, true);
  }
  if (differs) {
    // The trace is added only after all initial values are set, because update_write_button
    // configures WRITE_BUTTON, which is not created until further down.
    app_.call({"trace", "add", "variable", PICKS, "write", update});
  }

  // Pending geometry is computed here so that reqwidth and reqheight include every gridded row.
  app_.call({"update", "idletasks"});
  const int width = std::stoi(app_.call({"winfo", "reqwidth", ROWS}));
  const int height = std::stoi(app_.call({"winfo", "reqheight", ROWS}));
  // The visible height is capped at TABLE_HEIGHT while the scroll region covers all rows. For
  // example, rows 500 px tall give a 320 px canvas plus a scroll bar, and rows 200 px tall give a
  // 200 px canvas with no bar.
  app_.call({CANVAS, "configure", "-width", std::to_string(width), "-height",
             std::to_string(std::min(height, TABLE_HEIGHT)), "-scrollregion",
             "0 0 " + std::to_string(width) + " " + std::to_string(height)});
  app_.call({"pack", CANVAS, "-side", "left", "-fill", "both", "-expand", "1"});
  if (height > TABLE_HEIGHT) app_.call({"pack", scroll, "-side", "right", "-fill", "y"});
  // With no differing and no missing names, row stays 0 and the table is never packed.
  if (row > 0) app_.call({"pack", table, "-fill", "both", "-expand", "1", "-padx", "6"});
  const std::string canvas = CANVAS;
  app_.call({"bind", top, "<Button-4>", canvas + " yview scroll -1 units"});
  app_.call({"bind", top, "<Button-5>", canvas + " yview scroll 1 units"});
  // One wheel notch usually reports %D as ±120, so an upward notch (120) scrolls by -1 unit.
  app_.call({"bind", top, "<MouseWheel>", canvas + " yview scroll [expr {-%D / 120}] units"});

  const std::string buttons = top + ".buttons";
  app_.call({"ttk::frame", buttons, "-padding", "8"});
  if (differs) {
    app_.call({"ttk::button", WRITE_BUTTON, "-command", new_command([this] { write(); })});
    app_.call({"ttk::button", CANCEL_BUTTON, "-text", "Cancel", "-command",
               new_command([this] { cancel(); })});
    app_.call({"pack", CANCEL_BUTTON, "-side", "right", "-padx", "4"});
    app_.call({"pack", WRITE_BUTTON, "-side", "right", "-padx", "4"});
    // Sets the first label while every row is ticked, e.g. "Write 4 selected" for four
    // differences.
    update_write_button();
  } else {
    app_.call({"ttk::button", CLOSE_BUTTON, "-text", "Close", "-command", on_close});
    app_.call({"pack", CLOSE_BUTTON, "-side", "right", "-padx", "4"});
  }
  app_.call({"pack", buttons, "-fill", "x"});
}

std::vector<std::string> ReviewDialog::picked() const {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < review_.differ.size(); ++i) {
    // Any value other than "1", including a missing element, counts as unticked.
    const std::string value = app_.get(std::string(PICKS) + "(" + std::to_string(i) + ")");
    if (value == "1") names.push_back(review_.differ[i].name);
  }
  return names;
}

void ReviewDialog::update_write_button() {
  const std::size_t count = picked().size();
  app_.call({WRITE_BUTTON, "configure", "-text", "Write " + std::to_string(count) + " selected",
             "-state", count == 0 ? "disabled" : "normal"});
}

void ReviewDialog::write() {
  const std::vector<std::string> names = picked();
  // The button is disabled at zero picks, but write() is public, so an empty pick is ignored here
  // as well.
  if (names.empty()) return;
  finish(chosen_parameters(file_, names));
}

void ReviewDialog::cancel() { finish(std::nullopt); }

void ReviewDialog::finish(std::optional<ParameterSet> answer) {
  // Keeps the answer to a single call, e.g. when Escape follows Write before the window closes.
  if (answered_) return;
  answered_ = true;
  // The commands stay until the object goes: one of them is running now.
  if (app_.main_window_exists()) app_.call({"destroy", PATH});
  answer_(std::move(answer));
}

// ---------------------------------------------------------------------------
// ParameterReviewer

void ParameterReviewer::Pending::finish(std::optional<ParameterSet> value) {
  {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    answer = std::move(value);
  }
  // The notify runs after the lock is released, so the woken waiter does not block on the mutex at
  // once.
  answered.notify_all();
}

ParameterReviewer::ParameterReviewer(TkApp& app) : app_(app) {}

ParameterReviewer::~ParameterReviewer() { abandon(); }

std::optional<ParameterSet> ParameterReviewer::review(const ParameterReview& review,
                                                      const ParameterSet& file) {
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(mutex_);
    // After abandon(), returns none without posting anything to the GUI thread.
    if (abandoned_) return std::nullopt;
    pending_ = pending;
  }
  // current_board() is evaluated here on the asking thread, not inside show() on the GUI thread.
  app_.post([this, pending, review, file, board = current_board()] {
    show(pending, review, file, board);
  });
  std::optional<ParameterSet> answer;
  {
    // A stop request (the command line's signals) ends the wait as abandon()
    // does.
    StopScope scope([pending] { pending->finish(std::nullopt); });
    std::unique_lock lock(pending->mutex);
    // The predicate covers a finish that happens before the wait starts, as well as spurious
    // wakeups.
    pending->answered.wait(lock, [&] { return pending->done; });
    answer = std::move(pending->answer);
  }
  std::lock_guard lock(mutex_);
  // pending_ is cleared only if it still holds this request, so a newer request stored by another
  // thread stays in place.
  if (pending_ == pending) pending_.reset();
  return answer;
}

void ParameterReviewer::show(const std::shared_ptr<Pending>& pending, const ParameterReview& review,
                             const ParameterSet& file, const std::string& board) {
  {
    std::lock_guard lock(pending->mutex);
    if (pending->done) return;  // abandoned (or stopped) before it was shown
  }
  // Dropping the previous dialog first runs its take_down(), so the ".review" path and the PICKS
  // array are free for the new one.
  dialog_.reset();
  // Without a main window nothing can be shown, so the waiting thread is answered at once.
  if (!app_.main_window_exists()) {
    pending->finish(std::nullopt);
    return;
  }
  try {
    dialog_ = std::make_unique<ReviewDialog>(
        app_, review, file,
        [pending](std::optional<ParameterSet> answer) { pending->finish(std::move(answer)); },
        board);
  } catch (const std::exception& e) {
    // If the dialog cannot be built, the worker is answered none instead of being left waiting.
    std::cout << "The review could not be shown: " << e.what() << std::endl;
    pending->finish(std::nullopt);
  }
}

void ParameterReviewer::rearm() {
  std::lock_guard lock(mutex_);
  abandoned_ = false;
}

void ParameterReviewer::abandon() {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    pending = pending_;
  }
  // The finish call comes after mutex_ is released; the worker's review() locks mutex_ again as it
  // returns.
  if (pending) pending->finish(std::nullopt);
  // The dialog is taken down without answering, since the pending request has already been
  // finished with none.
  dialog_.reset();
}

}  // namespace zalt::gui
