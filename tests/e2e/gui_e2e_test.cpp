// The shipped programs under a real X server: zalt --gui against zalt-board,
// driven with xdotool and the window manager's close request, with a
// screenshot of each tab and of the review dialog kept in <build>/artifacts
// (the pictures of the window in docs/ come from there); three boards run at
// once from the Boards tab; zalt-gui ignoring its command line.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/testing/test_support.h"
#include "base/testing/scratch_dir.h"
#include "sim/testing/board_process.h"

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zalt::gui::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const char* const TITLE = "ZALT - Zalt Flash Tool";

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A program of the build run in `dir`, its output going to `log`.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args, const fs::path& dir,
          const fs::path& log) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      std::vector<char*> cargs;
      for (auto& a : argv) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execv(path.c_str(), cargs.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or none when it has not ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// The X server the tests run on, seen from outside the program.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  explicit operator bool() const { return display_ != nullptr; }

  // The viewable top-level window titled `title`, waiting up to `timeout`.
  std::optional<Window> wait_for_window(const std::string& title,
                                        std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (auto found = find_window(title)) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  std::optional<Window> find_window(const std::string& title) {
    for (Window w : children(DefaultRootWindow(display_))) {
      char* name = nullptr;
      const bool match = XFetchName(display_, w, &name) && name && title == name;
      if (name) XFree(name);
      if (match && viewable(w)) return w;
    }
    return std::nullopt;
  }

  std::vector<Window> children(Window w) {
    Window root = 0, parent = 0, *list = nullptr;
    unsigned int n = 0;
    std::vector<Window> result;
    if (XQueryTree(display_, w, &root, &parent, &list, &n)) {
      result.assign(list, list + n);
      if (list) XFree(list);
    }
    return result;
  }
  std::vector<Window> viewable_children(Window w) {
    std::vector<Window> result;
    for (Window c : children(w)) {
      if (viewable(c)) result.push_back(c);
    }
    return result;
  }
  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }
  // The centre of `w` in root coordinates.
  std::pair<int, int> centre(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(display_, w, &a);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), a.width / 2, a.height / 2, &x,
                          &y, &child);
    return {x, y};
  }
  std::pair<int, int> origin(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  // The colour of one pixel of `w`, as 0xRRGGBB.
  unsigned long pixel(Window w, int x, int y) {
    XImage* image = XGetImage(display_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    const unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return value & 0xFFFFFF;
  }
  // The window manager's close request.
  void request_close(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Display* display_;
};

void click(int x, int y) {
  ASSERT_EQ(std::system(("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                         " click 1")
                            .c_str()),
            0);
}

void screenshot(const std::string& name) {
  const fs::path dir = fs::path(ZALT_BIN_DIR) / "artifacts";
  fs::create_directories(dir);
  EXPECT_EQ(std::system(("import -window root " + (dir / name).string()).c_str()), 0);
}

// A picture of one window alone (its frame included), kept beside the
// screenshots.
void window_picture(Window w, const std::string& name) {
  const fs::path dir = fs::path(ZALT_BIN_DIR) / "artifacts";
  fs::create_directories(dir);
  EXPECT_EQ(
      std::system(("import -window " + std::to_string(w) + " " + (dir / name).string()).c_str()),
      0);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!screen_) GTEST_SKIP() << "no display";
    if (!have_program("xdotool") || !have_program("import")) {
      GTEST_SKIP() << "xdotool and ImageMagick's import are needed (install-deps.sh --gui)";
    }
  }
  Screen screen_;
  const base::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(ProgramTest, BridgeModeFromTheWindowAgainstTheVirtualBoard) {
  const std::string state = (dir_ / "board.json").string();
  sim::testing::BoardProcess board({"--state", state, "--boot-time", "0.2"});
  Program zalt(std::string(ZALT_BIN_DIR) + "/provisioning/zalt", {"--gui", "--port", board.port()},
               dir_, dir_ / "zalt.log");
  const auto window = screen_.wait_for_window(TITLE, std::chrono::seconds(20));
  ASSERT_TRUE(window) << read_file(dir_ / "zalt.log");

  // wrapper > "." > .nb, .status, .progress; .nb > the shown tab > buttons
  // (children in stacking order, which is creation order here).
  std::vector<Window> parts, tabs, simple_buttons;
  const auto mapped = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < mapped) {
    const std::vector<Window> main = screen_.children(*window);
    if (!main.empty()) parts = screen_.viewable_children(main.front());
    if (parts.size() == 3) tabs = screen_.viewable_children(parts[0]);
    if (tabs.size() == 1) simple_buttons = screen_.viewable_children(tabs[0]);
    if (simple_buttons.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(simple_buttons.size(), 3u);
  const Window notebook = parts[0], status = parts[1];
  screenshot("gui-simple-mode.png");

  // "Transfer the board into bridge mode"; the status turns light green
  // when the procedure has ended.
  const unsigned long before = screen_.pixel(status, 2, 2);
  const auto [x, y] = screen_.centre(simple_buttons[0]);
  click(x, y);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (screen_.pixel(status, 2, 2) != 0x90EE90 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(screen_.pixel(status, 2, 2), 0x90EE90u) << std::hex << before << "\n"
                                                    << read_file(dir_ / "zalt.log");
  screenshot("gui-simple-mode-after-bridge.png");

  // The "Expert mode" tab: its label stands right of "Simple mode".
  const auto [nx, ny] = screen_.origin(notebook);
  click(nx + 150, ny + 10);
  const auto shown = Clock::now() + std::chrono::seconds(5);
  while (screen_.viewable(simple_buttons[0]) && Clock::now() < shown) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(screen_.viewable(simple_buttons[0]));
  screenshot("gui-expert-mode.png");

  screen_.request_close(*window);
  EXPECT_EQ(zalt.wait(std::chrono::seconds(20)), 0);
  const std::string console = read_file(dir_ / "zalt.log");
  EXPECT_THAT(console, HasSubstr("on_parameters_written"));
  EXPECT_THAT(console, HasSubstr("Writing parameters -- SUCCESS!"));

  const std::string settings = read_file(dir_ / ".config_zalt.json");
  EXPECT_THAT(settings, ::testing::StartsWith("{\n    \"target_var\": \"\",\n"));
  EXPECT_THAT(settings, ::testing::EndsWith("    \"esp_read_mac_var\": false\n}"));
  EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n'), 18);

  board.stop();
  const std::string saved = sim::testing::readText(state);
  for (const char* parameter :
       {"\"BoardTavik_auxUMux\", \"value\": 2.0", "\"BoardTavik_modules_gnss\", \"value\": 0.0",
        "\"BoardTavik_modules_esp32\", \"value\": 1.0",
        "\"BoardTavikMini_modules_uMux\", \"value\": 2.0"}) {
    EXPECT_NE(saved.find(parameter), std::string::npos) << parameter;
  }
}

// "Load parameters (ignore the rest)" shows the review first; a row
// unticked there is not written.
TEST_F(ProgramTest, ParameterWriteReviewedInTheDialog) {
  write_file(dir_ / "board.txt",
             "Gain_roll = 1.5\nGain_pitch = 2.5\nGain_yaw = 3.5\nRate_max = 100\n");
  write_file(dir_ / "gains.properties",
             "Gain_roll=1.5\nGain_pitch=2.75\nGain_yaw=4\nRate_max=120\nTrim_extra=7\n");
  // Relative to the program's working directory, as the pictures show it.
  write_file(dir_ / ".config_zalt.json", "{\"tr_write_parameters_var\": \"gains.properties\"}");
  const std::string state = (dir_ / "board.json").string();
  sim::testing::BoardProcess board({"--board", (dir_ / "board.txt").string(), "--state", state});
  Program zalt(std::string(ZALT_BIN_DIR) + "/provisioning/zalt", {"--gui", "--port", board.port()},
               dir_, dir_ / "zalt.log");
  const auto window = screen_.wait_for_window(TITLE, std::chrono::seconds(20));
  ASSERT_TRUE(window) << read_file(dir_ / "zalt.log");

  // wrapper > "." > .nb > the shown tab > its rows; the expert tab's last
  // two rows are "Load parameters (ignore the rest)" and "Load offsets".
  auto shown_tab_rows = [&](std::size_t at_least) {
    std::vector<Window> rows;
    const auto mapped = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < mapped) {
      const std::vector<Window> main = screen_.children(*window);
      std::vector<Window> parts, tabs;
      if (!main.empty()) parts = screen_.viewable_children(main.front());
      if (parts.size() == 3) tabs = screen_.viewable_children(parts[0]);
      if (tabs.size() == 1) rows = screen_.viewable_children(tabs[0]);
      if (rows.size() >= at_least) return std::make_pair(parts[0], rows);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::make_pair(Window{0}, rows);
  };
  const auto [notebook, simple_rows] = shown_tab_rows(3);
  ASSERT_EQ(simple_rows.size(), 3u);
  window_picture(*window, "window-simple-mode.png");
  const auto [nx, ny] = screen_.origin(notebook);
  click(nx + 150, ny + 10);
  const auto [ignored, expert_rows] = shown_tab_rows(10);
  ASSERT_GE(expert_rows.size(), 10u);
  window_picture(*window, "window-expert-mode.png");
  const auto [bx, by] = screen_.centre(expert_rows[expert_rows.size() - 2]);
  click(bx, by);

  // The dialog: wrapper > .review > summary, board line, table, buttons; the table's
  // rows: three headings, then four cells a row (check box first).
  const auto dialog =
      screen_.wait_for_window("Review the parameter write", std::chrono::seconds(30));
  ASSERT_TRUE(dialog) << read_file(dir_ / "zalt.log");
  std::vector<Window> parts, cells, buttons;
  const auto mapped = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < mapped) {
    const std::vector<Window> top = screen_.children(*dialog);
    if (!top.empty()) parts = screen_.viewable_children(top.front());
    if (parts.size() == 4) {
      const std::vector<Window> canvas = screen_.viewable_children(parts[2]);
      const std::vector<Window> rows =
          canvas.empty() ? canvas : screen_.viewable_children(canvas.front());
      if (!rows.empty()) cells = screen_.viewable_children(rows.front());
      buttons = screen_.viewable_children(parts[3]);
    }
    // 3 headings, 3 rows that differ, 1 name not on the board (3 cells).
    if (cells.size() == 3 + 3 * 4 + 3 && buttons.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(cells.size(), 18u);
  ASSERT_EQ(buttons.size(), 2u);
  window_picture(*dialog, "window-review.png");
  const auto [cx, cy] = screen_.centre(cells[3 + 4]);  // the check box of Gain_yaw
  click(cx, cy);
  const auto [wx, wy] = screen_.centre(buttons[0]);  // "Write 2 selected"
  click(wx, wy);

  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (read_file(dir_ / "zalt.log").find("Writing parameters -- ") == std::string::npos &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  screen_.request_close(*window);
  EXPECT_EQ(zalt.wait(std::chrono::seconds(20)), 0);
  const std::string console = read_file(dir_ / "zalt.log");
  EXPECT_THAT(
      console,
      HasSubstr("5 in file, 3 differ, 1 unchanged, 1 not on the board, 0 only on the board"));
  // The ticked rows are written; the name the board lacks fails the step.
  EXPECT_THAT(console, HasSubstr("Writing parameters -- failure"));
  EXPECT_THAT(console, ::testing::Not(HasSubstr("updated Gain_yaw")));

  board.stop();
  const std::string saved = sim::testing::readText(state);
  for (const char* parameter :
       {"\"Gain_pitch\", \"value\": 2.75", "\"Gain_yaw\", \"value\": 3.5",
        "\"Rate_max\", \"value\": 120.0", "\"Gain_roll\", \"value\": 1.5"}) {
    EXPECT_NE(saved.find(parameter), std::string::npos) << parameter << "\n" << console;
  }
}

// "Run on every board" on the Boards tab: three boards, one backup each,
// every row light green.
TEST_F(ProgramTest, EveryBoardFromTheBoardsTab) {
  write_file(dir_ / ".config_zalt.json", "{\"tr_dump_parameters_var\": true}");
  std::vector<std::unique_ptr<sim::testing::BoardProcess>> boards;
  std::vector<std::string> args{"--gui"};
  for (const char* name : {"a", "b", "c"}) {
    boards.push_back(std::make_unique<sim::testing::BoardProcess>(std::vector<std::string>{
        "--state", (dir_ / (std::string(name) + ".json")).string(), "--boot-time", "0.2"}));
    args.push_back("--port");
    args.push_back(boards.back()->port());
  }
  Program zalt(std::string(ZALT_BIN_DIR) + "/provisioning/zalt", args, dir_, dir_ / "zalt.log");
  const auto window = screen_.wait_for_window(TITLE, std::chrono::seconds(20));
  ASSERT_TRUE(window) << read_file(dir_ / "zalt.log");

  // wrapper > "." > .nb > the shown tab; the Boards tab holds two frames:
  // the rows (four headings, then port, identity, status and progress bar
  // a row) and the buttons (Refresh, Run on every board).
  auto shown_tab = [&]() -> std::vector<Window> {
    const std::vector<Window> main = screen_.children(*window);
    if (main.empty()) return {};
    const std::vector<Window> parts = screen_.viewable_children(main.front());
    if (parts.size() != 3) return {};
    const std::vector<Window> tabs = screen_.viewable_children(parts[0]);
    if (tabs.size() != 1) return {};
    return screen_.viewable_children(tabs[0]);
  };
  Window notebook = 0;
  const auto mapped = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < mapped && shown_tab().size() != 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(shown_tab().size(), 3u);  // the simple tab's buttons
  notebook = screen_.viewable_children(screen_.children(*window).front())[0];
  // The Boards tab's label is the third, right of "Expert mode".
  const auto [nx, ny] = screen_.origin(notebook);
  for (int x = nx + 190; x < nx + 400 && shown_tab().size() != 2; x += 15) {
    click(x, ny + 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::vector<Window> frames = shown_tab();
  ASSERT_EQ(frames.size(), 2u);
  const std::vector<Window> cells = screen_.viewable_children(frames[0]);
  const std::vector<Window> buttons = screen_.viewable_children(frames[1]);
  ASSERT_EQ(cells.size(), 4u + 3 * 4);
  ASSERT_EQ(buttons.size(), 2u);
  const auto [rx, ry] = screen_.centre(buttons[1]);
  click(rx, ry);

  // Each row's status turns light green when its board has succeeded.
  auto all_green = [&] {
    for (std::size_t row = 0; row < 3; ++row) {
      if (screen_.pixel(cells[4 + 4 * row + 2], 2, 2) != 0x90EE90) return false;
    }
    return true;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!all_green() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(all_green()) << read_file(dir_ / "zalt.log");
  window_picture(*window, "window-boards.png");

  screen_.request_close(*window);
  EXPECT_EQ(zalt.wait(std::chrono::seconds(20)), 0);
  const std::string console = read_file(dir_ / "zalt.log");
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().extension() == ".properties") ++backups;
  }
  EXPECT_EQ(backups, 3) << console;
  for (const auto& board : boards) {
    EXPECT_THAT(console, HasSubstr("[" + board->port().substr(5) +
                                   "] Saving parameters into file -- SUCCESS!"));
  }
}

TEST_F(ProgramTest, ShippedEntryAlwaysOpensTheWindow) {
  const auto start = Clock::now();
  Program gui(std::string(ZALT_BIN_DIR) + "/gui/zalt-gui", {"--tr_reset"}, dir_,
              dir_ / "zalt-gui.log");
  const auto window = screen_.wait_for_window(TITLE, std::chrono::seconds(20));
  ASSERT_TRUE(window) << read_file(dir_ / "zalt-gui.log");
  const double mapped_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::cout << "zalt-gui start to window mapped (empty tree): " << mapped_ms << " ms\n";
  screen_.request_close(*window);
  EXPECT_EQ(gui.wait(std::chrono::seconds(20)), 0);
  const std::string console = read_file(dir_ / "zalt-gui.log");
  EXPECT_THAT(console, ::testing::Not(HasSubstr("Resetting")));
  EXPECT_TRUE(fs::exists(dir_ / ".config_zalt.json"));
}

}  // namespace
}  // namespace zalt::gui::testing
