// One review of a parameter write for every board of a run on every port,
// each board still compared with its own values.
//
// The boards of a run reach their parameter write at their own times, each
// with its own comparison of the file with its list. A technician answers
// each differing name once per run: the first board that differs in a name
// shows it in a dialog (the review `ask`, e.g. the window's dialog, which
// names the board through current_board() on the board's thread), and the
// names ticked there are written on every board where its own value
// differs from the file. A board that differs in a name no dialog showed
// yet gets a dialog of its own, for those names alone; a board whose every
// differing name was answered before gets no dialog. So a board writes
// exactly the ticked names that differ on it, and a board that differs
// only in unticked names gets an empty set (nothing written).
//
// Dialogs queue: one at a time, in the order the boards asked; a board
// waits while the dialog shown holds a name it differs in, or while boards
// that asked before it wait for a dialog of their own.
//
// Cancel (the ask answers none) answers the names that dialog showed for
// the whole run: the board it was shown for, every board waiting on it and
// every later board that differs in one of those names get none
// (cancelled, nothing written); boards that differ in none of them go on.
// An ask that throws counts as a cancel for the others; its own board gets
// the error.
//
// Thread rules: review() is called on the boards' threads, any number at
// once; one lock guards the state, and no lock is held while `ask` runs
// (it may wait for a person), so at most one `ask` runs at a time. The
// object outlives every review() call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/mutex.h"
#include "provisioning/parameter_review.h"

namespace zalt {

class SharedReview {
 public:
  // A review of one board's write (the sequencer's ParameterWriteReview):
  // the pairs of the file to write, or none to cancel. Called on a board's
  // thread; it may wait for a person.
  using Ask =
      std::function<std::optional<ParameterSet>(const ParameterReview&, const ParameterSet&)>;

  // `ask` is shown the board's comparison with its `differ` limited to the
  // names no dialog showed yet (its other parts as they are for the board,
  // so inFile - differ - unchanged - missing names were answered before);
  // it answers the file's pairs of the ticked names, or none to cancel.
  // Without `ask` every board writes every name that differs on it.
  explicit SharedReview(Ask ask);
  SharedReview(const SharedReview&) = delete;
  SharedReview& operator=(const SharedReview&) = delete;

  // Board thread: the pairs of `file` this board writes (the ticked names
  // it differs in, in the file's order; empty: nothing to write), or none
  // when a dialog showing one of its names was cancelled. Usable as the
  // board's ParameterWriteReview.
  std::optional<ParameterSet> review(const ParameterReview& review, const ParameterSet& file);

  // Any thread: how many boards are inside review() waiting for a dialog
  // (their own or the one shown), the board whose dialog is shown not
  // counted.
  std::size_t waiting();

 private:
  Ask ask_;
  base::Mutex mutex_;
  base::CondVar changed_;
  std::set<std::string> answered_ GUARDED_BY(mutex_);   // names a dialog showed and answered
  std::set<std::string> ticked_ GUARDED_BY(mutex_);     // of those, the ticked ones
  std::set<std::string> cancelled_ GUARDED_BY(mutex_);  // names a cancelled dialog showed
  bool asking_ GUARDED_BY(mutex_) = false;              // a dialog is shown
  std::uint64_t next_turn_ GUARDED_BY(mutex_) = 0;
  // The boards waiting, in the order they asked.
  std::deque<std::uint64_t> queue_ GUARDED_BY(mutex_);
};

}  // namespace zalt
