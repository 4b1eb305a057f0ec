// The console of a run on several boards at once.
//
// While a BoardConsole lives it is the buffer behind std::cout: every line a
// thread writes there is printed whole, and a line written by a thread that
// works for a board (BoardScope) gets the board's label in front:
// "[ttyACM1] Writing FW -- SUCCESS!". Lines of different threads never mix;
// a carriage return starts the thread's line over (a progress line redrawn
// in place prints only its last state), and empty lines of boards are
// left out. A redrawn line that was flushed stands: text that follows it
// without a line end is a line of its own ("[b1] Completed: 15.3%", then
// "[b1] Serial port error"). A countdown, which flushes "<prefix>: " and then
// prints one number a line, shows its prefix on every board's line:
// "[b3] Timeout, waiting ...: 2".
//
// On a terminal (`live`), a block at the bottom shows one line per board:
// label, current step, a progress bar with percentage, elapsed time. It
// follows on_step and on_progress of each board and is redrawn at most ten
// times a second; lines printed meanwhile appear above it. At the end,
// print_summary() erases the block and prints a table: port, identity
// (ESP32 MAC, USB serial number), each step's outcome (with the attempts
// when a step took more than one: "succeeded, 2 attempts"), time, and the
// result: "OK", or the board's outcome in capitals ("FAILED", "STOPPED").
//
// Thread rules: any thread may write to std::cout while the console lives;
// each thread's unfinished line is its own. The console's own ticker thread
// draws the block (or whoever calls redraw(), when made to be redrawn by
// hand). It is made and destroyed on one thread (which must
// have joined the threads that write, so that their last lines are out)
// and holds one lock, taken by writers and the ticker for each line.
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "provisioning/board_record.h"
#include "provisioning/events.h"

namespace zalt {

class BoardConsole {
 public:
  // How the live block is redrawn: every tenth of a second by the
  // console's own ticker thread, or only when redraw() is called.
  enum class Ticker { OWN_THREAD, BY_HAND };

  // `out`: where the console's text goes (the standard output's own
  // buffer); `live`: draw the live block.
  BoardConsole(std::streambuf* out, bool live, Ticker ticker = Ticker::OWN_THREAD);
  // Erases the block and gives std::cout its buffer back.
  ~BoardConsole();
  BoardConsole(const BoardConsole&) = delete;
  BoardConsole& operator=(const BoardConsole&) = delete;

  // Adds a board's line to the block (in the order added); its elapsed
  // time starts now.
  void add_board(const std::string& label);
  // The board's run has ended: its line keeps its time and says `outcome`.
  void finish_board(const std::string& label, const std::string& outcome);
  // Erases the live block and draws it again with the times of now: what
  // the ticker does each tenth of a second.
  void redraw();
  // The table of the boards' records (also when not live).
  void print_summary(const std::vector<BoardRecord>& records);

  // One line of the live block (without the line end), for a board at
  // `step` with `done` of `total` bytes, `seconds` since it started.
  static std::string block_line(const std::string& label, const std::string& step,
                                std::uint64_t done, std::uint64_t total, double seconds,
                                std::size_t label_width);
  // The summary table's lines.
  static std::vector<std::string> summary_lines(const std::vector<BoardRecord>& records);

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(BoardConsole& console) : console_(console) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    // A flush: the thread's unfinished line is on the screen as it is.
    int sync() override;

   private:
    BoardConsole& console_;
  };
  struct Board {
    std::string step;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end{};
    bool finished = false;
  };

  void take(const char* s, std::streamsize n);
  // The calling thread's line has ended: prints it.
  void end_line();
  void emit(const std::string& board, const std::string& line);
  void step_changed(const EventArgs& args);
  void progress_changed(const EventArgs& args);
  void tick();
  void erase_block() REQUIRES(mutex_);
  void draw_block() REQUIRES(mutex_);
  void write(const std::string& text) REQUIRES(mutex_);

  std::streambuf* out_;
  const bool live_;
  Buffer buffer_;
  std::streambuf* previous_;
  base::Mutex mutex_;
  base::CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::map<std::string, Board> boards_ GUARDED_BY(mutex_);
  std::vector<std::string> order_ GUARDED_BY(mutex_);
  std::size_t drawn_lines_ GUARDED_BY(mutex_) = 0;  // lines of the block now on the screen
  SubscriberHandle step_subscription_;
  SubscriberHandle progress_subscription_;
  std::thread ticker_;
};

}  // namespace zalt
