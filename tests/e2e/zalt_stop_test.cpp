// End-to-end tests of how zalt ends when it cannot go on as asked: stopped
// by SIGINT or SIGTERM in each kind of step (one board and every board at
// once, with the records kept), over a file-size limit, with a board that an
// upload left erased, with firmware images that are not regular files, and
// with report files that cannot take a record. zalt runs as a child process in a scratch directory against
// zalt-board instances (and scripted bootloaders) on pseudo-terminals, named
// with --port.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "miniloader/testing/scripted_bootloader.h"
#include "provisioning/command_serial.h"
#include "provisioning/events.h"
#include "sim/testing/board_process.h"
#include "tests/e2e/zalt_fixture.h"

namespace {

namespace fs = std::filesystem;
using miniloader::testing::ScriptedBootloader;
using miniloader::testing::ScriptedReply;
using sim::testing::BoardProcess;

using zalt_e2e::zaltProgram;
std::string espProgram() { return std::string(ZALT_BIN_DIR) + "/espflash/zalt-esp"; }

// Generous bounds: a run that misses its stop is killed at the bound and
// reported with status -1.
constexpr auto RUN_BOUND = std::chrono::seconds(60);

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A signal sent once `marker` has appeared `times` times on the output.
struct SignalAt {
  std::string marker;
  int signal;
  std::size_t times = 1;
};

// A bootloader that acknowledges the erase and then answers nothing: the
// upload fails after the board's flash was erased.
ScriptedReply eraseThenSilence(const miniloader::Message& request, std::size_t) {
  if (miniloader::testing::isErase(request)) return {};
  return {std::nullopt};
}

class ZaltStop : public zalt_e2e::ZaltFixture {
 protected:
  // Runs zalt in the scratch directory; sends it each of `signals` in turn,
  // once its marker is on the standard output.
  BoardProcess::Outcome zaltSignalled(const std::vector<std::string>& args,
                                      const std::vector<SignalAt>& signals) const {
    std::size_t sent = 0;
    return BoardProcess::runProgram(zaltProgram(), args, RUN_BOUND, dir_.string(),
                                    [&](const std::string& out, pid_t pid) {
                                      while (sent < signals.size() &&
                                             occurrences(out, signals[sent].marker) >=
                                                 signals[sent].times) {
                                        ::kill(pid, signals[sent++].signal);
                                      }
                                    });
  }
  // The same with one signal (none when `marker` is empty).
  BoardProcess::Outcome zalt(const std::vector<std::string>& args, const std::string& marker = "",
                             int signal = 0) const {
    if (marker.empty()) return zaltSignalled(args, {});
    return zaltSignalled(args, {{marker, signal}});
  }

  // The records of report.jsonl, in order.
  std::vector<rapidjson::Document> records() const {
    std::vector<rapidjson::Document> all;
    std::istringstream in(read("report.jsonl"));
    for (std::string line; std::getline(in, line);) {
      rapidjson::Document doc;
      doc.Parse(line.c_str());
      EXPECT_FALSE(doc.HasParseError()) << line;
      if (!doc.HasParseError()) all.push_back(std::move(doc));
    }
    return all;
  }
  // A record's step by name (null when it has none).
  static const rapidjson::Value* step(const rapidjson::Document& record, const std::string& name) {
    for (const auto& s : record["steps"].GetArray()) {
      if (s["name"].GetString() == name) return &s;
    }
    return nullptr;
  }
  static std::string outcomeOf(const rapidjson::Document& record, const std::string& name) {
    const rapidjson::Value* s = step(record, name);
    return s ? (*s)["outcome"].GetString() : "none";
  }
  static std::string stopNote(const rapidjson::Document& record, const std::string& name) {
    const rapidjson::Value* s = step(record, name);
    if (!s || !(*s)["detail"].HasMember("stop")) return "";
    return (*s)["detail"]["stop"].GetString();
  }
  // Puts the board on `port` into its bootloader.
  void intoBootloader(const std::string& port) const {
    ASSERT_EQ(zalt({"--port", port, "--tr_reset_bootloader"}).status, 0);
  }

  // Files in the scratch directory whose names end with `suffix`.
  std::vector<std::string> filesEndingWith(const std::string& suffix) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const auto name = e.path().filename().string();
      if (name.ends_with(suffix)) names.push_back(name);
    }
    return names;
  }
};

// --- SIGINT and SIGTERM ---------------------------------------------------------

TEST_F(ZaltStop, SigintDuringAnEspWriteSwitchesTheChipBackAndExits130) {
  // Paced, and garbling bytes while host and chip disagree on the rate, as a
  // real UART does: a chip left at 460800 would not answer at 115200.
  const auto port = board("esp", {"--esp-only", "--check-baud", "on", "--baud", "115200"});
  const auto image = makeImage("big.bin", 1 << 20, 1);
  // The first stop lets the write go on; the second abandons it.
  auto run = zaltSignalled({"--port", port, "--esp_baudrate", "460800", "--esp_firmware", image},
                           {{"Writing at 0x", SIGINT}, {"finishing the upload on " + port, SIGINT}});
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "finishing the upload on " + port + " before stopping; do not unplug"))
      << run.out;
  EXPECT_TRUE(has(run.out, "Changing baud rate back to 115200")) << run.out;
  EXPECT_TRUE(has(run.out, "Writing ESP firmware -- failure")) << run.out;
  EXPECT_TRUE(has(run.err, "zalt: interrupted")) << run.err;

  auto mac = BoardProcess::runProgram(espProgram(), {"-p", port, "read_mac"}, RUN_BOUND);
  EXPECT_EQ(mac.status, 0) << mac.out << mac.err;
  EXPECT_TRUE(has(mac.out, "MAC: ")) << mac.out;
  EXPECT_EQ(state("esp")["esp32"]["baud"].GetInt(), 115200);
}

struct StopCase {
  const char* name;
  std::vector<std::string> boardOptions;
  std::vector<std::string> args;  // after --port <board>
  const char* marker;             // the signal goes once this is on the output
  int signal;
  std::vector<std::string> shown;  // on the output
  std::string neverShown;          // a later step that must not run
  double bridgeValue;              // BoardTavikMini_modules_uMux afterwards
};

TEST_F(ZaltStop, ASignalEndsTheStepInProgressAndRunsNoLaterStep) {
  const std::vector<StopCase> cases = {
      // The countdown after the bridge parameters; the reset never comes.
      {"countdown",
       {},
       {"--tr_esp_reset_bootloader", "--sys_wait_parameters", "600"},
       "Timeout, waiting while the parameters are being written: ",
       SIGTERM,
       {"Writing parameters -- SUCCESS!"},
       "Resetting AP board -- ongoing...",
       2.0},
      // An autopilot operation waiting for answers (a slow board re-reads
      // its list); the bridge parameters are never written.
      {"autopilot operation",
       {"--latency", "0.02"},
       {"--tr_check_parameters_not_null", "--tr_esp_transfer_bridge_state"},
       "parameters subjected to checking are: ",
       SIGINT,
       {"Checking parameters are not null -- failure"},
       "Writing parameters -- ongoing...",
       0.0},
      // A session being opened: nothing is dumped.
      {"session opening",
       {"--latency", "0.02"},
       {"--tr_dump_parameters", "--tr_check_parameters_not_null"},
       "using port ",
       SIGTERM,
       {},
       "-- ongoing...",
       0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = board("b", c.boardOptions);
    std::vector<std::string> args{"--port", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = zalt(args, c.marker, c.signal);
    EXPECT_EQ(run.status, 128 + c.signal) << run.out << run.err;
    for (const auto& line : c.shown) EXPECT_TRUE(has(run.out, line)) << line << "\n" << run.out;
    EXPECT_FALSE(has(run.out, c.neverShown)) << run.out;
    EXPECT_TRUE(has(run.err, "zalt: interrupted")) << run.err;
    EXPECT_TRUE(filesEndingWith(".properties").empty());
    EXPECT_TRUE(filesEndingWith(".tmp").empty());
    const auto s = state("b");
    EXPECT_EQ(parameters(s).at("BoardTavikMini_modules_uMux"), c.bridgeValue);
    EXPECT_EQ(modes(s), std::vector<std::string>{"autopilot"}) << "never reset";
  }
}

TEST_F(ZaltStop, ASecondSigintAbandonsAFirmwareUploadAndSaysTheBoardWasLeftErased) {
  const auto port = board("b");
  intoBootloader(port);
  const auto image = makeImage("fw.bin", 4 << 20, 2);
  auto run = zaltSignalled({"--port", port, "--tr_firmware", image, "--report", "report.jsonl"},
                           {{"Erase completed in ", SIGINT}, {"finishing the upload on " + port, SIGINT}});
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "Error: Interrupted")) << run.out;
  EXPECT_TRUE(has(run.out, "Device \"" + port + " - left without firmware")) << run.out;
  const auto s = state("b");
  EXPECT_EQ(s["bootloader"]["erases"].GetInt(), 1);
  EXPECT_FALSE(s["bootloader"]["image_complete"].GetBool());
  const auto all = records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_STREQ(all[0]["outcome"].GetString(), "stopped");
  EXPECT_EQ(outcomeOf(all[0], "ap_firmware"), "stopped");
  EXPECT_EQ(stopNote(all[0], "ap_firmware"), "abandoned by a second stop");
}

// --all_ports: a stop while the boards open their sessions ends every one
// at once, and each still gets its record and its row in the summary.
TEST_F(ZaltStop, AStopWhileSessionsOpenKeepsARecordOfEveryBoard) {
  std::vector<std::string> args{"--all_ports", "--report", "report.jsonl", "--tr_dump_parameters",
                                "--tr_check_parameters_not_null"};
  std::vector<std::string> ports;
  for (const char* name : {"b1", "b2", "b3"}) {
    ports.push_back(board(name, {"--latency", "0.02"}));
    args.insert(args.end(), {"--port", ports.back()});
  }
  auto run = zaltSignalled(args, {{"using port ", SIGINT, ports.size()}});
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_TRUE(has(run.err, "zalt: interrupted")) << run.err;
  EXPECT_FALSE(has(run.out, "-- ongoing...")) << run.out;
  EXPECT_TRUE(has(run.out, "parameter_dump  not_null_check")) << "the summary\n" << run.out;
  EXPECT_EQ(occurrences(run.out, "STOPPED"), ports.size()) << run.out;
  const auto all = records();
  ASSERT_EQ(all.size(), ports.size()) << read("report.jsonl");
  for (const auto& record : all) {
    SCOPED_TRACE(record["port"].GetString());
    EXPECT_STREQ(record["outcome"].GetString(), "stopped");
    EXPECT_EQ(outcomeOf(record, "parameter_dump"), "stopped");
    EXPECT_EQ(outcomeOf(record, "not_null_check"), "skipped");
  }
  EXPECT_TRUE(filesEndingWith(".properties").empty());
}

// --all_ports: a stop while the boards' flash is being written lets every
// upload finish, saying so; the records say so too.
TEST_F(ZaltStop, AStopDuringUploadsLetsThemFinish) {
  std::vector<std::string> ports;
  for (const char* name : {"b1", "b2"}) {
    ports.push_back(board(name));
    intoBootloader(ports.back());
  }
  const auto image = makeImage("fw.bin", 768 << 10, 6);  // the board takes 1 MiB
  std::vector<std::string> args{"--all_ports", "--report", "report.jsonl", "--tr_firmware", image};
  for (const auto& port : ports) args.insert(args.end(), {"--port", port});
  auto run = zaltSignalled(args, {{"Erase completed in ", SIGINT, ports.size()}});
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  for (const auto& port : ports) {
    EXPECT_TRUE(has(run.out, "finishing the upload on " + port + " before stopping; do not unplug"))
        << run.out;
  }
  EXPECT_EQ(occurrences(run.out, "Writing FW -- SUCCESS!"), ports.size()) << run.out;
  const auto all = records();
  ASSERT_EQ(all.size(), ports.size()) << read("report.jsonl");
  for (const auto& record : all) {
    SCOPED_TRACE(record["port"].GetString());
    EXPECT_EQ(outcomeOf(record, "ap_firmware"), "succeeded");
    EXPECT_EQ(stopNote(record, "ap_firmware"), "finished before stopping");
  }
  for (const char* name : {"b1", "b2"}) {
    const auto s = state(name);
    EXPECT_TRUE(s["bootloader"]["image_complete"].GetBool()) << name;
  }
}

// --- a file-size limit ----------------------------------------------------------

TEST_F(ZaltStop, FileSizeLimitFailsTheDumpWithoutLeavingAFile) {
  const auto port = board("b");
  // A first dump fills the description cache, which the limit would refuse.
  ASSERT_EQ(zalt({"--port", port, "--tr_dump_parameters"}).status, 0);
  for (const auto& name : filesEndingWith(".properties")) fs::remove(path(name));
  auto run = BoardProcess::runProgram(
      "/bin/bash",
      {"-c", "ulimit -f 1; exec " + zaltProgram() + " --port " + port + " --tr_dump_parameters"},
      RUN_BOUND, dir_.string());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "Could not write parameters to \"")) << run.out;
  EXPECT_TRUE(has(run.out, ".properties\": write: File too large")) << run.out;
  EXPECT_TRUE(has(run.out, "Saving parameters into file -- failure")) << run.out;
  EXPECT_TRUE(filesEndingWith(".properties").empty()) << "no partial backup";
  EXPECT_TRUE(filesEndingWith(".tmp").empty());
}

// --- a board left erased --------------------------------------------------------

TEST_F(ZaltStop, UploadThatFailsAfterTheEraseFailsTheRunEvenWhenAnotherBoardTakesIt) {
  ScriptedBootloader erasedOnly(eraseThenSilence);
  const auto good = board("good");
  ASSERT_EQ(zalt({"--port", good, "--tr_reset_bootloader"}).status, 0);
  const auto image = makeImage("fw.bin", 3000, 3);
  auto run = zalt({"--port", erasedOnly.path(), "--port", good, "--tr_firmware", image});
  EXPECT_EQ(run.status, 1) << run.out;
  const std::string report = "Device \"" + erasedOnly.path() +
                             " - left without firmware: the upload failed after the erase; run "
                             "the firmware upload again";
  const auto failure = run.out.find("Writing FW -- failure");
  const auto success = run.out.find("Writing FW -- SUCCESS!");
  const auto said = run.out.find(report);
  ASSERT_NE(failure, std::string::npos) << run.out;
  ASSERT_NE(success, std::string::npos) << run.out;
  ASSERT_NE(said, std::string::npos) << run.out;
  EXPECT_LT(failure, success);
  EXPECT_LT(success, said) << "said after the walk";
  EXPECT_FALSE(has(run.out, "Device \"" + good + " - left")) << run.out;
  EXPECT_EQ(std::string(state("good")["ap_firmware"]["md5"].GetString()),
            base::md5Hex(read("fw.bin")));
}

TEST_F(ZaltStop, TheWindowsStatusSaysWhichBoardWasLeftErased) {
  // The sequencer in process, as the window runs it.
  ScriptedBootloader erasedOnly(eraseThenSilence);
  ScriptedBootloader good;
  const auto image = makeImage("fw.bin", 500, 4);
  std::vector<std::string> statuses;
  auto handle = zalt::on_status_changed.add_subscriber(
      [&](const zalt::EventArgs& args) { statuses.push_back(args.text().value_or("")); });
  zalt::CommandSerial sequencer(zalt::parse_arguments(
      {"zalt", "--port", erasedOnly.path(), "--port", good.path(), "--tr_firmware", image}));
  sequencer();
  zalt::on_status_changed.remove_subscriber(handle);
  EXPECT_FALSE(sequencer.succeeded());
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "Device \"" + erasedOnly.path() +
                                 " - left without firmware: the upload failed after the erase; "
                                 "run the firmware upload again");
  const std::string written = read("fw.bin");
  EXPECT_EQ(good.image(), trov::Bytes(written.begin(), written.end()));
}

TEST_F(ZaltStop, AFailureBeforeTheEraseLeavesNothingToReport) {
  // The bootloader refuses the erase: the flash is as it was.
  ScriptedBootloader refuses(
      [](const miniloader::Message&, std::size_t) { return ScriptedReply{std::uint8_t{1}}; });
  const auto image = makeImage("fw.bin", 500, 5);
  auto run = zalt({"--port", refuses.path(), "--tr_firmware", image});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(has(run.out, "Erase failed")) << run.out;
  EXPECT_FALSE(has(run.out, "left without firmware")) << run.out;
}

// --- images that are not regular files -------------------------------------------

struct ImageCase {
  const char* option;
  const char* image;  // "@fifo", "@huge" or a path
  const char* message;
};

TEST_F(ZaltStop, ImagesThatAreNoRegularFilesAreRefusedBeforeAnyRead) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  { std::ofstream huge(path("huge"), std::ios::binary); }
  fs::resize_file(path("huge"), (16u << 20) + 1);  // sparse
  const std::vector<ImageCase> cases = {
      {"--tr_firmware", "@fifo", "Error: Cannot read image file @: not a regular file"},
      {"--tr_firmware", "/dev/zero", "Error: Cannot read image file @: not a regular file"},
      {"--tr_firmware", "@huge", "Error: Cannot read image file @: larger than 16 MiB"},
      {"--esp_firmware", "@fifo", "Could not open @: not a regular file"},
      {"--esp_firmware", "/dev/zero", "Could not open @: not a regular file"},
      {"--esp_firmware", "@huge", "Could not open @: larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.image);
    const bool esp = std::string(c.option) == "--esp_firmware";
    const auto port =
        board("b", esp ? std::vector<std::string>{"--esp-only"} : std::vector<std::string>{});
    if (!esp) {
      ASSERT_EQ(zalt({"--port", port, "--tr_reset_bootloader"}).status, 0);
    }
    const std::string image = c.image[0] == '@' ? path(c.image + 1) : c.image;
    auto run = zalt({"--port", port, c.option, image});
    EXPECT_EQ(run.status, 1) << run.out;
    std::string message = c.message;
    message.replace(message.find('@'), 1, image);
    EXPECT_TRUE(has(run.out, message + "\n")) << run.out;
    const auto s = state("b");
    if (esp) {
      EXPECT_EQ(s["link"]["rx_bytes"].GetUint64(), 0u) << "the port was never touched";
    } else {
      EXPECT_EQ(s["bootloader"]["erases"].GetInt(), 0);
    }
  }
}

// An ESP32 write: a stop before the flash is touched (the chip not yet
// synced) ends it at once; a stop while the flash is written lets it finish.
struct EspStopCase {
  const char* name;
  std::vector<std::string> boardOptions;
  const char* marker;
  std::string outcome;  // the step's
  std::string note;     // its "stop" detail
  bool written;         // the image is in the chip's flash
};

TEST_F(ZaltStop, AnEspWriteFinishesOnlyOnceTheFlashIsTouched) {
  const std::vector<EspStopCase> cases = {
      {"during the sync", {"--esp-ignore-syncs", "1000"}, "Connecting...", "stopped", "", false},
      {"while writing", {}, "Writing at 0x", "succeeded", "finished before stopping", true},
  };
  // About a second and a half at 460800 baud.
  const auto image = makeImage("esp.bin", 64 << 10, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options{"--esp-only", "--baud", "115200"};
    options.insert(options.end(), c.boardOptions.begin(), c.boardOptions.end());
    const auto port = board("esp", options);
    fs::remove(path("report.jsonl"));
    auto run = zalt({"--port", port, "--esp_baudrate", "460800", "--esp_firmware", image, "--report",
                     "report.jsonl"},
                    c.marker, SIGINT);
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    EXPECT_EQ(has(run.out, "finishing the upload on " + port + " before stopping; do not unplug"),
              c.written)
        << run.out;
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(outcomeOf(all[0], "esp32_write"), c.outcome);
    EXPECT_EQ(stopNote(all[0], "esp32_write"), c.note);
    const auto s = state("esp");
    bool written = false;
    for (const auto& r : s["esp32"]["regions"].GetArray()) {
      written = written || std::string(r["md5"].GetString()) == base::md5Hex(read("esp.bin"));
    }
    EXPECT_EQ(written, c.written);
  }
}

// --- the report file -------------------------------------------------------------

// A report that cannot take a record is refused before any board is
// touched, alone or with --all_ports (a FIFO without reader would hang the
// run once every board was done).
TEST_F(ZaltStop, AReportThatCannotTakeARecordIsRefusedBeforeAnyBoard) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directories(path("folder"));
  struct ReportCase {
    std::string report;
    std::string reason;
  };
  const std::vector<ReportCase> cases = {
      {path("fifo"), "not a regular file"},
      {path("folder"), "is a directory"},
      {path("missing") + "/report.jsonl", "the folder " + path("missing") + " does not exist"},
  };
  for (const bool every : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.report + (every ? " --all_ports" : ""));
      const auto port = board("b");
      std::vector<std::string> args{"--port", port, "--tr_dump_parameters", "--report", c.report};
      if (every) args.push_back("--all_ports");
      auto run = zalt(args);
      EXPECT_EQ(run.status, 2) << run.out << run.err;
      EXPECT_TRUE(has(run.err, "zalt: cannot append records to the report file \"" + c.report +
                                   "\": " + c.reason))
          << run.err;
      EXPECT_FALSE(has(run.out, "using port")) << run.out;
      EXPECT_EQ(state("b")["link"]["rx_bytes"].GetUint64(), 0u) << "the board was never touched";
      EXPECT_FALSE(fs::exists(path("missing")));
    }
  }
}

// A report whose last line was cut short keeps it, and the next record
// begins a line of its own.
TEST_F(ZaltStop, ARecordAfterACutShortLineIsALineOfItsOwn) {
  const auto port = board("b");
  const std::string cut = "{\"start\": \"2026-12-16T10:00:00.123Z\", \"end\": \"20";
  write("report.jsonl", cut);
  auto run = zalt({"--all_ports", "--port", port, "--tr_dump_parameters", "--report",
                   "report.jsonl"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::istringstream in(read("report.jsonl"));
  std::string first;
  std::string second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, cut);
  rapidjson::Document record;
  record.Parse(second.c_str());
  ASSERT_FALSE(record.HasParseError()) << second;
  EXPECT_EQ(std::string(record["port"].GetString()), port);
  EXPECT_STREQ(record["outcome"].GetString(), "succeeded");
}

}  // namespace
