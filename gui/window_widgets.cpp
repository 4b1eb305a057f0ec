/*
 * Builds and runs the main window on the Tk interpreter's thread. Window variables are global Tcl
 * variables that widgets bind to by name; each starts at its kind's initial value and then takes a
 * stored setting of the same kind. GuiWrapper's constructor builds the notebook, the status line
 * and the progress bar, then the variables, the close handling, both tabs and the boards tab. If
 * any step throws, it releases its commands and bindings. Closing saves every variable before "."
 * is destroyed, and run_gui runs the event loop until "." is gone, then destroys the window object
 * before the interpreter.
 */
#include "gui/window_widgets.h"

#include <charconv>
#include <iostream>
#include <optional>

#include "gui/boards_tab.h"
#include "gui/gui_wrapper.h"
#include "provisioning/command_serial.h"
#include "provisioning/file_finder.h"

namespace zalt::gui {

namespace {

// Accepts only a plain decimal integer that fills the whole text. "115200" gives 115200, while "",
// " 5", "+5" or "9600 baud" give nothing, because from_chars takes no plus sign or space and ptr
// must reach the end.
std::optional<long long> whole_number(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// The first path the recursive finder reports for `name`, or none.
std::optional<std::string> find_first(const std::string& name) {
  // Thrown from the callback so that the first reported path ends the search at once and is caught
  // below. No other exception is caught here.
  struct Found {
    std::string path;
  };
  try {
    _find_files_recursive_iter(name, [](const std::string& path) { throw Found{path}; });
  } catch (const Found& found) {
    return found.path;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Variables

Variable::Variable(TkApp& app, VarInfo info) : info(std::move(info)), app_(app) {}

std::string Variable::text() const { return app_.get(info.key); }

SettingValue Variable::get() const {
  std::string raw = text();
  switch (info.kind) {
    case VarKind::Text:
      return raw;
    case VarKind::Integer:
      // An integer variable holding anything but a whole number, such as "6s", comes back as its
      // raw text.
      if (auto number = whole_number(raw)) return *number;
      return raw;
    case VarKind::Boolean: {
      // Tcl's own boolean parsing accepts 1/0, true/false, yes/no and on/off. With a null interp,
      // a failed parse leaves no error message behind.
      Tcl_Obj* obj = Tcl_NewStringObj(raw.data(), static_cast<int>(raw.size()));
      Tcl_IncrRefCount(obj);
      int truth = 0;
      const bool ok = Tcl_GetBooleanFromObj(nullptr, obj, &truth) == TCL_OK;
      Tcl_DecrRefCount(obj);
      if (ok) return truth != 0;
      return raw;
    }
  }
  // Reached only for a kind value outside the three enumerators.
  return raw;
}

void Variable::set(const SettingValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    app_.set(info.key, *s);
  } else if (const auto* n = std::get_if<long long>(&value)) {
    app_.set(info.key, std::to_string(*n));
  } else {
    // Booleans are stored as "1" or "0", the values a checkbutton uses by default, so a check box
    // bound to the variable shows them.
    app_.set(info.key, std::get<bool>(value) ? "1" : "0");
  }
}

std::unique_ptr<Variable> _var_construct_with_cache(TkApp& app, const VarInfo& info,
                                                    const Settings& settings) {
  auto variable = std::make_unique<Variable>(app, info);
  // The kind's initial value is set first, so the Tcl variable exists for widgets to bind to even
  // when no setting is stored.
  switch (info.kind) {
    case VarKind::Text:
      variable->set(std::string());
      break;
    case VarKind::Integer:
      variable->set(0LL);
      break;
    case VarKind::Boolean:
      variable->set(false);
      break;
  }
  auto stored = settings.find(info.key);
  if (stored == settings.end()) return variable;
  const SettingValue& value = stored->second;
  // A stored value of another kind is dropped. For example, a text setting "9600" for the integer
  // tr_baudrate_var leaves it at 0.
  const bool fits = (info.kind == VarKind::Text && std::holds_alternative<std::string>(value)) ||
                    (info.kind == VarKind::Integer && std::holds_alternative<long long>(value)) ||
                    (info.kind == VarKind::Boolean && std::holds_alternative<bool>(value));
  if (fits) variable->set(value);
  return variable;
}

// ---------------------------------------------------------------------------
// Composite widgets

namespace {

void caption(TkApp& app, const std::string& path, const std::string& title) {
  // The fixed width lines captions up across rows, and -anchor w keeps their text at the left.
  app.call({"label", path, "-text", title, "-width", std::to_string(GuiWrapper::LABEL_WIDTH),
            "-anchor", "w"});
}

// Counts file widgets across the whole program, so each gets its own global command name:
// zalt_choose_file1, zalt_choose_file2 and so on.
int widget_commands = 0;

}  // namespace

FileSelectionWidget::FileSelectionWidget(TkApp& app, const std::string& path,
                                         const std::string& title, const Variable& variable,
                                         Mode mode, std::vector<std::string> patterns)
    : path(path) {
  app.call({"frame", path});
  caption(app, path + ".title", title);
  std::vector<std::string> filters;
  // Each pattern becomes its own file-type entry, named by the pattern itself; "*.bin" gives
  // {*.bin *.bin}.
  for (const std::string& pattern : patterns) filters.push_back(tcl_list({pattern, pattern}));
  const std::string dialog = mode == Mode::Open ? "tk_getOpenFile" : "tk_getSaveFile";
  const std::string key = variable.info.key;
  const std::string choose = "zalt_choose_file" + std::to_string(++widget_commands);
  // app is captured by reference, so the TkApp must outlive this command. The other values are
  // copied because the constructor's locals end before the button is pressed.
  app.command(choose, [&app, dialog, title, filters, key] {
    // A cancelled dialog answers empty text, which clears the field.
    app.set(key,
            app.call({dialog, "-parent", ".", "-title", title, "-filetypes", tcl_list(filters)}));
  });
  app.call({"button", path + ".choose", "-text", "...", "-command", choose});
  // The Reset script clears the global variable directly, for example set ::bootloader_var {}.
  app.call(
      {"button", path + ".reset", "-text", "Reset", "-command", tcl_list({"set", "::" + key, ""})});
  // The label follows the variable, so the path shows whether it came from the dialog, from Reset,
  // from a stored setting or from discovery.
  app.call({"label", path + ".value", "-textvariable", key, "-anchor", "w"});
  app.call({"grid", path + ".title", "-row", "0", "-column", "0", "-sticky", "w"});
  app.call({"grid", path + ".choose", "-row", "0", "-column", "1", "-padx", "2"});
  app.call({"grid", path + ".reset", "-row", "0", "-column", "2", "-padx", "2"});
  app.call({"grid", path + ".value", "-row", "0", "-column", "3", "-sticky", "nw", "-padx", "4"});
}

LabeledSpinbox::LabeledSpinbox(TkApp& app, const std::string& path, const std::string& title,
                               int from, int to, const Variable& variable)
    : path(path) {
  app.call({"frame", path});
  caption(app, path + ".title", title);
  app.call({"spinbox", path + ".spin", "-from", std::to_string(from), "-to", std::to_string(to),
            "-textvariable", variable.info.key, "-width", "6"});
  app.call({"grid", path + ".title", "-row", "0", "-column", "0", "-sticky", "nsew"});
  app.call({"grid", path + ".spin", "-row", "0", "-column", "1", "-sticky", "nsew"});
}

LabeledOptionsMenu::LabeledOptionsMenu(TkApp& app, const std::string& path,
                                       const std::string& title, const Variable& variable,
                                       const std::vector<std::string>& choices)
    : path(path) {
  app.call({"frame", path});
  caption(app, path + ".title", title);
  // tk_optionMenu takes the choices as separate words after the menu path and the variable name,
  // so they are appended one by one.
  std::vector<std::string> words{"tk_optionMenu", path + ".menu", variable.info.key};
  words.insert(words.end(), choices.begin(), choices.end());
  app.call(words);
  app.call({path + ".menu", "configure", "-width", "10", "-anchor", "w"});
  app.call({"grid", path + ".title", "-row", "0", "-column", "0", "-sticky", "nsew"});
  app.call({"grid", path + ".menu", "-row", "0", "-column", "1", "-sticky", "nsew"});
}

// ---------------------------------------------------------------------------
// The window

const std::vector<int> GuiWrapper::DEFAULT_BAUDRATES = {
    115200, 110,   300,   600,    1200,   2400,   4800,   9600,   14400,
    19200,  38400, 57600, 115200, 128000, 256000, 500000, 1000000};

// Each key is both a global Tcl variable name and a settings key; this order is the order in which
// values() reports them for saving.
const std::vector<VarInfo> GuiWrapper::VARIABLES = {
    {"target_var", VarKind::Text},
    {"tr_baudrate_var", VarKind::Integer},
    {"esp_baudrate_var", VarKind::Integer},
    {"bootloader_var", VarKind::Text},
    {"parttable_var", VarKind::Text},
    {"tr_firmware_var", VarKind::Text},
    {"firmware_var", VarKind::Text},
    {"erase_var", VarKind::Boolean},
    {"tr_dump_parameters_var", VarKind::Boolean},
    {"tr_write_parameters_var", VarKind::Text},
    {"tr_esp_reset_bootloader_var", VarKind::Boolean},
    {"tr_reset_bootloader_var", VarKind::Boolean},
    {"sys_wait_parameters_var", VarKind::Text},
    {"sys_wait_esp_boot_var", VarKind::Text},
    {"tr_dump_offset_values_var", VarKind::Boolean},
    {"tr_write_offset_values_var", VarKind::Boolean},
    {"esp_read_mac_var", VarKind::Boolean},
};

GuiWrapper::GuiWrapper(TkApp& app, Config config)
    : app_(app), config_(std::move(config)), gui_thread_(std::this_thread::get_id()) {
  if (!config_.run_sequence) {
    // Without a runner of its own, the sequencer is simply called.
    config_.run_sequence = [](CommandSerial& sequencer) { sequencer(); };
  }
  try {
    // 1-3. Notebook with its two tabs, the status line, the progress bar.
    app_.call({"ttk::notebook", NOTEBOOK});
    app_.call({"ttk::frame", SIMPLE_TAB, "-padding", "16"});
    app_.call({"ttk::frame", EXPERT_TAB, "-padding", "8"});
    app_.call({NOTEBOOK, "add", SIMPLE_TAB, "-text", "Simple mode"});
    app_.call({NOTEBOOK, "add", EXPERT_TAB, "-text", "Expert mode"});
    app_.call({NOTEBOOK, "select", SIMPLE_TAB});
    app_.call({"pack", NOTEBOOK, "-fill", "both", "-expand", "1"});
    // The status text wraps at the window's width instead of widening it.
    app_.call({"label", STATUS_LABEL, "-textvariable", STATUS_VAR, "-anchor", "w", "-justify",
               "left", "-relief", "sunken", "-padx", "6", "-pady", "3", "-width", "1"});
    // Each resize sets the wrap length to the label's new width less 16 pixels; at 400 pixels wide
    // the text wraps at 384.
    app_.call({"bind", STATUS_LABEL, "<Configure>", "%W configure -wraplength [expr {%w - 16}]"});
    app_.call({"pack", STATUS_LABEL, "-fill", "x", "-expand", "0", "-padx", "2", "-pady", "2"});
    app_.set(STATUS_VAR, "Zalt");
    // Read once the label exists, so reset_status_background can restore this colour after a red,
    // green or yellow status.
    default_background_ = app_.call({STATUS_LABEL, "cget", "-background"});
    app_.set(PROGRESS_VAR, "0");
    app_.call({"ttk::progressbar", PROGRESS_BAR, "-mode", "determinate", "-maximum", "100",
               "-variable", PROGRESS_VAR});
    app_.call({"pack", PROGRESS_BAR, "-fill", "x", "-expand", "0", "-padx", "2", "-pady", "2"});

    // 4. Settings, variables, default images.
    const Settings settings = load_settings(CONFIG_FILENAME);
    // The variables exist before any widget, so each widget binds to a variable that already holds
    // its restored value.
    for (const VarInfo& info : VARIABLES) {
      variables_[info.key] = _var_construct_with_cache(app_, info, settings);
    }
    // Runs after the settings are applied, so only file fields still empty are filled from files
    // found on disk.
    _try_init_esp_firmware_variables();

    // 5. The window manager's close request; a window destroyed otherwise
    // counts as closed too.
    app_.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", new_command([this] { on_close(); })});
    const std::string gone = new_command([this] { closed_ = true; });
    // A <Destroy> binding on "." also fires as each child widget is destroyed, so the script acts
    // only when %W is "." itself.
    app_.call({"bind", ".", "<Destroy>", "if {\"%W\" eq \".\"} " + gone});

    // 6. Widgets.
    build_expert_tab();
    build_simple_tab();
    boards_ = std::make_unique<BoardsTab>(*this, config_.ports, config_.list_ports);
    for (const std::string& button : boards_->buttons()) action_buttons_.push_back(button);

    // 7. Event channels.
    subscribe();
  } catch (...) {
    // No destructor runs for a window that was never built: what calls back
    // into it goes now.
    release();
    // Rethrown after cleanup so the caller still sees why building failed.
    throw;
  }
}

GuiWrapper::~GuiWrapper() {
  release();
  // Posted changes still waiting find the window closed and do nothing.
  closed_ = true;
  // closed_ is already set when the queue drains, so the status setters called from posted work
  // return without touching Tk.
  app_.run_posted();
}

void GuiWrapper::release() noexcept {
  // Detaches from every event channel, so no later event reaches this object.
  for (auto& [channel, handle] : subscriptions_) channel->remove_subscriber(handle);
  subscriptions_.clear();
  // The close request and the <Destroy> binding of "." would call into this
  // object when Tk destroys "." later (the interpreter's end does).
  if (app_.main_window_exists()) {
    try {
      app_.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", ""});
      app_.call({"bind", ".", "<Destroy>", ""});
    } catch (const TclError&) {
      // "." is there, so neither fails; nothing to undo if one did.
    }
  }
  // The buttons' commands; a button pressed later only finds no command.
  for (int i = 1; i <= commands_; ++i) app_.remove_command(command_name(i));
}

std::string GuiWrapper::command_name(int number) { return "zalt_action" + std::to_string(number); }

std::string GuiWrapper::new_command(std::function<void()> action) {
  // The pre-increment makes the first name zalt_action1, where the removal loop in release starts
  // counting.
  std::string name = command_name(++commands_);
  app_.command(name, std::move(action));
  return name;
}

// .at throws std::out_of_range for a key that is not in VARIABLES.
Variable& GuiWrapper::var(const std::string& key) const { return *variables_.at(key); }

void GuiWrapper::build_expert_tab() {
  const std::string tab = EXPERT_TAB;
  int row = 0;
  auto place = [&](const std::string& path) {
    app_.call({"grid", path, "-row", std::to_string(row++), "-column", "0", "-sticky", "w", "-pady",
               "1"});
  };
  // row is shared between the two lambdas. next_path names a widget after the row it is about to
  // take, and place then advances row, so the widget in grid row n is tab.r<n>. next_path must
  // therefore be called before place.
  auto next_path = [&] { return tab + ".r" + std::to_string(row); };
  auto check = [&](const std::string& text, const std::string& key) {
    const std::string path = next_path();
    app_.call({"checkbutton", path, "-text", text, "-variable", var(key).info.key, "-anchor", "w"});
    place(path);
  };
  auto file = [&](const std::string& title, const std::string& key,
                  std::vector<std::string> patterns) {
    FileSelectionWidget widget(app_, next_path(), title, var(key), FileSelectionWidget::Mode::Open,
                               std::move(patterns));
    place(widget.path);
  };
  auto button = [&](const std::string& text, void (GuiWrapper::*action)()) {
    const std::string path = next_path();
    app_.call({"button", path, "-text", text, "-width", "34", "-command",
               new_command([this, action] { (this->*action)(); })});
    place(path);
    // Expert action buttons join the simple tab's and the boards tab's in action_buttons_.
    action_buttons_.push_back(path);
  };
  std::vector<std::string> baudrates;
  for (int rate : DEFAULT_BAUDRATES) baudrates.push_back(std::to_string(rate));
  std::vector<std::string> targets;
  // The target choices are the names in ESP32_BOOT_PARAM_TARGET, in that map's iteration order.
  for (const auto& [name, parameters] : CommandSerial::ESP32_BOOT_PARAM_TARGET) {
    targets.push_back(name);
  }

  // The composite objects are temporaries; only their path is used, and their Tk widgets stay
  // after them.
  place(LabeledOptionsMenu(app_, next_path(), "Target", var("target_var"), targets).path);
  file("Write ESP bootloader:", "bootloader_var", {"*.bin"});
  file("Write ESP partition table:", "parttable_var", {"*.bin"});
  file("Write ESP firmware:", "firmware_var", {"*.bin"});
  file("STM (Autopilot) firmware:", "tr_firmware_var", {"*.bin"});
  check("ESP erase", "erase_var");
  check("ESP read MAC", "esp_read_mac_var");
  place(LabeledOptionsMenu(app_, next_path(), "ESP Baudrate", var("esp_baudrate_var"), baudrates)
            .path);
  place(
      LabeledOptionsMenu(app_, next_path(), "STM (AP) Baudrate", var("tr_baudrate_var"), baudrates)
          .path);
  check("Load parameters from AP", "tr_dump_parameters_var");
  file("Upload parameters to AP", "tr_write_parameters_var", {"*.properties", "*.*"});
  check("Reset ESP to bootloader", "tr_esp_reset_bootloader_var");
  check("Reset STM (AP) to bootloader", "tr_reset_bootloader_var");
  place(LabeledSpinbox(app_, next_path(), "Parameters writing timeout", 2, 10,
                       var("sys_wait_parameters_var"))
            .path);
  place(LabeledSpinbox(app_, next_path(), "ESP bootloader timeout", 6, 10,
                       var("sys_wait_esp_boot_var"))
            .path);
  check("Dump offset values", "tr_dump_offset_values_var");
  check("Write offset values", "tr_write_offset_values_var");
  button("Run (whole sequence)", &GuiWrapper::run);
  button("Dump offsets (ignore the rest)", &GuiWrapper::dump_offsets);
  button("Flash ESP32 (ignore the rest)", &GuiWrapper::flash_esp32);
  button("Load parameters (ignore the rest)", &GuiWrapper::load_parameters);
  button("Load offsets (ignore the rest)", &GuiWrapper::load_offsets);
}

void GuiWrapper::build_simple_tab() {
  const std::string tab = SIMPLE_TAB;
  // Member pointers let one loop build all three buttons; each button's command calls its member
  // function on this object.
  const std::vector<std::pair<std::string, void (GuiWrapper::*)()>> buttons = {
      {"Transfer the board into bridge mode", &GuiWrapper::_setup_bridge_common},
      {"Reset AP board", &GuiWrapper::_reset_board},
      {"Flash ESP32", &GuiWrapper::_flash_esp32_try_baudrates},
  };
  // The three buttons stand together in the middle of the tab.
  app_.call({"grid", "anchor", tab, "center"});
  for (std::size_t row = 0; row < buttons.size(); ++row) {
    const std::string path = tab + ".b" + std::to_string(row);
    auto action = buttons[row].second;
    app_.call({"button", path, "-text", buttons[row].first, "-width", "36", "-pady", "6",
               "-command", new_command([this, action] { (this->*action)(); })});
    app_.call({"grid", path, "-row", std::to_string(row), "-column", "0", "-pady", "8"});
    action_buttons_.push_back(path);
  }
}

// ---------------------------------------------------------------------------
// Status line and progress bar

std::string GuiWrapper::status_text() const { return closed_ ? "" : app_.get(STATUS_VAR); }

void GuiWrapper::set_status(const std::string& text) {
  // Once closed_ is set, "." may already be destroyed, so every status and progress setter does
  // nothing.
  if (!closed_) app_.set(STATUS_VAR, text);
}

void GuiWrapper::set_status_critical() {
  if (!closed_) app_.call({STATUS_LABEL, "configure", "-background", "red"});
}

void GuiWrapper::set_status_success() {
  if (!closed_) app_.call({STATUS_LABEL, "configure", "-background", "lightgreen"});
}

void GuiWrapper::set_status_warning() {
  if (!closed_) app_.call({STATUS_LABEL, "configure", "-background", "lightyellow"});
}

void GuiWrapper::reset_status_background() {
  if (!closed_) app_.call({STATUS_LABEL, "configure", "-background", default_background_});
}

void GuiWrapper::set_progress(int percent) {
  if (!closed_) app_.set(PROGRESS_VAR, std::to_string(percent));
}

// ---------------------------------------------------------------------------
// Settings and discovery

std::vector<std::pair<std::string, SettingValue>> GuiWrapper::values() const {
  std::vector<std::pair<std::string, SettingValue>> result;
  for (const VarInfo& info : VARIABLES) result.emplace_back(info.key, var(info.key).get());
  return result;
}

void GuiWrapper::on_close() {
  // A close request after a successful close does nothing.
  if (closed_) return;
  try {
    save_settings(CONFIG_FILENAME, values());
  } catch (const std::exception& e) {
    // Started from the desktop there is no console to read: the status
    // line says it as well.
    const std::string message = std::string("Could not save the settings: ") + e.what();
    std::cout << message << std::endl;
    set_status(message);
    set_status_critical();
    // Returning here leaves the window open and closed_ false, so a later close request tries to
    // save again.
    return;
  }
  // Set before "." is destroyed, so the <Destroy> binding and the setters find the window already
  // closed.
  closed_ = true;
  app_.eval("destroy .");
}

bool GuiWrapper::_try_init_esp_firmware_variables() {
  static const std::vector<std::pair<std::string, std::string>> fields = {
      {"parttable_var", "partition-table.bin"},
      {"bootloader_var", "bootloader.bin"},
      {"firmware_var", "esp32.bin"},
  };
  bool all_found = true;
  for (const auto& [key, name] : fields) {
    Variable& field = var(key);
    // A field that already holds a path, for instance one restored from the settings, is kept.
    if (!field.text().empty()) continue;
    if (auto path = find_first(name)) {
      field.set(*path);
    } else {
      all_found = false;
    }
  }
  // True only when every field that was empty got a path; fields already filled count as found.
  return all_found;
}

// ---------------------------------------------------------------------------
// The GUI mode of the main routine

int run_gui(const std::vector<std::string>& argv, const Options& options) {
  // The program name prefixes error messages and falls back to "zalt" when argv is empty.
  const std::string program = argv.empty() ? std::string("zalt") : argv.front();
  std::unique_ptr<TkApp> app;
  try {
    app = std::make_unique<TkApp>();
  } catch (const TkUnavailable& e) {
    std::cerr << program << ": " << e.what() << std::endl;
    return 1;
  }
  GuiWrapper::Config config;
  config.program = program;
  config.ports = options.port;
  std::unique_ptr<GuiWrapper> window;
  try {
    window = std::make_unique<GuiWrapper>(*app, config);
    app->call({"wm", "title", ".", GuiWrapper::TITLE});
  } catch (const std::exception& e) {
    std::cerr << program << ": the window could not be built: " << e.what() << std::endl;
    return 1;
  }
  while (app->main_window_exists()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  // The window object goes first, the interpreter after it.
  window.reset();
  return 0;
}

}  // namespace zalt::gui
