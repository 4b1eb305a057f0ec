/*
 * Coordinates the parameter reviews of several boards so that each differing name is put to the
 * user once. Callers take numbered turns in queue_ under mutex_. The front caller that still has
 * unanswered names opens a dialog through ask_ for just those names, while the others wait on
 * changed_. Answers go into answered_ and ticked_; refusals and exceptions go into cancelled_. A
 * later board whose names are all answered gets its set from chosen_parameters at once, and one
 * that shares a cancelled name gets nullopt.
 */
#include "provisioning/shared_review.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zalt {

SharedReview::SharedReview(Ask ask) : ask_(std::move(ask)) {}

std::optional<ParameterSet> SharedReview::review(const ParameterReview& review,
                                                 const ParameterSet& file) {
  std::vector<std::string> names;  // the names this board differs in
  for (const ParameterDifference& difference : review.differ) names.push_back(difference.name);
  const auto any_in = [&names](const std::set<std::string>& set) {
    return std::any_of(names.begin(), names.end(),
                       [&set](const std::string& name) { return set.contains(name); });
  };
  const auto ticked_names = [&]() REQUIRES(mutex_) {
    std::vector<std::string> ticked;
    for (const std::string& name : names) {
      if (ticked_.contains(name)) ticked.push_back(name);
    }
    return ticked;
  };

  base::Lock lock(mutex_);
  // Turns are handed out in call order, and queue_ holds the turns still waiting, front first.
  const std::uint64_t turn = next_turn_++;
  queue_.push_back(turn);
  const auto leave = [&]() REQUIRES(mutex_) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), turn));
    changed_.notify_all();
  };
  std::vector<std::string> unanswered;
  for (;;) {
    // If another board's dialog was cancelled for any of this board's names, this board is
    // cancelled too, without asking.
    if (any_in(cancelled_)) {
      leave();
      return std::nullopt;
    }
    unanswered.clear();
    for (const std::string& name : names) {
      if (!answered_.contains(name)) unanswered.push_back(name);
    }
    // With no ask_, every differing name is taken; otherwise only the names a dialog ticked are
    // taken.
    if (unanswered.empty() || !ask_) {
      leave();
      return chosen_parameters(file, ask_ ? ticked_names() : names);
    }
    // Only the front waiter may ask, and only while no dialog is open.
    if (!asking_ && queue_.front() == turn) break;
    changed_.wait(lock);
  }

  // This board's dialog, for the names no dialog showed yet.
  asking_ = true;
  // Leaving the queue lets the next waiter become front, but asking_ still holds it back until
  // this dialog ends.
  leave();
  ParameterReview shown = review;
  const auto shown_before = [&](const ParameterDifference& difference)
                                REQUIRES(mutex_) { return answered_.contains(difference.name); };
  std::erase_if(shown.differ, shown_before);
  lock.unlock();
  std::optional<ParameterSet> answer;
  try {
    answer = ask_(shown, file);
  } catch (...) {
    lock.lock();
    cancelled_.insert(unanswered.begin(), unanswered.end());
    asking_ = false;
    changed_.notify_all();
    throw;
  }
  lock.lock();
  asking_ = false;
  changed_.notify_all();
  if (!answer) {
    cancelled_.insert(unanswered.begin(), unanswered.end());
    return std::nullopt;
  }
  answered_.insert(unanswered.begin(), unanswered.end());
  // A name counts as ticked only if this dialog asked for it and the answer contains it.
  for (const auto& [name, value] : *answer) {
    if (std::find(unanswered.begin(), unanswered.end(), name) != unanswered.end()) {
      ticked_.insert(name);
    }
  }
  return chosen_parameters(file, ticked_names());
}

std::size_t SharedReview::waiting() {
  base::Lock lock(mutex_);
  return queue_.size();
}

}  // namespace zalt
