// The one review of a run on every board: boards on threads of their own,
// each compared with its own values, against dialogs the test answers by
// hand.
#include "provisioning/shared_review.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "provisioning/events.h"

namespace zalt {
namespace {

using Names = std::vector<std::string>;

// The file every board is written from.
const ParameterSet FILE_PAIRS = {{"X", 1}, {"Y", 2}, {"Z", 3}, {"W", 4}, {"Q", 5}};

// A board that holds the file's values except in `differs`.
ParameterReview board_review(const Names& differs) {
  ParameterList list;
  int index = 0;
  for (const auto& [name, value] : FILE_PAIRS) {
    const bool other = std::find(differs.begin(), differs.end(), name) != differs.end();
    list[index++] = {name, other ? value + 10 : value};
  }
  return trov::compareParameters(FILE_PAIRS, list);
}

Names names_of(const ParameterSet& pairs) {
  Names names;
  for (const auto& [name, value] : pairs) names.push_back(name);
  return names;
}

// One run's shared review, with boards that each review on a thread of
// their own inside their BoardScope, and dialogs the test answers by hand:
// what each showed (the board's label on the asking thread, the names),
// and that no two were ever shown at once.
class ReviewRun {
 public:
  struct Shown {
    std::string board;
    Names names;
    bool operator==(const Shown&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Shown& shown) {
      out << shown.board << ":";
      for (const std::string& name : shown.names) out << " " << name;
      return out;
    }
  };

  // A dialog still shown (a test that failed) is cancelled.
  ~ReviewRun() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    for (auto& [label, board] : boards_) {
      if (board->thread.joinable()) board->thread.join();
    }
  }

  // Starts the board `label`, which differs from the file in `differs`.
  void arrive(const std::string& label, const Names& differs) {
    auto& board = boards_[label];
    board = std::make_unique<Board>();
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    board->thread = std::thread([this, label, differs, slot = board.get()] {
      {
        BoardScope scope(label);
        try {
          const auto answer = shared_.review(board_review(differs), FILE_PAIRS);
          if (answer) slot->written = names_of(*answer);
        } catch (const std::exception&) {
          slot->threw = true;
        }
      }
      std::lock_guard lock(mutex_);
      --running_;
      changed_.notify_all();
    });
  }
  // Starts a board and returns once it waits inside the review.
  void arrive_and_wait(const std::string& label, const Names& differs) {
    const std::size_t before = shared_.waiting();
    arrive(label, differs);
    while (shared_.waiting() == before) std::this_thread::yield();
  }
  // Waits for the board's review to return: the names it writes, or none
  // when cancelled.
  std::optional<Names> written(const std::string& label) {
    Board& board = *boards_.at(label);
    if (board.thread.joinable()) board.thread.join();
    return board.written;
  }
  bool threw(const std::string& label) {
    written(label);
    return boards_.at(label)->threw;
  }

  // Waits for the next dialog and tells what it shows; none when every
  // board's review returned without one.
  std::optional<Shown> next_dialog() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return shown_.size() > taken_ || running_ == 0; });
    if (shown_.size() == taken_) return std::nullopt;
    return shown_[taken_++];
  }
  // Answers the dialog shown with the ticked names, or cancels it (none);
  // `fail` makes the dialog throw instead.
  void answer(std::optional<Names> ticked, bool fail = false) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(ticked);
    fail_ = fail;
    answered_ = true;
    changed_.notify_all();
  }
  std::size_t dialogs() {
    std::lock_guard lock(mutex_);
    return shown_.size();
  }

 private:
  struct Board {
    std::thread thread;
    std::optional<Names> written;
    bool threw = false;
  };

  std::optional<ParameterSet> show(const ParameterReview& review, const ParameterSet& file) {
    std::unique_lock lock(mutex_);
    EXPECT_FALSE(open_) << "two dialogs at once";
    open_ = true;
    Names names;
    for (const ParameterDifference& difference : review.differ) names.push_back(difference.name);
    shown_.push_back({current_board(), names});
    changed_.notify_all();
    changed_.wait(lock, [this] { return answered_ || closing_; });
    answered_ = false;
    open_ = false;
    if (closing_) return std::nullopt;
    if (fail_) throw std::runtime_error("the dialog could not be shown");
    if (!answer_) return std::nullopt;
    return chosen_parameters(file, *answer_);
  }

  std::mutex mutex_;  // guards the members below it
  std::condition_variable changed_;
  int running_ = 0;
  std::vector<Shown> shown_;
  std::size_t taken_ = 0;
  bool open_ = false;
  bool answered_ = false;
  bool fail_ = false;
  bool closing_ = false;
  std::optional<Names> answer_;

  SharedReview shared_{[this](const ParameterReview& review, const ParameterSet& file) {
    return show(review, file);
  }};
  std::map<std::string, std::unique_ptr<Board>> boards_;
};

using Shown = ReviewRun::Shown;

// The first board shows its names; a board waiting on that dialog for a
// name it showed gets the answer, and shows only the names not yet shown;
// a board that agrees gets nothing to write without a dialog; each writes
// exactly the ticked names that differ on it.
TEST(SharedReview, EachBoardWritesTheTickedNamesItDiffersIn) {
  ReviewRun run;
  run.arrive("a", {"X", "Y"});
  EXPECT_EQ(run.next_dialog(), (Shown{"a", {"X", "Y"}}));
  run.arrive_and_wait("b", {"Y", "Z"});
  run.arrive_and_wait("c", {"X"});
  run.arrive("agrees", {});
  EXPECT_EQ(run.written("agrees"), Names{}) << "answered while a's dialog is still shown";

  run.answer(Names{"X"});  // Y unticked
  EXPECT_EQ(run.written("a"), Names{"X"});
  EXPECT_EQ(run.written("c"), Names{"X"});
  EXPECT_EQ(run.next_dialog(), (Shown{"b", {"Z"}}));
  run.answer(Names{"Z"});
  EXPECT_EQ(run.written("b"), Names{"Z"});

  // Later boards: every name answered, no dialog; an unticked name alone
  // is nothing to write.
  run.arrive("d", {"Y", "Z", "X"});
  EXPECT_EQ(run.written("d"), (Names{"X", "Z"})) << "in the file's order";
  run.arrive("e", {"Y"});
  EXPECT_EQ(run.written("e"), Names{});
  EXPECT_EQ(run.dialogs(), 2u);
}

// Dialogs come one at a time in the order the boards asked, even for
// names no dialog shows.
TEST(SharedReview, DialogsQueueInTheOrderTheBoardsAsked) {
  ReviewRun run;
  run.arrive("a", {"X"});
  EXPECT_EQ(run.next_dialog(), (Shown{"a", {"X"}}));
  run.arrive_and_wait("b", {"Z"});
  run.arrive_and_wait("c", {"W"});
  run.arrive_and_wait("d", {"Z", "Q"});
  run.answer(Names{"X"});
  EXPECT_EQ(run.next_dialog(), (Shown{"b", {"Z"}}));
  run.answer(Names{"Z"});
  EXPECT_EQ(run.next_dialog(), (Shown{"c", {"W"}}));
  run.answer(Names{});
  EXPECT_EQ(run.next_dialog(), (Shown{"d", {"Q"}}));
  run.answer(Names{"Q"});
  EXPECT_EQ(run.written("a"), Names{"X"});
  EXPECT_EQ(run.written("b"), Names{"Z"});
  EXPECT_EQ(run.written("c"), Names{});
  EXPECT_EQ(run.written("d"), (Names{"Z", "Q"}));
}

// A cancel answers its names for the run: its board, the boards waiting on
// it and later boards that differ in one of them get none; a board that
// differs in none of them gets its own dialog. A dialog that throws
// cancels the same way, its own board getting the error.
TEST(SharedReview, ACancelHoldsForEveryBoardThatNeedsItsNames) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the dialog threw" : "cancelled");
    ReviewRun run;
    run.arrive("a", {"X", "Y"});
    EXPECT_EQ(run.next_dialog(), (Shown{"a", {"X", "Y"}}));
    run.arrive_and_wait("b", {"Y", "Z"});
    run.arrive_and_wait("c", {"W"});
    run.answer(std::nullopt, fail);
    EXPECT_EQ(run.written("a"), std::nullopt);
    EXPECT_EQ(run.threw("a"), fail);
    EXPECT_EQ(run.written("b"), std::nullopt) << "waited on the cancelled dialog";
    EXPECT_EQ(run.next_dialog(), (Shown{"c", {"W"}}));
    run.answer(Names{"W"});
    EXPECT_EQ(run.written("c"), Names{"W"});
    run.arrive("later", {"Q", "X"});
    EXPECT_EQ(run.written("later"), std::nullopt) << "a later board that needs a cancelled name";
    run.arrive("other", {"Q"});
    EXPECT_EQ(run.next_dialog(), (Shown{"other", {"Q"}}));
    run.answer(Names{"Q"});
    EXPECT_EQ(run.written("other"), Names{"Q"});
    EXPECT_EQ(run.dialogs(), 3u);
    for (const char* board : {"b", "c", "later", "other"}) EXPECT_FALSE(run.threw(board)) << board;
  }
}

// Many boards at once, each differing in its own names: every name is
// shown once, never two dialogs at once, and every board writes exactly
// the ticked names it differs in.
TEST(SharedReview, ManyBoardsAtOnceEachWriteTheirTickedNames) {
  const Names all = {"X", "Y", "Z", "W", "Q"};
  const std::set<std::string> ticked = {"X", "Z", "Q"};
  std::mutex mutex;
  int open = 0;
  std::map<std::string, int> shown;
  SharedReview shared([&](const ParameterReview& review, const ParameterSet& file) {
    Names tick;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(++open, 1);
      for (const ParameterDifference& difference : review.differ) {
        ++shown[difference.name];
        if (ticked.contains(difference.name)) tick.push_back(difference.name);
      }
      --open;
    }
    return std::optional(chosen_parameters(file, tick));
  });
  constexpr int BOARDS = 16;
  std::vector<Names> differs(BOARDS), written(BOARDS);
  std::vector<std::thread> threads;
  for (int i = 0; i < BOARDS; ++i) {
    for (std::size_t n = 0; n < all.size(); ++n) {
      if ((i + 1) & (1 << n)) differs[i].push_back(all[n]);
    }
    threads.emplace_back([&, i] {
      written[i] = names_of(shared.review(board_review(differs[i]), FILE_PAIRS).value());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < BOARDS; ++i) {
    Names expected;
    for (const std::string& name : differs[i]) {
      if (ticked.contains(name)) expected.push_back(name);
    }
    EXPECT_EQ(written[i], expected) << "board " << i;
  }
  for (const auto& [name, times] : shown) EXPECT_EQ(times, 1) << name;
}

}  // namespace
}  // namespace zalt
