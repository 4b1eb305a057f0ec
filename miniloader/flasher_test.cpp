// The standalone flasher: its command line, the restart into the
// bootloader, the port handling and the per-file cycles, on pseudo-terminals
// against scripted bootloaders; and the program itself once.
#include "miniloader/flasher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "miniloader/testing/scripted_bootloader.h"
#include "miniloader/testing/test_support.h"
#include "proto/testing/pty_pair.h"
#include "proto/transport/serial_port.h"

namespace miniloader {
namespace {

using testing::FlasherRun;
using testing::ImageFile;
using testing::patternImage;
using testing::ScriptedBootloader;
using testing::ScriptedReply;
using trov::Bytes;

// Each case gives the arguments and the options expected back. "--b=9600" resolves to --baudrate
// as a unique prefix and is overwritten by the later "--baud 19200". Repeated --serial and
// --serial2 keep the last value. "--serial=" gives an empty name, "-" is a file, and after "--"
// even "--serial" is a file.
TEST(StandaloneFlasherArgs, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string serial;
    int baudrate;
    std::optional<std::string> serial2;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {{}, "", 57600, std::nullopt, {}},
      {{"--serial", "/dev/ttyACM0", "a.bin"}, "/dev/ttyACM0", 57600, std::nullopt, {"a.bin"}},
      {{"a.bin", "--serial=/dev/x", "b.bin", "--baudrate", "115200"},
       "/dev/x",
       115200,
       std::nullopt,
       {"a.bin", "b.bin"}},
      {{"--serial2", "/dev/y", "--serial", "/dev/x"}, "/dev/x", 57600, "/dev/y", {}},
      {{"--b=9600", "--serial=/dev/a", "--serial=/dev/b", "--baud", "19200"},
       "/dev/b",
       19200,
       std::nullopt,
       {}},
      {{"--serial2=/dev/z", "--serial2", "/dev/w"}, "", 57600, "/dev/w", {}},
      {{"--serial=", "-", "--", "--serial"}, "", 57600, std::nullopt, {"-", "--serial"}},
  };
  // The joined arguments label each failure so a broken case can be told apart.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const auto parsed = parseFlasherArgs(c.args);
    EXPECT_FALSE(parsed.help) << joined;
    EXPECT_EQ(parsed.options.serial, c.serial) << joined;
    EXPECT_EQ(parsed.options.baudrate, c.baudrate) << joined;
    EXPECT_EQ(parsed.options.serial2, c.serial2) << joined;
    EXPECT_EQ(parsed.options.files, c.files) << joined;
  }
  // "--he" is a unique prefix of --help, and "-h" sets help even after a file.
  EXPECT_TRUE(parseFlasherArgs({"--he"}).help);
  EXPECT_TRUE(parseFlasherArgs({"a.bin", "-h"}).help);
}

// Each case goes through flasherMain with the program name in front, so stderr must hold exactly
// the usage line plus "zalt-miniloader: error: " and the message, with nothing on stdout.
// "--seria" is ambiguous, "-s" is a short option other than -h, "0" fails the positive check, and
// in "--serial2 --serial x" the next argument looks like an option. The empty case reaches the
// nothing-to-do check.
TEST(StandaloneFlasherArgs, RejectedCommandLinesExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--seria", "x"}, "ambiguous option: --seria could match --serial, --serial2"},
      {{"--port", "x"}, "unrecognized arguments: --port"},
      {{"-s", "x"}, "unrecognized arguments: -s"},
      {{"--baudrate", "fast"}, "argument --baudrate: invalid int value: 'fast'"},
      {{"--baudrate=115200x"}, "argument --baudrate: invalid int value: '115200x'"},
      {{"--baudrate", "0"}, "argument --baudrate: invalid int value: '0'"},
      {{"--serial"}, "argument --serial: expected one argument"},
      {{"--serial2", "--serial", "x"}, "argument --serial2: expected one argument"},
      {{"--help=yes"}, "argument --help: ignored explicit argument 'yes'"},
      {{}, "nothing to do: give --serial PORT and the image files"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"zalt-miniloader"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    FlasherIo io;
    io.out = &out;
    io.err = &err;
    EXPECT_EQ(flasherMain(argv, io), 2) << c.error;
    EXPECT_EQ(err.str(),
              flasherUsage("zalt-miniloader") + "\nzalt-miniloader: error: " + c.error + "\n");
    EXPECT_EQ(out.str(), "");
  }
}

// Each text must appear in the help output. "the --serial port is\n" also checks that the line
// break in the option text is kept.
TEST(StandaloneFlasherArgs, HelpListsTheOptions) {
  std::ostringstream out, err;
  FlasherIo io;
  io.out = &out;
  io.err = &err;
  EXPECT_EQ(flasherMain({"zalt-miniloader", "--help"}, io), 0);
  for (const char* text :
       {"serial port name", "serial port baud rate", "(default 57600)",
        "bootloader serial port name", "--serial2 SERIAL2", "the --serial port is\n", "--no-prompt",
        "--version", "example:", "exit status: 0 "}) {
    EXPECT_NE(out.str().find(text), std::string::npos) << text << "\n" << out.str();
  }
  EXPECT_EQ(err.str(), "");
}

TEST(StandaloneFlasherArgs, VersionAndNoPrompt) {
  std::ostringstream out, err;
  FlasherIo io;
  io.out = &out;
  io.err = &err;
  EXPECT_EQ(flasherMain({"zalt-miniloader", "--version"}, io), 0);
  // rfind with position 0 matches only at the start, so this checks the output begins with the
  // program name and a space.
  EXPECT_EQ(out.str().rfind("zalt-miniloader ", 0), 0u) << out.str();
  EXPECT_TRUE(parseFlasherArgs({"--no-prompt", "a.bin"}).options.noPrompt);
  EXPECT_FALSE(parseFlasherArgs({"a.bin"}).options.noPrompt);
}

// The 22-byte wake-up frame followed by the 7-byte restart frame: the 29 bytes that the tests
// compare with the start of what a device received.
Bytes restartFrames() {
  Bytes frames = wakeUpFrame();
  const Bytes restart = bootloaderRestartFrame();
  frames.insert(frames.end(), restart.begin(), restart.end());
  return frames;
}

// The requests of one full cycle for an image of `size` bytes.
std::size_t cycleRequests(std::size_t size) { return 1 + 1 + (size + 47) / 48 + 1 + 1; }

// Two images on one port: 7 + 6 = 13 requests, the first erase at index 0, and the second cycle
// starting at index 7 right after the first restart.
TEST(StandaloneFlasher, TwoFilesOnTheSamePort) {
  ScriptedBootloader device;
  const Bytes first(100, 0x11), second(60, 0x22);
  ImageFile a("flasher_a.bin", first), b("flasher_b.bin", second);
  FlasherRun run;
  EXPECT_EQ(run({device.path(), 115200, std::nullopt, {a.path(), b.path()}}), 0);

  const std::size_t total = cycleRequests(100) + cycleRequests(60);
  ASSERT_TRUE(device.waitForRequests(total));
  const Bytes received = device.received();
  // The restart frames come before any bootloader traffic.
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 29), restartFrames());
  const auto requests = device.requests();
  ASSERT_EQ(requests.size(), total);
  // Cycle 1 then cycle 2, each erase ... restart.
  EXPECT_TRUE(testing::isErase(requests[0]));
  EXPECT_TRUE(testing::isRestart(requests[cycleRequests(100) - 1]));
  EXPECT_TRUE(testing::isErase(requests[cycleRequests(100)]));
  EXPECT_TRUE(testing::isRestart(requests.back()));
  // The request before each restart carries the image's size: 100 here and 60 for the second
  // image.
  EXPECT_EQ(requests[cycleRequests(100) - 2].data, (Bytes{0, 100, 0, 0, 0}));
  EXPECT_EQ(requests[total - 2].data, (Bytes{0, 60, 0, 0, 0}));

  const std::string out = run.out.str();
  EXPECT_EQ(out.rfind("Reset to bootloader\n\nErasing started\nErase completed in ", 0), 0u) << out;
  // find and rfind differ only when "Written in" appears at least twice, once per upload.
  EXPECT_NE(out.find("\nWritten in "), out.rfind("\nWritten in ")) << "two uploads";
  // A single prompt at the end, after both uploads.
  EXPECT_EQ(run.prompts, std::vector<std::string>{"Press enter to exit..."});
}

TEST(StandaloneFlasher, AFailedFileDoesNotStopTheNext) {
  // The first erase is refused; the second file is still written.
  ScriptedBootloader device([](const Message&, std::size_t index) {
    // Index 0 is the first request, so only the first image's erase gets the refusal reply.
    return index == 0 ? ScriptedReply{1} : ScriptedReply{};
  });
  ImageFile a("flasher_fail_a.bin", Bytes(10, 1)), b("flasher_fail_b.bin", Bytes(10, 2));
  FlasherRun run;
  EXPECT_EQ(run({device.path(), 115200, std::nullopt, {a.path(), b.path()}}), 1);
  // One refused erase followed by a full cycle for the second 10-byte image: 1 + 5 requests.
  ASSERT_TRUE(device.waitForRequests(1 + cycleRequests(10)));
  const auto requests = device.requests();
  EXPECT_TRUE(testing::isErase(requests[0]));
  EXPECT_TRUE(testing::isErase(requests[1]));
  // The second image ends up on the device even though the run's status is 1.
  EXPECT_EQ(device.image(), Bytes(10, 2));
  EXPECT_NE(run.out.str().find("Erase failed"), std::string::npos);
}

// An upload that fails after the erase says so, with its attempts; one that
// fails at the erase leaves the firmware as it was and says nothing of it.
TEST(StandaloneFlasher, AFailureAfterTheEraseSaysTheAutopilotIsLeftWithoutFirmware) {
  struct Case {
    const char* name;
    testing::Script script;
    std::string said;  // empty: no such line
  };
  // "only erases answered" gets no reply to any later request, so each attempt fails after its
  // erase and the message counts 3. "chunk refused" refuses writes longer than 5 bytes, so the
  // first chunk fails, ending the upload after 1 attempt. "erase refused" never gets past the
  // erase, so no warning is printed.
  const std::vector<Case> cases = {
      {"only erases answered",
       [](const Message& m, std::size_t) {
         return testing::isErase(m) ? ScriptedReply{} : ScriptedReply{std::nullopt};
       },
       "Upload failed after 3 attempts: the autopilot is left without firmware; run the upload "
       "again\n"},
      {"chunk refused",
       [](const Message& m, std::size_t) {
         return testing::isWrite(m) && m.data.size() > 5 ? ScriptedReply{3} : ScriptedReply{};
       },
       "Upload failed after 1 attempt: the autopilot is left without firmware; run the upload "
       "again\n"},
      {"erase refused", [](const Message&, std::size_t) { return ScriptedReply{1}; }, ""},
  };
  for (const auto& c : cases) {
    ScriptedBootloader device(c.script);
    ImageFile a("flasher_left_erased.bin", Bytes(10, 1));
    FlasherRun run;
    run.io.writer.replyTimeout = 0.1;  // what matters comes anyway, or never
    EXPECT_EQ(run({device.path(), 115200, std::nullopt, {a.path()}}), 1) << c.name;
    const std::string out = run.out.str();
    if (c.said.empty()) {
      EXPECT_EQ(out.find("left without firmware"), std::string::npos) << c.name << "\n" << out;
    } else {
      ASSERT_GE(out.size(), c.said.size()) << c.name;
      // The warning must be the very last output.
      EXPECT_EQ(out.substr(out.size() - c.said.size()), c.said) << c.name << "\n" << out;
    }
    // No failed upload restarts the board.
    for (const Message& m : device.requests()) EXPECT_FALSE(testing::isRestart(m)) << c.name;
  }
}

// The restart frames go to the first port, and the whole cycle runs on the second.
TEST(StandaloneFlasher, SecondPortForTheBootloader) {
  ScriptedBootloader app, boot;
  ImageFile a("flasher_s2.bin", Bytes(50, 0x7E));
  FlasherRun run;
  EXPECT_EQ(run({app.path(), 115200, boot.path(), {a.path()}}), 0);
  ASSERT_TRUE(boot.waitForRequests(cycleRequests(50)));
  // The first port received only the 29 restart bytes and sent no requests.
  EXPECT_EQ(app.received(), restartFrames()) << "only the restart frames on the first port";
  EXPECT_TRUE(app.requests().empty());
  EXPECT_EQ(boot.image(), Bytes(50, 0x7E));
  // The waiting line appears once, right after the reset line, and is ended by the newline before
  // the upload's output.
  EXPECT_EQ(run.out.str().rfind("Reset to bootloader\n\rWaiting for port to be ready...\n"
                                "Erasing started",
                                0),
            0u)
      << run.out.str();
}

TEST(StandaloneFlasher, OnlyTheSecondPortGiven) {
  ScriptedBootloader boot;
  ImageFile a("flasher_only_s2.bin", Bytes(5, 3));
  FlasherRun run;
  // An empty --serial fails to open, and the stream's message ends with the empty name. Because
  // --serial2 is given, nothing else is printed and the restart frames go to the second port.
  EXPECT_EQ(run({"", 115200, boot.path(), {a.path()}}), 0);
  ASSERT_TRUE(boot.waitForRequests(cycleRequests(5)));
  const Bytes received = boot.received();
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 29), restartFrames());
  EXPECT_EQ(run.out.str().rfind("Could not open serial port \nReset to bootloader\n", 0), 0u)
      << run.out.str();
}

TEST(StandaloneFlasher, NoUsablePort) {
  FlasherRun run;
  // With no port at all, the run prints the stream's message, the missing --serial line, and then
  // waits at the wrong-ports prompt.
  EXPECT_EQ(run({"", 115200, std::nullopt, {}}), 1);
  EXPECT_EQ(run.out.str(), "Could not open serial port \nNo serial port given (--serial)\n");
  EXPECT_EQ(run.prompts, std::vector<std::string>{"Wrong ports. Press enter to exit..."});

  // With a second port that does not open either, the run ends on its error.
  FlasherRun second;
  const std::string missing = ::testing::TempDir() + "/no_such_tty";
  // Here opening --serial2 fails, so SerialError leaves runFlasher with no prompt.
  EXPECT_THROW(second({"", 115200, missing, {}}), trov::SerialError);
  EXPECT_EQ(second.out.str(),
            "Could not open serial port \nCould not open serial port " + missing + "\n");
  EXPECT_TRUE(second.prompts.empty());
}

// Scripts skip both prompts with --no-prompt.
TEST(StandaloneFlasher, NoPromptEndsWithoutWaiting) {
  FlasherRun wrong;
  FlasherOptions options{"", 115200, std::nullopt, {}};
  options.noPrompt = true;
  // With neither port and noPrompt set, "Wrong ports." replaces the prompt.
  EXPECT_EQ(wrong(options), 1);
  EXPECT_EQ(wrong.out.str(),
            "Could not open serial port \nNo serial port given (--serial)\nWrong ports.\n");
  EXPECT_TRUE(wrong.prompts.empty());

  ScriptedBootloader device;
  ImageFile a("flasher_no_prompt.bin", Bytes(100, 0x5A));
  FlasherRun run;
  // A full upload with noPrompt still returns 0 and asks nothing.
  options = {device.path(), 115200, std::nullopt, {a.path()}};
  options.noPrompt = true;
  EXPECT_EQ(run(options), 0) << run.out.str();
  EXPECT_TRUE(run.prompts.empty());
  EXPECT_EQ(device.image(), Bytes(100, 0x5A));
}

TEST(StandaloneFlasher, PortThatCannotBeOpenedSaysWhy) {
  // The holder keeps the pseudo-terminal open, so the run's open finds the port busy.
  trov::testing::PtyPair busy;
  trov::SerialPort holder(busy.slavePath, 115200);  // another program has it
  ImageFile notATty("flasher_not_a_tty", Bytes(4, 0));
  const std::string missing = ::testing::TempDir() + "/no_such_tty";
  struct Case {
    std::string port;
    std::string reason;
  };
  // A missing path, a busy port and a regular file: each reason line must follow the stream's own
  // line exactly, and each run ends at the wrong-ports prompt.
  const std::vector<Case> cases = {
      {missing, missing + ": No such file or directory"},
      {busy.slavePath, busy.slavePath + ": port is busy (held by another program)"},
      {notATty.path(), notATty.path() + ": not a serial port"},
  };
  for (const auto& c : cases) {
    FlasherRun run;
    EXPECT_EQ(run({c.port, 115200, std::nullopt, {}}), 1);
    EXPECT_EQ(run.out.str(), "Could not open serial port " + c.port + "\n" + c.reason + "\n");
    EXPECT_EQ(run.prompts, std::vector<std::string>{"Wrong ports. Press enter to exit..."});
  }
}

// With no image files the board is still sent the restart frames, the run returns 0, and the final
// prompt is shown.
TEST(StandaloneFlasher, NoFilesStillRestartsAndPrompts) {
  ScriptedBootloader device;
  FlasherRun run;
  EXPECT_EQ(run({device.path(), 115200, std::nullopt, {}}), 0);
  // The short pause gives the device side time to take in the written bytes before they are
  // compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(device.received(), restartFrames());
  EXPECT_EQ(run.out.str(), "Reset to bootloader\n");
  EXPECT_EQ(run.prompts, std::vector<std::string>{"Press enter to exit..."});
}

// A good image comes first and a bad one second. The whole run must stop with status 1, nothing
// written to the device, only the error on stderr, and nothing on stdout.
TEST(StandaloneFlasher, UnreadableOrEmptyImageStopsBeforeTheBoardIsTouched) {
  ImageFile good("flasher_good.bin", Bytes(10, 1));
  ImageFile empty("flasher_empty.bin", Bytes{});
  const std::string missing = ::testing::TempDir() + "/flasher_missing.bin";
  struct Case {
    std::string path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {missing, "zalt-miniloader: Cannot read image file " + missing + ": no such file\n"},
      {empty.path(), "zalt-miniloader: Image file " + empty.path() + " is empty\n"},
  };
  for (const auto& c : cases) {
    ScriptedBootloader device;
    FlasherRun run;
    EXPECT_EQ(run({device.path(), 115200, std::nullopt, {good.path(), c.path}}), 1);
    // After the pause, any stray bytes would have had time to show up at the device.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(device.received().empty()) << c.path;
    EXPECT_EQ(run.err.str(), c.err);
    EXPECT_EQ(run.out.str(), "");
  }
}

// The port is held for 150 ms while tryOpen allows 2 s, so the reopen must succeed well under 1 s.
TEST(FlasherTryOpen, WaitsForABusyPort) {
  trov::testing::PtyPair pty;
  std::ostringstream console;
  SerialStream stream(pty.slavePath, 115200, console);
  stream.close();

  // Another program holds the port for 150 ms.
  auto holder = std::make_unique<trov::SerialPort>(pty.slavePath, 115200);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    holder.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  // With retries every 20 ms, several attempts fail before the holder lets go.
  tryOpen(stream, 2.0, 0.02);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  release.join();
  EXPECT_TRUE(stream.isOpen());
  EXPECT_LT(took, 1.0);
  const std::string out = console.str();
  const std::string line = "\rWaiting for port to be ready...";
  ASSERT_FALSE(out.empty());
  // The console may hold only whole copies of the waiting line, with no error text between them.
  EXPECT_EQ(out.size() % line.size(), 0u);
  for (std::size_t i = 0; i < out.size(); i += line.size()) {
    EXPECT_EQ(out.substr(i, line.size()), line);
  }
  EXPECT_EQ(out.find("Could not open"), std::string::npos);
}

// The port stays held past the 0.1 s time-out, so tryOpen returns quietly with the stream closed.
TEST(FlasherTryOpen, GivesUpAndTheNextUseFails) {
  trov::testing::PtyPair pty;
  std::ostringstream console;
  SerialStream stream(pty.slavePath, 115200, console);
  stream.close();
  trov::SerialPort holder(pty.slavePath, 115200);
  tryOpen(stream, 0.1, 0.02);
  EXPECT_FALSE(stream.isOpen());
  // Both the flush and the read are calls on the closed stream and throw.
  EXPECT_THROW(stream.flush(), trov::SerialError);
  EXPECT_THROW(stream.read(), trov::SerialError);
  // The error is reported on the stream's console when the stream is next used, not by tryOpen.
  EXPECT_NE(console.str().find("Serial port error\n"), std::string::npos);
}

// The program itself, with standard input not a terminal: the final prompt
// returns at once.
TEST(StandaloneFlasherProgram, UploadsOneImage) {
  // The program runs with its standard input not a terminal, so waitForEnter prints the prompt and
  // a newline without waiting.
  ScriptedBootloader device;
  ImageFile a("flasher_program.bin", Bytes(100, 0x5A));
  const auto [status, out] =
      testing::runFlasherProgram("--baud 115200 --serial " + device.path() + " " + a.path());
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("Reset to bootloader\n\nErasing started\n", 0), 0u) << out;
  // A 100-byte image goes out in chunks of 48, 48 and 4 bytes, so the last progress line before
  // "Written in" is 96.0%.
  EXPECT_NE(out.find("\rCompleted: 96.0%\nWritten in "), std::string::npos) << out;
  // "Press enter to exit..." is 22 characters, and the newline added off a terminal makes the last
  // 23.
  EXPECT_EQ(out.substr(out.size() - 23), "Press enter to exit...\n") << out;
  EXPECT_EQ(device.image(), Bytes(100, 0x5A));

  // Off a terminal every chunk's line is printed; --no-prompt ends the run
  // on the upload's last line.
  ScriptedBootloader again;
  // Without --baud the default 57600 is used.
  const auto [status2, out2] =
      testing::runFlasherProgram("--no-prompt --serial " + again.path() + " " + a.path());
  EXPECT_EQ(status2, 0) << out2;
  EXPECT_EQ(out2.find("Press enter"), std::string::npos) << out2;
  // Off a terminal the progress line for each chunk appears: 0.0%, 48.0% and 96.0% for 100 bytes.
  EXPECT_NE(out2.find("\rCompleted: 0.0%\rCompleted: 48.0%\rCompleted: 96.0%\nWritten in "),
            std::string::npos)
      << out2;
}

}  // namespace
}  // namespace miniloader
