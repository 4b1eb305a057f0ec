/*
 * Runs one action's argument vector on a worker thread while the GUI thread keeps Tk's events
 * going. _execute_sequence appends the configured ports, resets the status and progress, parses
 * the vector, builds a CommandSerial, hooks the parameter reviewer in, disables the buttons and
 * hands the sequencer to run_on_worker. The subscribers that subscribe() registers carry reports
 * from either thread to the GUI thread through on_gui_thread. running_, closed_ and
 * posted_percent_ are shared between these steps, and posted_percent_ is also touched from the
 * worker.
 */
#include "gui/worker.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "gui/gui_wrapper.h"
#include "provisioning/command_serial.h"

namespace zalt::gui {

// The worker captures `job`, `app` and `finished` by reference. The join before returning keeps
// them alive for the worker's whole run.
void run_on_worker(TkApp& app, const std::function<void()>& job,
                   const std::function<bool()>& closed, std::chrono::milliseconds loop_wait,
                   const std::function<void()>& release) {
  std::atomic<bool> finished{false};
  std::thread worker([&app, &job, &finished] {
    try {
      job();
    } catch (const std::exception& e) {
      std::cout << e.what() << std::endl;
    }
    finished = true;
    // Without this post, wait_and_process could sleep up to loop_wait before the loop sees
    // `finished`.
    app.post([] {});  // wakes the GUI thread at once
  });
  app.process_pending();
  while (!finished && !closed()) app.wait_and_process(loop_wait);
  // Release comes before the join: a job blocked waiting for the GUI thread would otherwise never
  // end, and the join would never return.
  release();
  worker.join();
}

// ---------------------------------------------------------------------------
// The window's side: the event subscribers, the buttons, one vector's run

void GuiWrapper::subscribe() {
  auto add = [this](EventQueue& channel, Subscriber subscriber) {
    // Each subscription is kept in subscriptions_ together with the channel it was added to.
    subscriptions_.emplace_back(&channel, channel.add_subscriber(std::move(subscriber)));
  };
  add(on_status_changed, [this](const EventArgs& args) {
    // The text is copied into the posted change, so it does not depend on `args` once the post
    // outlives this call.
    std::string text = args.text().value_or("");
    on_gui_thread([this, text] { set_status(text); });
  });
  add(on_critical, [this](const EventArgs&) { on_gui_thread([this] { set_status_critical(); }); });
  add(on_warning, [this](const EventArgs&) { on_gui_thread([this] { set_status_warning(); }); });
  add(on_success, [this](const EventArgs&) { on_gui_thread([this] { set_status_success(); }); });
  add(on_progress, [this](const EventArgs& args) {
    const long long done = args.integer("done").value_or(0);
    const long long total = args.integer("total").value_or(0);
    if (total <= 0) return;
    // For example, done 300 of total 400 gives 75. The clamp keeps a done above total, or a
    // negative done, within 0 to 100.
    const int percent = static_cast<int>(std::clamp(done * 100 / total, 0LL, 100LL));
    // Only whole-percent steps travel to the window.
    if (posted_percent_.exchange(percent) == percent) return;
    on_gui_thread([this, percent] { set_progress(percent); });
  });
}

void GuiWrapper::on_gui_thread(std::function<void()> change) {
  // On the GUI thread the change applies at once; from any other thread it is queued and applied
  // in posting order.
  if (std::this_thread::get_id() == gui_thread_) {
    change();
  } else {
    app_.post(std::move(change));
  }
}

void GuiWrapper::set_buttons_state(const char* state) {
  // After the close the buttons no longer exist, so configuring them would fail.
  if (closed_) return;
  for (const std::string& button : action_buttons_) {
    app_.call({button, "configure", "-state", state});
  }
}

bool GuiWrapper::_execute_sequence(std::vector<std::string> argv,
                                   std::function<void(CommandSerial&)> run) {
  if (closed_) return false;
  // A second request while a run is going returns true without recording the vector.
  if (running_) return true;  // one vector at a time
  for (const std::string& port : config_.ports) {
    argv.push_back("--port");
    argv.push_back(port);
  }
  // The vector is recorded before parsing, so a rejected vector still appears in
  // executed_vectors().
  executed_.push_back(argv);

  reset_all();
  reset_status_background();
  posted_percent_ = -1;
  set_progress(0);

  // A vector the parser rejects runs nothing: its message becomes the
  // status text, and the window stays.
  const ParseOutcome parsed = try_parse_arguments(argv);
  if (!parsed.options) {
    std::cerr << parsed.err << std::flush;
    std::string message = parsed.err;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    // Trailing newlines are trimmed, then only the last line is kept: "A\nB\n" becomes "B".
    if (auto line = message.rfind('\n'); line != std::string::npos) message.erase(0, line + 1);
    set_status(message);
    set_status_critical();
    return true;
  }
  std::unique_ptr<CommandSerial> sequencer;
  try {
    sequencer = std::make_unique<CommandSerial>(*parsed.options);
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    set_status(e.what());
    set_status_critical();
    return true;
  }

  // The window reviews a parameter file's write before it is made.
  reviewer_.rearm();
  sequencer->review_write = [this](const ParameterReview& review, const ParameterSet& file) {
    return reviewer_.review(review, file);
  };

  running_ = true;
  set_buttons_state("disabled");
  // A review still waiting (the window was closed) ends with nothing written.
  if (!run) run = config_.run_sequence;
  run_on_worker(
      app_, [&sequencer, &run] { run(*sequencer); }, [this] { return closed_; }, config_.loop_wait,
      [this] { reviewer_.abandon(); });
  running_ = false;
  // If the window closed during the run, no widget is touched and false is returned.
  if (closed_) return false;

  // Changes the worker posted just before ending are applied first, so DONE_SUFFIX lands on the
  // final status text.
  app_.run_posted();
  set_buttons_state("active");
  set_status(status_text() + DONE_SUFFIX);
  return true;
}

}  // namespace zalt::gui
