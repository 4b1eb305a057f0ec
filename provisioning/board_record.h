// What one board received in one run: the record the sequencer keeps of
// every step it ran on the board (name, outcome, time, what it wrote), and
// the report line written of it (--report FILE).
//
// A report file holds one JSON object per board and run, one per line:
//   {"start": "2026-12-16T10:00:00.123Z", "end": "...", "version": "1.2.0",
//    "host": "bench-3", "port": "/dev/ttyACM1", "usb_serial": "0042" or null,
//    "esp32_mac": "24:0a:c4:00:00:01" or null, "identified": true,
//    "note": "..." (only when there is one),
//    "steps": [{"name": "parameter_dump", "outcome": "succeeded",
//               "seconds": 1.25, "detail": {"file": "...", "md5": "..."}}],
//    "outcome": "succeeded"}
// Times are UTC, ISO 8601 with milliseconds. A step's outcome is
// "succeeded", "failed", "skipped", "cancelled", "stopped" or "differs"; the
// board's is BoardRecord::outcome(), "succeeded" only when every step
// succeeded. Each record is appended with one write and synced
// (base::appendFileDurably), so files from several stations may be
// concatenated and a crash never leaves half a line.
//
// Thread rules: a BoardRecord belongs to the thread of the board's run
// until the run has ended; the functions keep no state, and append_report
// may be called from several threads at once (its appends take turns).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "provisioning/events.h"

namespace zalt {

// One ESP32 image a step wrote.
struct ImageRecord {
  std::string path;
  std::uint32_t offset = 0;
  std::uint64_t size = 0;
  std::string md5;  // of the file, lower-case hexadecimal
};

struct StepRecord {
  // The outcomes a step can have.
  static constexpr const char* SUCCEEDED = "succeeded";
  static constexpr const char* FAILED = "failed";
  static constexpr const char* SKIPPED = "skipped";
  // A person cancelled it (the review of a parameter write): nothing was
  // written, and the run ended there.
  static constexpr const char* CANCELLED = "cancelled";
  // A stop request ended it, or came before it began.
  static constexpr const char* STOPPED = "stopped";
  // A comparison ran whole and found the board and the file differ.
  static constexpr const char* DIFFERS = "differs";

  std::string name;  // "parameter_dump", "esp32_write", ...
  std::string outcome = SKIPPED;
  double seconds = 0;
  // What the step wrote or read, in order: ("file", name), ("md5", hex),
  // ("written", count), ("size", bytes), ("attempts", firmware upload
  // attempts), ...
  std::vector<std::pair<std::string, EventValue>> detail;
  std::vector<ImageRecord> images;  // the ESP32 images written

  StepRecord() = default;
  explicit StepRecord(std::string name, std::string outcome = SKIPPED)
      : name(std::move(name)), outcome(std::move(outcome)) {}

  bool succeeded() const { return outcome == SUCCEEDED; }
};

struct BoardRecord {
  std::string port;        // the device it ran on (where it was last)
  std::string usb_serial;  // empty when the platform reports none
  std::string esp32_mac;   // empty unless read or flashed
  // Whether the board could be told apart from others by its USB serial
  // number (and so followed when it came back under another port name).
  bool identified = false;
  std::string note;  // what the run has to say about the board, or empty
  std::chrono::system_clock::time_point start{};
  std::chrono::system_clock::time_point end{};
  std::vector<StepRecord> steps;

  // Set when a stop request ended the run before its last step.
  bool stopped = false;

  // True when every step succeeded.
  bool succeeded() const;
  // The board's outcome: "succeeded" when every step succeeded; else
  // "stopped" when a stop ended the run, "failed" when a step failed,
  // "cancelled" when a person cancelled one, "differs" when only a
  // comparison found differences.
  std::string outcome() const;
  // The step of that name, or null.
  StepRecord* find(const std::string& name);
};

// "2026-12-16T10:00:00.123Z".
std::string iso8601_utc(std::chrono::system_clock::time_point when);
// This machine's name, or "unknown".
std::string host_name();

// Size and MD5 of a file's bytes, or none when it cannot be read.
struct FileDigest {
  std::uint64_t size = 0;
  std::string md5;
};
std::optional<FileDigest> file_digest(const std::string& path);

// The short name of a port for the console and file names:
// "/dev/ttyACM1" -> "ttyACM1", "/dev/pts/7" -> "pts/7", "/tmp/bench/b1" ->
// "b1", "COM3" -> "COM3".
std::string board_label(const std::string& device);
// A label made safe in a file name: every character but letters, digits,
// ".", "_" and "-" becomes "_" ("pts/7" -> "pts_7").
std::string file_safe_label(std::string label);
// board_label() made safe in a file name.
std::string board_file_label(const std::string& device);
// The labels of one run's ports, in their order: what names each board in
// the console's prefix, the live block, the summary, the window's rows and
// its backup's file name. Each is board_label() of the port (without the
// separators a name may end with), taking more of the path where two
// ports' labels would be the same ("/x/a/bench" and "/x/b/bench" ->
// "a/bench", "b/bench"), then "-2", "-3", ... on the later ones still
// alike; never empty ("port" stands for a name without one).
std::vector<std::string> board_labels(const std::vector<std::string>& devices);

// The record as one JSON line (without the line end), from `host`.
std::string report_line(const BoardRecord& record, const std::string& host);
// True when the file at `path` can be read and its last byte is no line
// end (a cut-short record, or text a person left).
bool ends_mid_line(const std::string& path);
// Appends report_line() and a line end to `path` in one synced write,
// beginning with a line end when the file ends mid-line, so that the record
// is a line of its own. Throws base::FileWriteError.
void append_report(const std::string& path, const BoardRecord& record);

}  // namespace zalt
