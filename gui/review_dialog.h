// The review before the window writes a parameter file: a dialog that shows
// how the file compares with the board's list, and the reviewer through
// which the sequencer's worker asks for it and waits for the answer.
//
// The dialog (".review", titled "Review the parameter write") shows the
// summary ("N in file, C differ, U unchanged, M not on the board, B only on
// the board"), a line naming the board whose values its "Board" column
// shows (the label of the board the review runs for, current_board() on
// the asking thread) and how many more of its names differ but were
// answered for an earlier board (see provisioning/shared_review.h), then a
// scrollable table: one row per parameter that differs, with a check box
// (ticked; a click on the name toggles it too), the name, the board's
// value and the file's value; then the
// names the board does not list, greyed, without a check box. "Write N
// selected" answers the file's pairs of the ticked rows; "Cancel" (or the
// window manager's close, or Escape) answers none. When nothing differs the dialog
// says so and has only "Close", which answers an empty set.
//
// Thread rules:
//  - A ReviewDialog belongs to the GUI thread, like the TkApp it draws in.
//    It calls its answer at most once, on that thread.
//  - ParameterReviewer::review() is called on the worker (or on a board's
//    thread of a run on every board, whose label the dialog shows): it
//    posts the request to the GUI thread (TkApp::post) and waits, without holding a
//    lock, until the dialog answers, abandon() is called or a stop is
//    requested (stop_signals.h); the last two answer none. Every other
//    member runs on the GUI thread. The reviewer outlives the worker (the
//    window joins its worker before it goes), and abandon() is called
//    before the worker is joined.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/tk_app.h"
#include "provisioning/parameter_review.h"

namespace zalt::gui {

class ReviewDialog {
 public:
  using Answer = std::function<void(std::optional<ParameterSet>)>;

  // Widget paths and names, for the window's tests.
  static constexpr const char* PATH = ".review";
  static constexpr const char* TITLE = "Review the parameter write";
  static constexpr const char* SUMMARY = ".review.summary";
  static constexpr const char* NOTE = ".review.note";
  static constexpr const char* BOARD_LINE = ".review.board";
  static constexpr const char* CANVAS = ".review.table.canvas";
  // The table's scroll bar, shown when the rows are taller than the table.
  static constexpr const char* SCROLLBAR = ".review.table.scroll";
  // Row i (from 0) of the differing parameters: ROWS.pick<i> (the check
  // box), ROWS.name<i>, ROWS.board<i>, ROWS.file<i>; name j not on the
  // board: ROWS.gone<j>, ROWS.goneboard<j> and ROWS.gonefile<j>, greyed.
  static constexpr const char* ROWS = ".review.table.canvas.rows";
  static constexpr const char* WRITE_BUTTON = ".review.buttons.write";
  static constexpr const char* CANCEL_BUTTON = ".review.buttons.cancel";
  static constexpr const char* CLOSE_BUTTON = ".review.buttons.close";
  // The Tcl array of the check boxes: row number -> 1 ticked, 0 not.
  static constexpr const char* PICKS = "zalt_review_pick";
  static constexpr const char* NOTHING_TO_CHANGE =
      "Nothing to change: the board already holds the file's values";

  // Shows the dialog for `review` of `file` on the board labelled `board`
  // (empty: the one board of the run).
  ReviewDialog(TkApp& app, ParameterReview review, ParameterSet file, Answer answer,
               std::string board = {});

  // The text of BOARD_LINE.
  static std::string board_text(const std::string& board, const ParameterReview& review);
  // Takes the dialog down (when still shown) without answering.
  ~ReviewDialog();
  ReviewDialog(const ReviewDialog&) = delete;
  ReviewDialog& operator=(const ReviewDialog&) = delete;

  // "Write N selected": the file's pairs of the ticked rows.
  void write();
  // "Cancel": none.
  void cancel();

  // The names of the ticked rows, in the table's order.
  std::vector<std::string> picked() const;

 private:
  void build();
  void update_write_button();
  void finish(std::optional<ParameterSet> answer);
  // Destroys the dialog's widgets and variables and removes its commands.
  void take_down() noexcept;
  std::string new_command(std::function<void()> action);

  TkApp& app_;
  const ParameterReview review_;
  const ParameterSet file_;
  const std::string board_;
  Answer answer_;
  bool answered_ = false;
  std::vector<std::string> commands_;
};

class ParameterReviewer {
 public:
  explicit ParameterReviewer(TkApp& app);
  ~ParameterReviewer();
  ParameterReviewer(const ParameterReviewer&) = delete;
  ParameterReviewer& operator=(const ParameterReviewer&) = delete;

  // Worker: shows the dialog on the GUI thread and returns its answer (see
  // ParameterWriteReview); none at once after abandon().
  std::optional<ParameterSet> review(const ParameterReview& review, const ParameterSet& file);

  // GUI thread: before a run, lets review() ask again.
  void rearm();
  // GUI thread: ends a waiting review() with none, takes an open dialog
  // down, and answers none to every later review() until rearm().
  void abandon();

  // GUI thread: the dialog now shown, or null.
  ReviewDialog* dialog() const { return dialog_.get(); }

 private:
  struct Pending {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::optional<ParameterSet> answer;
    void finish(std::optional<ParameterSet> value);
  };
  void show(const std::shared_ptr<Pending>& pending, const ParameterReview& review,
            const ParameterSet& file, const std::string& board);

  TkApp& app_;
  std::mutex mutex_;  // guards abandoned_ and pending_
  bool abandoned_ = false;
  std::shared_ptr<Pending> pending_;
  std::unique_ptr<ReviewDialog> dialog_;  // GUI thread only
};

}  // namespace zalt::gui
