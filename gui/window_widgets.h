// The main window's widgets: the window variables (global Tcl variables
// bound to widgets, restored from the settings file by key and kind) and
// the composite rows the expert tab is made of (a file selection, a
// labelled spin box, a labelled option menu). GuiWrapper's building of the
// window from them (notebook, tabs, status line, progress bar, settings
// saved on close, default images found on disk) is in window_widgets.cpp
// too; the class itself is declared in gui_wrapper.h.
//
// Thread rules: everything here belongs to the GUI thread, the thread of
// the TkApp the widgets live in; no other thread creates, reads or sets a
// widget or a variable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gui/settings.h"
#include "gui/tk_app.h"

namespace zalt::gui {

// The three kinds of window variable.
enum class VarKind { Text, Integer, Boolean };

// A window variable's key (also its Tcl name) and kind.
struct VarInfo {
  std::string key;
  VarKind kind;
};

// One window variable: a global Tcl variable bound to widgets.
class Variable {
 public:
  Variable(TkApp& app, VarInfo info);
  const VarInfo info;

  // The value as its kind reads it: text; a whole number (decimal) for an
  // integer variable and a truth value for a boolean one, or the raw text
  // when the variable holds something else.
  SettingValue get() const;
  // The raw text of the Tcl variable.
  std::string text() const;
  void set(const SettingValue& value);

 private:
  TkApp& app_;
};

// Creates the variable with its kind's initial value (empty text, 0,
// false), then sets the stored value when `settings` holds the key with a
// value of the variable's kind; a value of another kind is ignored.
std::unique_ptr<Variable> _var_construct_with_cache(TkApp& app, const VarInfo& info,
                                                    const Settings& settings);

// A caption, a "..." button opening the file dialog, a "Reset" button and
// the path, in one grid row of a frame.
class FileSelectionWidget {
 public:
  enum class Mode { Open, Save };
  FileSelectionWidget(TkApp& app, const std::string& path, const std::string& title,
                      const Variable& variable, Mode mode = Mode::Open,
                      std::vector<std::string> patterns = {"*.*"});
  const std::string path;
};

// A caption and a spin box over a text variable.
class LabeledSpinbox {
 public:
  LabeledSpinbox(TkApp& app, const std::string& path, const std::string& title, int from, int to,
                 const Variable& variable);
  const std::string path;
};

// A caption and an option menu over a variable.
class LabeledOptionsMenu {
 public:
  LabeledOptionsMenu(TkApp& app, const std::string& path, const std::string& title,
                     const Variable& variable, const std::vector<std::string>& choices);
  const std::string path;
};

}  // namespace zalt::gui
