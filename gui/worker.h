// The main window's worker: GuiWrapper::_execute_sequence (defined in
// worker.cpp, declared in gui_wrapper.h) parses an action's argument
// vector, builds a sequencer from the options and runs it on one worker
// thread while the GUI thread keeps processing window events; the window's
// event channel subscribers carry what the sequencer reports to the GUI
// thread. run_on_worker is that loop.
//
// Thread rules:
//  - One worker thread at a time, started and joined inside run_on_worker
//    on the GUI thread; it runs the job and nothing else.
//  - The window's event subscribers, when called on the worker, post their
//    change through TkApp::post; the GUI thread applies posted changes in
//    posting order.
//  - A job that waits for the GUI thread (the parameter review) must give
//    up when `release` is called: the GUI thread calls it before the join,
//    also when the window was closed while the job ran.
#pragma once

#include <chrono>
#include <functional>

#include "gui/tk_app.h"

namespace zalt::gui {

// Runs `job` on a new worker thread while the GUI thread processes `app`'s
// events, waiting at most `loop_wait` for one, until the job has ended or
// `closed()` is true. Then calls `release` and joins the worker. What the
// job throws (a std::exception) is printed on the console. Returns once the
// worker has ended.
void run_on_worker(TkApp& app, const std::function<void()>& job,
                   const std::function<bool()>& closed, std::chrono::milliseconds loop_wait,
                   const std::function<void()>& release);

}  // namespace zalt::gui
