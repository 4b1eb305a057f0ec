/*
 * Routes everything written to std::cout through Buffer into take(), which builds each thread's
 * line in its thread_local ThreadLine and hands finished lines to end_line() and then emit().
 * emit() is the one place a line is printed: under the lock it erases the live block, writes the
 * line with its board label and flushes, leaving the block to the next redraw. Step and progress
 * events update the Board map under the same lock, and tick() or redraw() erase and draw the block
 * from it. summary_lines() builds the closing table without touching the console's state, and
 * print_summary() prints it in place of the block.
 */
#include "provisioning/board_console.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <variant>

#include "base/strings.h"

namespace zalt {

namespace {

// The calling thread's unfinished line, and what the console knows of it.
struct ThreadLine {
  std::string text;
  // The line is redrawn in place (it began after a carriage return)...
  bool redrawn = false;
  // ...and was flushed since: it stands on the screen as it is, and text
  // that follows without a carriage return or a line end begins a line of
  // its own ("Completed: 15.3%", then "Serial port error").
  bool standing = false;
  // What the thread flushed as the unfinished start of a line ending in
  // ": " (a countdown's "Timeout, waiting ...: "), while the lines after it
  // are its values: a board's line that holds nothing but a number is
  // printed after it ("Timeout, waiting ...: 2").
  std::string lead;
};
// Each thread has its own copy, so take() and Buffer::sync() work on it without the lock.
thread_local ThreadLine pending;

// Empty text is not a number, so an empty line never gets a countdown's lead put in front of it.
bool is_number(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr auto TICK = std::chrono::milliseconds(100);
// block_line's blank column of BAR_WIDTH + 7 spaces assumes this width plus two brackets, a space
// and a four-character percentage.
constexpr std::size_t BAR_WIDTH = 20;

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Only lengthens: text at or over the width comes back unchanged, so a long step name pushes the
// rest of its block line to the right.
std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// A step's outcome, with the attempts it took when it took more than one
// ("succeeded, 2 attempts").
std::string outcome_cell(const StepRecord& step) {
  // Only a long long "attempts" above one adds to the cell; a single attempt, no such key, or a
  // value of another type leaves the bare outcome.
  for (const auto& [key, value] : step.detail) {
    const long long* attempts = std::get_if<long long>(&value);
    if (key == "attempts" && attempts && *attempts > 1) {
      return step.outcome + ", " + std::to_string(*attempts) + " attempts";
    }
  }
  return step.outcome;
}

}  // namespace

BoardConsole::BoardConsole(std::streambuf* out, bool live, Ticker ticker)
    : out_(out), live_(live), buffer_(*this), previous_(std::cout.rdbuf(&buffer_)) {
  // Without live_ there are no subscriptions and no ticker: lines are still kept whole and
  // prefixed, but no block is ever drawn.
  if (!live_) return;
  step_subscription_ = on_step.add_subscriber([this](const EventArgs& a) { step_changed(a); });
  progress_subscription_ =
      on_progress.add_subscriber([this](const EventArgs& a) { progress_changed(a); });
  if (ticker == Ticker::OWN_THREAD) ticker_ = std::thread([this] { tick(); });
}

BoardConsole::~BoardConsole() {
  // stopping_ is set under the lock so the ticker's wait predicate sees it, and the join comes
  // before the final erase so no tick can draw after it.
  if (ticker_.joinable()) {
    {
      base::Lock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ticker_.join();
  }
  if (live_) {
    on_step.remove_subscriber(step_subscription_);
    on_progress.remove_subscriber(progress_subscription_);
  }
  {
    base::Lock lock(mutex_);
    erase_block();
    // Only the destroying thread's own unfinished line is visible here; it is written without a
    // board label, and the exchange leaves that thread's line empty for any later console.
    if (!pending.text.empty()) write(std::exchange(pending, {}).text + "\n");
    out_->pubsync();
  }
  // Restored last, so every write up to here went through the console.
  std::cout.rdbuf(previous_);
}

void BoardConsole::add_board(const std::string& label) {
  base::Lock lock(mutex_);
  // A label added twice keeps its first place in order_, but its line starts over at "starting"
  // with a new start time.
  if (!boards_.contains(label)) order_.push_back(label);
  boards_[label] = Board{"starting", 0, 0, std::chrono::steady_clock::now()};
}

void BoardConsole::finish_board(const std::string& label, const std::string& outcome) {
  base::Lock lock(mutex_);
  auto it = boards_.find(label);
  // Unknown labels and a second finish are ignored, so the first outcome and end time stay.
  if (it == boards_.end() || it->second.finished) return;
  it->second.finished = true;
  it->second.end = std::chrono::steady_clock::now();
  it->second.step = outcome;
  it->second.done = it->second.total = 0;
}

BoardConsole::Buffer::int_type BoardConsole::Buffer::overflow(int_type c) {
  // EOF is not a character, so nothing is taken. Buffer never sets a put area, so single
  // characters all arrive here and blocks through xsputn.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  console_.take(&ch, 1);
  return c;
}

std::streamsize BoardConsole::Buffer::xsputn(const char* s, std::streamsize n) {
  console_.take(s, n);
  return n;
}

// A redrawn line (begun after a carriage return) becomes standing only if it holds text. A plain
// line ending in ": " becomes the lead for numbers that follow. Any other flush changes nothing,
// so "Erasing... " then "done\n" stays one line.
int BoardConsole::Buffer::sync() {
  if (pending.redrawn) {
    pending.standing = !pending.text.empty();
  } else if (pending.text.ends_with(": ")) {
    pending.lead = pending.text;
  }
  return 0;
}

// Each carriage return drops what the line held, so of "\rCompleted: 10%\rCompleted: 99.9%\n" only
// the last state is printed.
void BoardConsole::take(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == '\n') {
      end_line();
    } else if (c == '\r') {
      pending.text.clear();
      pending.redrawn = true;
      pending.standing = false;
    } else {
      // A standing line is printed before the next character is taken, so "Completed: 15.3%"
      // followed by "Serial port error" becomes two lines.
      if (pending.standing) end_line();
      pending.text.push_back(c);
    }
  }
}

void BoardConsole::end_line() {
  std::string line = std::exchange(pending.text, {});
  pending.redrawn = pending.standing = false;
  const std::string& board = current_board();
  std::string& lead = pending.lead;
  // With lead "Timeout ...: ", the line "Timeout ...: 3" is the lead plus a number, so it keeps
  // the lead and prints as is; the next line "2" gets the lead in front. Any other line, an empty
  // one included, clears the lead, so a later bare "7" stays bare. Lines of no board never get the
  // lead.
  if (!lead.empty() && !board.empty() && is_number(line)) {
    line.insert(0, lead);
  } else if (!line.starts_with(lead) || !is_number(std::string_view(line).substr(lead.size()))) {
    lead.clear();
  }
  emit(board, line);
}

void BoardConsole::emit(const std::string& board, const std::string& line) {
  // Empty lines of a board are dropped; the program's own empty lines are printed.
  if (!board.empty() && line.empty()) return;
  base::Lock lock(mutex_);
  // The line takes the block's place on the screen, and the next redraw puts the block back below
  // it.
  erase_block();
  write(board.empty() ? line + "\n" : "[" + board + "] " + line + "\n");
  out_->pubsync();
}

void BoardConsole::step_changed(const EventArgs& args) {
  const std::string board = board_of(args);
  const auto step = args.text(0);
  // Events without a board or a step text are ignored, as are events of boards never added or
  // already finished.
  if (board.empty() || !step) return;
  base::Lock lock(mutex_);
  auto it = boards_.find(board);
  if (it == boards_.end() || it->second.finished) return;
  it->second.step = *step;
  it->second.done = it->second.total = 0;
}

void BoardConsole::progress_changed(const EventArgs& args) {
  const std::string board = board_of(args);
  const auto done = args.integer("done");
  const auto total = args.integer("total");
  if (board.empty() || !done || !total) return;
  base::Lock lock(mutex_);
  auto it = boards_.find(board);
  if (it == boards_.end() || it->second.finished) return;
  // Negative counts are clamped to zero; a zero total shows no bar.
  it->second.done = static_cast<std::uint64_t>(std::max(0LL, *done));
  it->second.total = static_cast<std::uint64_t>(std::max(0LL, *total));
}

void BoardConsole::tick() {
  base::Lock lock(mutex_);
  // Every tick: elapsed times move on, and lines printed since the last
  // one have taken the block away.
  while (!wake_.wait_for(lock, TICK, [this]() REQUIRES(mutex_) { return stopping_; })) {
    erase_block();
    draw_block();
  }
}

void BoardConsole::redraw() {
  base::Lock lock(mutex_);
  erase_block();
  draw_block();
}

void BoardConsole::erase_block() {
  if (drawn_lines_ == 0) return;
  // Up to the block's first line, then clear to the end of the screen.
  write("\x1b[" + std::to_string(drawn_lines_) + "A\r\x1b[J");
  drawn_lines_ = 0;
}

void BoardConsole::draw_block() {
  // After print_summary() order_ is empty, so the block is not drawn again.
  if (!live_ || order_.empty()) return;
  std::size_t width = 0;
  for (const std::string& label : order_) width = std::max(width, label.size());
  const auto now = std::chrono::steady_clock::now();
  std::string text;
  for (const std::string& label : order_) {
    const Board& board = boards_.at(label);
    const double seconds = seconds_between(board.start, board.finished ? board.end : now);
    text += block_line(label, board.step, board.done, board.total, seconds, width) + "\n";
  }
  write(text);
  // Kept so that the next erase moves up over exactly this many lines.
  drawn_lines_ = order_.size();
  out_->pubsync();
}

void BoardConsole::write(const std::string& text) {
  out_->sputn(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string BoardConsole::block_line(const std::string& label, const std::string& step,
                                     std::uint64_t done, std::uint64_t total, double seconds,
                                     std::size_t label_width) {
  std::string line = pad(label, label_width) + "  " + pad(step, 18) + " ";
  if (total > 0) {
    const std::uint64_t shown = std::min(done, total);
    // With done 1 and total 3, filled = 20 / 3 = 6 cells and the percentage is 100 / 3 = 33; done
    // 5 of 3 is clamped to 3, giving a full bar and 100%.
    const auto filled = static_cast<std::size_t>(shown * BAR_WIDTH / total);
    line += "[" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "] " +
            base::format("%3d%%", static_cast<int>(shown * 100 / total));
  } else {
    line += std::string(BAR_WIDTH + 7, ' ');
  }
  // One decimal in a seven-wide field: 12.49 becomes "   12.5 s".
  return line + base::format(" %7.1f s", seconds);
}

std::vector<std::string> BoardConsole::summary_lines(const std::vector<BoardRecord>& records) {
  // The columns: port, identity, one per step name (in the order first
  // met), time.
  std::vector<std::string> steps;
  // Step columns keep the order in which steps are first met across all records; a board without a
  // step gets "-" in that column.
  for (const BoardRecord& record : records) {
    for (const StepRecord& step : record.steps) {
      if (std::find(steps.begin(), steps.end(), step.name) == steps.end()) {
        steps.push_back(step.name);
      }
    }
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> heading = {"Port", "Identity"};
  heading.insert(heading.end(), steps.begin(), steps.end());
  heading.push_back("Time");
  heading.push_back("Result");
  rows.push_back(heading);
  for (const BoardRecord& record : records) {
    std::string identity = record.esp32_mac;
    if (!record.usb_serial.empty()) {
      // MAC and "USB <serial>" are joined with ", "; either one alone stands alone, and neither
      // gives "-".
      identity += (identity.empty() ? "" : ", ") + std::string("USB ") + record.usb_serial;
    }
    std::vector<std::string> row = {record.port, identity.empty() ? "-" : identity};
    for (const std::string& name : steps) {
      const auto it = std::find_if(record.steps.begin(), record.steps.end(),
                                   [&](const StepRecord& s) { return s.name == name; });
      row.push_back(it == record.steps.end() ? "-" : outcome_cell(*it));
    }
    row.push_back(
        base::format("%.1f s", std::chrono::duration<double>(record.end - record.start).count()));
    // "OK", or the board's outcome in capitals: "FAILED", "STOPPED", ...
    std::string result = record.succeeded() ? "OK" : record.outcome();
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    row.push_back(result);
    rows.push_back(std::move(row));
  }
  // Each column is as wide as its longest cell, heading included; every cell but the last is
  // padded two past that.
  std::vector<std::size_t> widths(heading.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += i + 1 < row.size() ? pad(row[i], widths[i] + 2) : row[i];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void BoardConsole::print_summary(const std::vector<BoardRecord>& records) {
  base::Lock lock(mutex_);
  erase_block();
  // The leading blank line sets the table apart from the output above it.
  std::string text = "\n";
  for (const std::string& line : summary_lines(records)) text += line + "\n";
  write(text);
  // The block is not drawn again under the table.
  order_.clear();
  out_->pubsync();
}

}  // namespace zalt
