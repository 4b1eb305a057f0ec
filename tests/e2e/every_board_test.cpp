// End-to-end tests of zalt --all_ports: several zalt-board instances named
// with --port, provisioned at once by one zalt process. Each test checks the
// exit status, the prefixed console lines, the summary table, the report
// file against every board's state file, and that a board that fails (goes
// silent, or is unplugged mid-upload) changes nothing for the others.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "sim/testing/board_process.h"
#include "tests/e2e/zalt_fixture.h"

namespace {

namespace fs = std::filesystem;
using sim::testing::BoardProcess;
using zalt_e2e::zaltProgram;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// "/dev/pts/7" -> "pts/7", as the console names a board.
std::string label(const std::string& port) { return port.substr(std::string("/dev/").size()); }

class EveryBoard : public zalt_e2e::ZaltFixture {
 protected:
  // Runs zalt --all_ports in the scratch directory over `ports`; `watch`,
  // when given, sees the output as it comes.
  BoardProcess::Outcome zalt(const std::vector<std::string>& ports, std::vector<std::string> args,
                             const BoardProcess::OutputWatcher& watch = {}) const {
    std::vector<std::string> argv{"--all_ports", "--report", "report.jsonl",
                                  "--sys_wait_parameters", "0"};
    for (const std::string& port : ports) {
      argv.push_back("--port");
      argv.push_back(port);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return BoardProcess::runProgram(zaltProgram(), argv, std::chrono::minutes(2), dir_.string(),
                                    watch);
  }

  // The report's records by port.
  std::map<std::string, rapidjson::Document> records() const {
    std::map<std::string, rapidjson::Document> byPort;
    std::istringstream in(read("report.jsonl"));
    for (std::string line; std::getline(in, line);) {
      rapidjson::Document doc;
      doc.Parse(line.c_str());
      EXPECT_FALSE(doc.HasParseError()) << line;
      if (doc.HasParseError()) continue;
      byPort[doc["port"].GetString()] = std::move(doc);
    }
    return byPort;
  }

  static std::map<std::string, std::string> outcomes(const rapidjson::Document& record) {
    std::map<std::string, std::string> result;
    for (const auto& step : record["steps"].GetArray()) {
      result[step["name"].GetString()] = step["outcome"].GetString();
    }
    return result;
  }
  static const rapidjson::Value& detail(const rapidjson::Document& record, const char* step) {
    for (const auto& s : record["steps"].GetArray()) {
      if (std::string(s["name"].GetString()) == step) return s["detail"];
    }
    ADD_FAILURE() << "no step " << step;
    static const rapidjson::Value none;
    return none;
  }

  // The checks of a board that got everything: its state file and its
  // record agree with the files given.
  void expectWhole(const std::string& name, const std::string& port,
                   const rapidjson::Document& record) {
    EXPECT_STREQ(record["outcome"].GetString(), "succeeded") << name;
    const auto& dump = detail(record, "parameter_dump");
    const std::string backup = dump["file"].GetString();
    EXPECT_TRUE(backup.ends_with("-" + label(port).replace(3, 1, "_") + ".properties")) << backup;
    EXPECT_EQ(dump["md5"].GetString(), base::md5Hex(read(backup))) << name;
    EXPECT_EQ(detail(record, "parameter_write")["written"].GetInt(), 1);
    const auto s = state(name);
    EXPECT_EQ(parameters(s).at("Sys_autostart"), 4002) << name;
    EXPECT_STREQ(s["ap_firmware"]["md5"].GetString(),
                 detail(record, "ap_firmware")["md5"].GetString())
        << name;
    EXPECT_EQ(std::string(s["ap_firmware"]["md5"].GetString()), base::md5Hex(read("fw.bin")));
  }

  const std::vector<std::string> steps_ = {"--tr_dump_parameters", "--tr_write_parameters",
                                           "t.properties",         "--tr_reset_bootloader",
                                           "--tr_firmware",        "fw.bin"};
  void SetUp() override {
    ZaltFixture::SetUp();
    write("t.properties", "Sys_autostart=4002\n");
  }
};

TEST_F(EveryBoard, EveryBoardGetsEverythingAndARecord) {
  makeImage("fw.bin", 30000, 1);
  const std::vector<std::string> names = {"a", "b", "c"};
  std::vector<std::string> ports;
  for (const auto& name : names) ports.push_back(board(name));
  const auto run = zalt(ports, steps_);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Not a terminal: prefixed lines and the summary, no cursor moves.
  EXPECT_FALSE(has(run.out, "\x1b[")) << run.out;
  for (const auto& port : ports) {
    EXPECT_TRUE(has(run.out, "[" + label(port) + "] Writing FW -- SUCCESS!\n")) << run.out;
    EXPECT_TRUE(has(run.out, "[" + label(port) + "] Saving parameters into file -- SUCCESS!\n"));
  }
  EXPECT_TRUE(has(run.out,
                  "Port        Identity  parameter_dump  parameter_write  "
                  "ap_bootloader_reset  ap_firmware  Time"))
      << run.out;
  auto byPort = records();
  ASSERT_EQ(byPort.size(), 3u) << read("report.jsonl");
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    expectWhole(names[i], ports[i], byPort.at(ports[i]));
  }
}

TEST_F(EveryBoard, ASilentBoardFailsAloneAndRunsNoLaterStep) {
  makeImage("fw.bin", 30000, 2);
  const auto a = board("a");
  const auto silent = board("silent", {"--silent-after", "0"});
  const auto b = board("b");
  const auto run = zalt({a, silent, b}, steps_);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  auto byPort = records();
  ASSERT_EQ(byPort.size(), 3u);
  EXPECT_STREQ(byPort.at(silent)["outcome"].GetString(), "failed");
  EXPECT_EQ(outcomes(byPort.at(silent)),
            (std::map<std::string, std::string>{{"parameter_dump", "failed"},
                                                {"parameter_write", "skipped"},
                                                {"ap_bootloader_reset", "skipped"},
                                                {"ap_firmware", "skipped"}}));
  EXPECT_TRUE(has(run.out, "[" + label(silent) + "] No Tr. interface on this port\n")) << run.out;
  EXPECT_STREQ(detail(byPort.at(silent), "parameter_dump")["error"].GetString(),
               "No Tr. interface on this port");
  EXPECT_FALSE(has(run.out, "[" + label(silent) + "] Writing parameters")) << run.out;
  EXPECT_TRUE(has(run.out, "FAILED")) << run.out;
  expectWhole("a", a, byPort.at(a));
  expectWhole("b", b, byPort.at(b));
  const auto s = state("silent");
  EXPECT_EQ(parameters(s).at("Sys_autostart"), 4001) << "a failed backup is never overwritten";
}

TEST_F(EveryBoard, ABoardUnpluggedMidUploadFailsAlone) {
  // Large enough that the upload is still going when the board goes.
  makeImage("fw.bin", 1000 << 10, 3);
  const auto a = board("a");
  const auto gone = board("gone");
  const auto b = board("b");
  bool unplugged = false;
  const auto run = zalt({a, gone, b}, steps_, [&](const std::string& out, pid_t) {
    if (!unplugged && has(out, "[" + label(gone) + "] Erase completed in ")) {
      unplugged = true;
      boards_.at("gone")->signal(SIGKILL);
    }
  });
  ASSERT_TRUE(unplugged) << run.out;
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  auto byPort = records();
  ASSERT_EQ(byPort.size(), 3u);
  EXPECT_EQ(outcomes(byPort.at(gone))["ap_firmware"], "failed");
  const auto& upload = detail(byPort.at(gone), "ap_firmware");
  EXPECT_EQ(upload["left_without_firmware"].GetInt(), 1) << read("report.jsonl");
  EXPECT_TRUE(has(upload["error"].GetString(), "left without firmware")) << upload["error"].GetString();
  EXPECT_EQ(outcomes(byPort.at(gone))["parameter_write"], "succeeded");
  expectWhole("a", a, byPort.at(a));
  expectWhole("b", b, byPort.at(b));
}

// A verify that finds differences does the same with one board and with
// many: recorded as "differs", the later steps still run, and the run ends
// with 1.
TEST_F(EveryBoard, AVerifyThatDiffersRunsTheLaterStepsInEveryMode) {
  write("ref.properties", "Sys_autostart=4999\n");
  const std::vector<std::string> steps = {"--tr_verify_parameters", "ref.properties",
                                          "--tr_write_parameters", "t.properties"};
  for (const bool every : {true, false}) {
    SCOPED_TRACE(every ? "--all_ports" : "one board");
    const std::string name = every ? "many" : "one";
    const auto port = board(name);
    std::vector<std::string> argv{"--report", "report.jsonl", "--sys_wait_parameters", "0",
                                  "--port", port};
    if (every) argv.push_back("--all_ports");
    argv.insert(argv.end(), steps.begin(), steps.end());
    const auto run =
        BoardProcess::runProgram(zaltProgram(), argv, std::chrono::minutes(1), dir_.string());
    EXPECT_EQ(run.status, 1) << run.out;
    auto byPort = records();
    ASSERT_EQ(byPort.count(port), 1u) << read("report.jsonl");
    EXPECT_EQ(outcomes(byPort.at(port)),
              (std::map<std::string, std::string>{{"parameter_verify", "differs"},
                                                  {"parameter_write", "succeeded"}}));
    EXPECT_STREQ(byPort.at(port)["outcome"].GetString(), "differs");
    EXPECT_EQ(parameters(state(name)).at("Sys_autostart"), 4002);
  }
}

// A stop reaches every board: each ends the step in progress, runs no later
// one and gets its record. Uploads that have begun to write go on after the
// first stop; the second abandons them.
TEST_F(EveryBoard, SigintStopsEveryBoardAndRecordsEach) {
  makeImage("fw.bin", 1000 << 10, 4);
  const auto a = board("a");
  const auto b = board("b");
  int sent = 0;
  const auto run = zalt({a, b}, steps_, [&](const std::string& out, pid_t pid) {
    const char* const markers[] = {"Erase completed in ", "finishing the upload on "};
    if (sent == 2) return;
    int seen = 0;
    for (const auto& port : {a, b}) seen += has(out, "[" + label(port) + "] " + markers[sent]);
    if (seen == 2) {
      ++sent;
      ::kill(pid, SIGINT);
    }
  });
  ASSERT_EQ(sent, 2) << run.out;
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_TRUE(has(run.err, "zalt: interrupted")) << run.err;
  auto byPort = records();
  ASSERT_EQ(byPort.size(), 2u);
  for (const auto& port : {a, b}) {
    EXPECT_EQ(outcomes(byPort.at(port))["ap_firmware"], "stopped") << port;
    EXPECT_STREQ(byPort.at(port)["outcome"].GetString(), "stopped") << port;
    EXPECT_TRUE(has(run.out, "[" + label(port) + "] Device \"" + port + " - left without firmware"))
        << run.out;
  }
}

// Without --all_ports a run still writes one record, of the port that
// served.
TEST_F(EveryBoard, OneBoardRunWritesOneRecord) {
  const auto port = board("a");
  const auto run = BoardProcess::runProgram(
      zaltProgram(), {"--port", port, "--tr_dump_parameters", "--report", "report.jsonl"},
      std::chrono::minutes(1), dir_.string());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_FALSE(has(run.out, "[")) << "no prefixes for one board";
  auto byPort = records();
  ASSERT_EQ(byPort.size(), 1u);
  const auto& record = byPort.at(port);
  EXPECT_STREQ(record["outcome"].GetString(), "succeeded");
  const std::string backup = detail(record, "parameter_dump")["file"].GetString();
  EXPECT_EQ(backup.size(), 37u) << "no port in a single board's backup name: " << backup;
}

// Every line of a board carries its board: the link's receive thread's
// "Serial port error" of a board unplugged during its parameter dump, the
// error line that follows an upload's progress line, and each second of a
// countdown.
TEST_F(EveryBoard, EveryLineCarriesItsBoard) {
  makeImage("fw.bin", 100 << 10, 5);
  const auto cut = board("cut", {"--hangup-after", "10"});
  const auto lossy = board("lossy", {"--lose-reply", "40"});
  const auto a = board("a");
  std::vector<std::string> steps = steps_;
  steps.insert(steps.end(), {"--sys_wait_parameters", "2"});
  const auto run = zalt({cut, lossy, a}, steps);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto count = [&](const std::string& wanted) {
    return std::count(lines.begin(), lines.end(), wanted);
  };
  EXPECT_EQ(count("[" + label(cut) + "] Serial port error"), 1) << run.out;
  const auto failed = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("[" + label(lossy) + "] Write failed at ");
  });
  ASSERT_NE(failed, lines.end()) << run.out;
  EXPECT_TRUE(std::prev(failed)->starts_with("[" + label(lossy) + "] Completed: ")) << run.out;
  const std::string wait = "Timeout, waiting while the parameters are being written: ";
  for (const std::string& port : {lossy, a}) {
    EXPECT_EQ(count("[" + label(port) + "] " + wait + "2"), 1) << run.out;
    EXPECT_EQ(count("[" + label(port) + "] " + wait + "1"), 1) << run.out;
  }
  // Up to the summary (after its empty line), every line but the
  // program's own first one has its board.
  ASSERT_EQ(lines.at(0), "serial");
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& line = lines[i];
    ASSERT_TRUE(line.starts_with("[")) << line << "\n" << run.out;
    EXPECT_FALSE(has(line, "%Write") || has(line, "%Serial")) << line;
    const std::string text = line.substr(line.find("] ") + 2);
    EXPECT_FALSE(!text.empty() && std::all_of(text.begin(), text.end(), ::isdigit)) << line;
  }
  auto byPort = records();
  ASSERT_EQ(byPort.size(), 3u);
  EXPECT_EQ(outcomes(byPort.at(cut))["parameter_dump"], "failed");
  expectWhole("a", a, byPort.at(a));
}

// --- ports named on the command line: refused names, labels -----------------

// A command line that names a file with an empty name, an empty port or
// one port twice is refused before any board is touched, with or without
// --all_ports.
TEST_F(EveryBoard, RefusedNamesTouchNoBoard) {
  makeImage("fw.bin", 3000, 5);
  const auto port = board("a");
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  for (const bool all : {true, false}) {
    for (const Case& c : std::vector<Case>{
             {{"--port", port, "--tr_reset_bootloader", "--tr_firmware", ""},
              "argument --tr_firmware: expected a file name, given an empty one"},
             {{"--port", port, "--tr_write_parameters="},
              "argument --tr_write_parameters: expected a file name, given an empty one"},
             {{"--port", port, "--esp_firmware", "", "--esp_erase"},
              "argument --esp_firmware: expected a file name, given an empty one"},
             {{"--port", port, "--tr_dump_parameters", "--report", ""},
              "argument --report: expected a file name, given an empty one"},
             {{"--port", port, "--port", "", "--tr_dump_parameters"},
              "argument --port: expected a port name, given an empty one"},
             {{"--port", port, "--port", port, "--tr_dump_parameters"}, "' is named twice"}}) {
      std::vector<std::string> args = c.args;
      if (all) args.insert(args.begin(), "--all_ports");
      SCOPED_TRACE(args.back());
      const auto run =
          BoardProcess::runProgram(zaltProgram(), args, std::chrono::minutes(1), dir_.string());
      EXPECT_EQ(run.status, 2) << run.out << run.err;
      EXPECT_TRUE(has(run.err, c.said)) << run.err;
      EXPECT_EQ(run.out, "");
    }
  }
  const auto s = state("a");
  EXPECT_EQ(s["link"]["rx_bytes"].GetUint64(), 0u) << "the board was touched";
}

// Two ports whose names end alike get labels of their own: in the console,
// the summary and their backups' names.
TEST_F(EveryBoard, PortsWhoseNamesEndAlikeGetLabelsOfTheirOwn) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  const std::string first = path("a/bench");
  const std::string second = path("b/bench");
  board("first", {"--link", first});
  board("second", {"--link", second});
  const auto run = zalt({first, second}, {"--tr_dump_parameters"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  auto byPort = records();
  ASSERT_EQ(byPort.size(), 2u) << read("report.jsonl");
  for (const auto& [port, label] :
       std::vector<std::pair<std::string, std::string>>{{first, "a/bench"}, {second, "b/bench"}}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(has(run.out, "[" + label + "] Saving parameters into file -- SUCCESS!\n"))
        << run.out;
    const std::string backup = detail(byPort.at(port), "parameter_dump")["file"].GetString();
    EXPECT_TRUE(backup.ends_with("-" + std::string(label).replace(1, 1, "_") + ".properties"))
        << backup;
  }
  EXPECT_FALSE(has(run.out, "[bench]")) << run.out;
}

}  // namespace
