/*
 * Wraps one Tcl interpreter with Tk loaded, owned by the thread that creates it. Commands run as
 * ready-made word lists through call(), which needs no quoting, or as script text through eval().
 * Both evaluate at global level and turn a non-OK code into TclError. C++ callables become Tcl
 * commands whose storage the interpreter frees. Other threads hand work over through post(): the
 * work goes into the PostBox under its mutex, and a Tcl event queued to the GUI thread makes that
 * thread drain the box through run_posted().
 */
#include "gui/tk_app.h"

#include <tk.h>

#include <filesystem>
#include <mutex>

namespace zalt::gui {

// Shared between the TkApp and posting threads; the mutex guards only the work queue, and thread
// is where post() sends each event.
struct TkApp::PostBox {
  explicit PostBox(Tcl_ThreadId thread) : thread(thread) {}
  const Tcl_ThreadId thread;
  std::mutex mutex;
  std::deque<std::function<void()>> work;
};

namespace {

// The Tcl event that wakes the GUI thread; it carries only the post box.
struct PostEvent {
  // The header must come first so that the Tcl_Event pointer Tcl hands back can be cast to
  // PostEvent.
  Tcl_Event header;
  void* box;
};

// A timer callback that does nothing; its timer only serves to wake a blocking Tcl_DoOneEvent.
void no_op(ClientData) {}

std::once_flag tcl_started;

}  // namespace

// Builds a real Tcl list so Tcl adds braces where a word needs them; for example {"set", "::x",
// ""} becomes set ::x {}. The held reference keeps the list alive while its text is copied, and
// the decrement frees it.
std::string tcl_list(const std::vector<std::string>& words) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(list);
  for (const std::string& word : words) {
    Tcl_ListObjAppendElement(nullptr, list,
                             Tcl_NewStringObj(word.data(), static_cast<int>(word.size())));
  }
  std::string text = Tcl_GetString(list);
  Tcl_DecrRefCount(list);
  return text;
}

TkApp::TkApp() {
  // Tcl's process-wide initialisation runs once, before the first interpreter, however many TkApp
  // objects follow.
  std::call_once(tcl_started, [] { Tcl_FindExecutable(nullptr); });
  thread_ = Tcl_GetCurrentThread();
  interp_ = Tcl_CreateInterp();
  // The program's name gives Tk its application and class names.
  Tcl_SetVar(interp_, "argv0", "zalt", TCL_GLOBAL_ONLY);
#ifdef _WIN32
  // The Windows release carries Tcl's and Tk's script libraries in lib/
  // beside the programs (Tk finds its own next to Tcl's).
  if (const char* program = Tcl_GetNameOfExecutable()) {
    namespace fs = std::filesystem;
    const fs::path library =
        fs::path(std::u8string(reinterpret_cast<const char8_t*>(program))).parent_path() / "lib" /
        "tcl8.6";
    std::error_code ec;
    if (fs::is_directory(library, ec)) {
      const std::u8string text = library.generic_u8string();
      Tcl_SetVar(interp_, "tcl_library", reinterpret_cast<const char*>(text.c_str()),
                 TCL_GLOBAL_ONLY);
    }
  }
#endif
  // Tk_Init runs only when Tcl_Init succeeded. On either failure the reason is copied from the
  // result before the interpreter is deleted.
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    std::string reason = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw TkUnavailable("the graphical front end cannot start: " + reason);
  }
  box_ = std::make_shared<PostBox>(thread_);
}

TkApp::~TkApp() {
  if (!interp_) return;
  if (main_window_exists()) Tcl_Eval(interp_, "destroy .");
  // Queued PostEvents point at this object, so they are dropped before it goes.
  Tcl_DeleteEvents(&TkApp::delete_our_events, this);
  Tcl_DeleteInterp(interp_);
}

std::string TkApp::call(const std::vector<std::string>& words) {
  std::vector<Tcl_Obj*> objects;
  objects.reserve(words.size());
  for (const std::string& word : words) {
    // Each word is passed as one argument and is never substituted. The added references keep the
    // objects alive through evaluation.
    Tcl_Obj* obj = Tcl_NewStringObj(word.data(), static_cast<int>(word.size()));
    Tcl_IncrRefCount(obj);
    objects.push_back(obj);
  }
  const int code =
      Tcl_EvalObjv(interp_, static_cast<int>(objects.size()), objects.data(), TCL_EVAL_GLOBAL);
  for (Tcl_Obj* obj : objects) Tcl_DecrRefCount(obj);
  // Copied before the code is checked, because on failure this same result is the error message.
  std::string result = Tcl_GetStringResult(interp_);
  if (code != TCL_OK) throw TclError(result);
  return result;
}

std::string TkApp::eval(const std::string& script) {
  const int code =
      Tcl_EvalEx(interp_, script.data(), static_cast<int>(script.size()), TCL_EVAL_GLOBAL);
  std::string result = Tcl_GetStringResult(interp_);
  if (code != TCL_OK) throw TclError(result);
  return result;
}

std::string TkApp::get(const std::string& name) const {
  const char* value = Tcl_GetVar(interp_, name.c_str(), TCL_GLOBAL_ONLY);
  return value ? value : "";
}

void TkApp::set(const std::string& name, const std::string& value) {
  // TCL_LEAVE_ERR_MSG leaves the reason for a failed set in the result, which TclError then
  // carries.
  if (!Tcl_SetVar(interp_, name.c_str(), value.c_str(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG)) {
    throw TclError(Tcl_GetStringResult(interp_));
  }
}

void TkApp::command(const std::string& name, std::function<void()> action) {
  // The interpreter owns the action from here on: it is deleted with the
  // command.
  auto* owned = new std::function<void()>(std::move(action));
  Tcl_CreateObjCommand(
      interp_, name.c_str(),
      [](ClientData data, Tcl_Interp* interp, int, Tcl_Obj* const*) -> int {
        try {
          (*static_cast<std::function<void()>*>(data))();
          return TCL_OK;
        } catch (const std::exception& e) {
          // The exception's message becomes the command's Tcl error text.
          Tcl_SetObjResult(interp, Tcl_NewStringObj(e.what(), -1));
          return TCL_ERROR;
        }
      },
      owned, [](ClientData data) { delete static_cast<std::function<void()>*>(data); });
}

void TkApp::remove_command(const std::string& name) { Tcl_DeleteCommand(interp_, name.c_str()); }

void TkApp::process_pending() {
  // With TCL_DONT_WAIT, Tcl_DoOneEvent returns 0 once nothing is ready, which ends the loop.
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) {
  }
}

void TkApp::wait_and_process(std::chrono::milliseconds timeout) {
  // The timer makes the blocking Tcl_DoOneEvent below return within timeout even when nothing else
  // arrives.
  Tcl_TimerToken timer = Tcl_CreateTimerHandler(static_cast<int>(timeout.count()), no_op, nullptr);
  Tcl_DoOneEvent(TCL_ALL_EVENTS);
  Tcl_DeleteTimerHandler(timer);
  process_pending();
}

bool TkApp::main_window_exists() const { return Tk_MainWindow(interp_) != nullptr; }

void TkApp::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(box_->mutex);
    // The work is queued before its event exists, so handling the event always finds it.
    box_->work.push_back(std::move(work));
  }
  // Allocated with Tcl_Alloc because Tcl frees the event itself once on_thread_event returns 1.
  auto* event = static_cast<PostEvent*>(static_cast<void*>(Tcl_Alloc(sizeof(PostEvent))));
  event->header.proc = &TkApp::on_thread_event;
  event->header.nextPtr = nullptr;
  event->box = this;
  Tcl_ThreadQueueEvent(box_->thread, &event->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(box_->thread);
}

// Each post queues its own event, but one call drains the whole queue, so later events may find it
// empty and return at once. The lock is dropped before each item runs, so work can post more work.
void TkApp::run_posted() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(box_->mutex);
      if (box_->work.empty()) return;
      work = std::move(box_->work.front());
      box_->work.pop_front();
    }
    work();
  }
}

int TkApp::on_thread_event(Tcl_Event* event, int) {
  static_cast<TkApp*>(reinterpret_cast<PostEvent*>(event)->box)->run_posted();
  return 1;
}

int TkApp::delete_our_events(Tcl_Event* event, ClientData app) {
  // Returns 1 only for PostEvents whose box is this TkApp; Tcl_DeleteEvents removes and frees
  // those and leaves all other events queued.
  return event->proc == &TkApp::on_thread_event && reinterpret_cast<PostEvent*>(event)->box == app
             ? 1
             : 0;
}

}  // namespace zalt::gui
