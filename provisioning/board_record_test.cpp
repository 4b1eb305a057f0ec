/*
 * Tests the board record helpers with GoogleTest and parses the report lines back with RapidJSON.
 * It covers port labels and their file-safe forms, labels kept unique across a run, UTC times,
 * every field of a report line, the ranking of outcomes, concurrent and cut-short appends, and
 * file digests. sample_record() builds the record several tests share: a succeeded dump with
 * detail, a failed ESP32 write with two images and a skipped firmware step.
 */
#include "provisioning/board_record.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/testing/scratch_dir.h"
#include "base/version.h"

namespace zalt {
namespace {

using namespace std::chrono_literals;

TEST(BoardLabel, ShortNameAndFileSafeName) {
  struct Case {
    const char* device;
    const char* label;
    const char* file_label;
  };
  // "\\\\.\\COM12" is the C++ spelling of \\.\COM12, and "a b:c" shows a space and a colon each
  // becoming "_".
  for (const Case& c : std::vector<Case>{{"/dev/ttyACM1", "ttyACM1", "ttyACM1"},
                                         {"/dev/pts/7", "pts/7", "pts_7"},
                                         {"/tmp/bench/b1", "b1", "b1"},
                                         {"COM3", "COM3", "COM3"},
                                         {"\\\\.\\COM12", "COM12", "COM12"},
                                         {"/tmp/x/a b:c", "a b:c", "a_b_c"}}) {
    EXPECT_EQ(board_label(c.device), c.label) << c.device;
    EXPECT_EQ(board_file_label(c.device), c.file_label) << c.device;
  }
}

TEST(BoardLabel, ARunsLabelsAreUniqueAndNeverEmpty) {
  struct Case {
    const char* what;
    std::vector<std::string> devices;
    std::vector<std::string> labels;
  };
  // "names without a label": "" and "/" both have no parts and so read "port", and the second is
  // numbered. "the same name twice": "b1" and "b1" are already whole and cannot grow, while
  // "/tmp/b1" takes "tmp/b1", so only numbering tells the two "b1" apart.
  for (const Case& c : std::vector<Case>{
           {"distinct names keep their short label",
            {"/dev/ttyACM0", "/dev/pts/7", "/tmp/bench/b1", "COM3"},
            {"ttyACM0", "pts/7", "b1", "COM3"}},
           {"alike last parts take more of the path",
            {"/x/a/bench", "/x/b/bench", "/dev/ttyACM0"},
            {"a/bench", "b/bench", "ttyACM0"}},
           {"only as much more as tells them apart",
            {"/x/a/bench", "/y/a/bench", "/z/bench"},
            {"x/a/bench", "y/a/bench", "z/bench"}},
           {"a path that is the end of another",
            {"/x/bench", "bench", "/y/x/bench"},
            {"x/bench", "bench", "y/x/bench"}},
           {"a name ending in a separator", {"/tmp/b1/", "/tmp/b2//"}, {"b1", "b2"}},
           {"names without a label", {"", "/"}, {"port", "port-2"}},
           {"the same name twice", {"b1", "/tmp/b1", "b1"}, {"b1", "tmp/b1", "b1-2"}},
           {"a number already taken", {"b1", "b1-2", "b1"}, {"b1", "b1-2", "b1-3"}}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(board_labels(c.devices), c.labels);
  }
}

TEST(BoardRecord, Iso8601IsUtcWithMilliseconds) {
  // 2026-12-16 10:00:00.123 UTC, whatever this machine's zone.
  const std::chrono::system_clock::time_point when{std::chrono::milliseconds(1797415200123LL)};
  EXPECT_EQ(iso8601_utc(when), "2026-12-16T10:00:00.123Z");
  // The epoch itself shows the zero-padded fields and ".000".
  EXPECT_EQ(iso8601_utc(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

BoardRecord sample_record() {
  BoardRecord record;
  record.port = "/dev/ttyACM1";
  record.esp32_mac = "24:0a:c4:00:00:01";
  // end lies 2500 ms after start, so its text is "...10:00:02.623Z".
  record.start = std::chrono::system_clock::time_point{std::chrono::milliseconds(1797415200123LL)};
  record.end = record.start + 2500ms;
  StepRecord dump("parameter_dump", StepRecord::SUCCEEDED);
  dump.seconds = 1.23456;
  dump.detail = {
      {"file", std::string("2026-\"x\".properties")}, {"md5", std::string("ab")}, {"count", 250LL}};
  StepRecord esp("esp32_write", StepRecord::FAILED);
  // Offsets 0x1000 and 0x10000 and a size of 1 << 20 are read back through unsignedInteger.
  esp.images = {{"boot.bin", 0x1000, 28000, "cd"}, {"app.bin", 0x10000, 1 << 20, "ef"}};
  // The third step takes the constructor's default outcome, skipped.
  record.steps = {dump, esp, StepRecord("ap_firmware")};
  return record;
}

TEST(BoardRecord, ReportLineIsOneJsonObjectWithEveryField) {
  const std::string line = report_line(sample_record(), "bench-3");
  // A line end inside the text would split the record across lines of the report file.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  rapidjson::Document doc;
  doc.Parse(line.c_str());
  ASSERT_FALSE(doc.HasParseError()) << line;
  EXPECT_STREQ(doc["start"].GetString(), "2026-12-16T10:00:00.123Z");
  EXPECT_STREQ(doc["end"].GetString(), "2026-12-16T10:00:02.623Z");
  EXPECT_STREQ(doc["version"].GetString(), base::VERSION);
  EXPECT_STREQ(doc["host"].GetString(), "bench-3");
  EXPECT_STREQ(doc["port"].GetString(), "/dev/ttyACM1");
  // usb_serial was left empty and so must be null, while the empty note must be absent.
  EXPECT_TRUE(doc["usb_serial"].IsNull());
  EXPECT_STREQ(doc["esp32_mac"].GetString(), "24:0a:c4:00:00:01");
  EXPECT_FALSE(doc["identified"].GetBool());
  EXPECT_FALSE(doc.HasMember("note"));
  // One failed step and one skipped step make the board "failed".
  EXPECT_STREQ(doc["outcome"].GetString(), "failed");
  const auto& steps = doc["steps"];
  ASSERT_EQ(steps.Size(), 3u);
  EXPECT_STREQ(steps[0]["name"].GetString(), "parameter_dump");
  EXPECT_STREQ(steps[0]["outcome"].GetString(), "succeeded");
  // 1.23456 seconds is written rounded to 1.235.
  EXPECT_DOUBLE_EQ(steps[0]["seconds"].GetDouble(), 1.235);
  EXPECT_STREQ(steps[0]["detail"]["file"].GetString(), "2026-\"x\".properties");
  EXPECT_EQ(steps[0]["detail"]["count"].GetInt(), 250);
  // Images are read from inside the failed step's detail object.
  const auto& images = steps[1]["detail"]["images"];
  ASSERT_EQ(images.Size(), 2u);
  EXPECT_EQ(images[1]["offset"].GetUint(), 0x10000u);
  EXPECT_EQ(images[1]["size"].GetUint(), 1u << 20);
  EXPECT_STREQ(images[1]["md5"].GetString(), "ef");
  EXPECT_STREQ(steps[2]["outcome"].GetString(), "skipped");
}

TEST(BoardRecord, OutcomeSucceedsOnlyWhenEveryStepDid) {
  BoardRecord record;
  record.steps = {StepRecord("a", StepRecord::SUCCEEDED), StepRecord("b", StepRecord::SUCCEEDED)};
  EXPECT_TRUE(record.succeeded());
  record.steps.back().outcome = StepRecord::SKIPPED;
  // A skipped step is enough to end a record's success.
  EXPECT_FALSE(record.succeeded());
  // Setting these fields checks that a known serial is written as a string and that a note appears
  // once it is set.
  record.usb_serial = "0042";
  record.identified = true;
  record.note = "followed from ttyACM1 to ttyACM4";
  rapidjson::Document doc;
  doc.Parse(report_line(record, "h").c_str());
  EXPECT_STREQ(doc["usb_serial"].GetString(), "0042");
  EXPECT_STREQ(doc["note"].GetString(), "followed from ttyACM1 to ttyACM4");
}

// The board's outcome names the worst that happened: a stop over a failure,
// a failure over a cancel, a cancel over a comparison that found differences.
TEST(BoardRecord, OutcomeNamesTheWorstStep) {
  const char* const S = StepRecord::SUCCEEDED;
  const char* const K = StepRecord::SKIPPED;
  struct Case {
    std::vector<const char*> steps;
    bool stopped;
    std::string outcome;
  } cases[] = {
      {{S, S}, false, "succeeded"},
      {{S, StepRecord::DIFFERS, S}, false, "differs"},
      {{S, StepRecord::CANCELLED, K}, false, "cancelled"},
      {{StepRecord::DIFFERS, StepRecord::FAILED, K}, false, "failed"},
      {{S, StepRecord::FAILED, StepRecord::STOPPED}, false, "stopped"},
      {{S, K}, true, "stopped"},
      {{S, K}, false, "failed"},
  };
  for (const Case& c : cases) {
    BoardRecord record;
    for (const char* outcome : c.steps) record.steps.emplace_back("step", outcome);
    record.stopped = c.stopped;
    EXPECT_EQ(record.outcome(), c.outcome);
    rapidjson::Document doc;
    doc.Parse(report_line(record, "h").c_str());
    // The report line must carry the same outcome as outcome().
    EXPECT_EQ(doc["outcome"].GetString(), c.outcome);
  }
}

// Records appended by several writers at once stay whole lines.
TEST(BoardRecord, AppendedRecordsAreWholeLines) {
  const base::testing::ScratchDir scratch;
  const auto path = scratch.path() / "report.jsonl";
  // Four threads append 25 records each; the file must then hold exactly 100 lines that each
  // parse, so a torn or merged write would show.
  constexpr int WRITERS = 4;
  constexpr int EACH = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      BoardRecord record = sample_record();
      record.port = "/dev/ttyACM" + std::to_string(w);
      for (int i = 0; i < EACH; ++i) append_report(path.string(), record);
    });
  }
  for (auto& writer : writers) writer.join();
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    ASSERT_FALSE(doc.HasParseError()) << "line " << lines;
  }
  EXPECT_EQ(lines, WRITERS * EACH);
  // A folder that does not exist makes the append throw rather than lose the record quietly.
  EXPECT_THROW(append_report((path / "no-such-folder" / "r.jsonl").string(), sample_record()),
               std::exception);
}

// A file whose last line was cut short (or that a person left without a
// line end) gets the next record on a line of its own; a file that ends
// with a line end gets nothing between.
TEST(BoardRecord, ARecordBeginsOnALineOfItsOwn) {
  const base::testing::ScratchDir scratch;
  const auto path = scratch.path() / "cut.jsonl";
  // The expected line is built with host_name() because append_report() writes with it, and
  // sample_record() always gives the same times.
  const std::string line = report_line(sample_record(), host_name());
  // Three files: an empty one, one with a cut-short record and no line end, and one ending in a
  // line end. Only the second must get a line end put before the new record.
  for (const std::string before : {"", "{\"start\": \"2026-12-", "notes\n"}) {
    SCOPED_TRACE(before);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
    append_report(path.string(), sample_record());
    const std::string expected =
        before + (before.empty() || before.ends_with('\n') ? "" : "\n") + line + "\n";
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, expected);
  }
}

TEST(BoardRecord, FileDigest) {
  const base::testing::ScratchDir scratch;
  const auto path = scratch.path() / "digest.bin";
  std::ofstream(path, std::ios::binary) << "abc";
  const auto digest = file_digest(path.string());
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, 3u);
  EXPECT_EQ(digest->md5, "900150983cd24fb0d6963f7d28e17f72");
  // Once the file is removed, file_digest() must give no value.
  std::filesystem::remove(path);
  EXPECT_FALSE(file_digest(path.string()));
}

}  // namespace
}  // namespace zalt
