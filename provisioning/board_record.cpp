/*
 * Builds the record of one board's run and writes it as a report line. BoardRecord ranks its
 * steps' outcomes into one board outcome. Small helpers give UTC times, the host name, file
 * digests and port labels, and report_line() turns a record into the text of one JSON object.
 * append_report() holds a process-wide mutex while it checks whether the report file ends mid-line
 * and then appends the line, with a line end first when it does, in one durable write.
 * board_labels() shortens each port name to the fewest trailing path parts that tell a run's ports
 * apart, then numbers the labels that are still alike.
 */
#include "provisioning/board_record.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "base/digest.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/version.h"
#include "proto/wire/json_writer.h"

namespace zalt {

bool BoardRecord::succeeded() const {
  // std::all_of is true on an empty range, so a record with no steps counts as succeeded.
  return std::all_of(steps.begin(), steps.end(), [](const StepRecord& s) { return s.succeeded(); });
}

std::string BoardRecord::outcome() const {
  if (succeeded()) return StepRecord::SUCCEEDED;
  const auto any = [&](const char* outcome) {
    return std::any_of(steps.begin(), steps.end(),
                       [&](const StepRecord& s) { return s.outcome == outcome; });
  };
  // The order of these checks sets the ranking: stopped over failed, failed over cancelled,
  // cancelled over differs.
  if (stopped || any(StepRecord::STOPPED)) return StepRecord::STOPPED;
  if (any(StepRecord::FAILED)) return StepRecord::FAILED;
  if (any(StepRecord::CANCELLED)) return StepRecord::CANCELLED;
  if (any(StepRecord::DIFFERS)) return StepRecord::DIFFERS;
  // Reached when no step failed, stopped, was cancelled or differed but not every step succeeded,
  // e.g. {succeeded, skipped} without a stop gives "failed".
  return StepRecord::FAILED;
}

// The pointer points into steps and stays valid only until that vector reallocates.
StepRecord* BoardRecord::find(const std::string& name) {
  for (StepRecord& step : steps) {
    if (step.name == name) return &step;
  }
  return nullptr;
}

std::string iso8601_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounds toward negative infinity so that times before the epoch work: for millis = -1, seconds
  // = 0 - 1 = -1 and rest = (-1 + 1000) % 1000 = 999, giving 23:59:59.999 on the day before.
  const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0));
  const int rest = static_cast<int>(((millis % 1000) + 1000) % 1000);
  std::tm utc{};
#ifdef _WIN32
  // The Windows gmtime_s takes its arguments in the opposite order from POSIX gmtime_r.
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return base::format("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, rest);
}

std::string host_name() {
#ifdef _WIN32
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // size goes in as the buffer size and, on success, comes back as the count of characters copied
  // without the terminator.
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size) && size > 0) return std::string(name, size);
#else
  char name[256] = {};
  // Passing one byte less than the zero-filled buffer keeps its last byte zero, so the name is
  // terminated even when it is cut.
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
#endif
  return "unknown";
}

std::optional<FileDigest> file_digest(const std::string& path) {
  // The limit passed to base::readRegularFile is 2^32 bytes; a result without data yields no
  // digest.
  const base::FileContents contents = base::readRegularFile(path, std::uint64_t{1} << 32);
  if (!contents.data) return std::nullopt;
  return FileDigest{contents.data->size(), base::md5Hex(*contents.data)};
}

std::string board_label(const std::string& device) {
  // Only the "/dev/" prefix is dropped, so subdirectories stay: "/dev/pts/7" gives "pts/7".
  if (device.starts_with("/dev/")) return device.substr(5);
  // Both separators count, so "\\.\COM12" gives "COM12"; a name ending in a separator gives an
  // empty label here.
  const std::size_t slash = device.find_last_of("/\\");
  return slash == std::string::npos ? device : device.substr(slash + 1);
}

std::string file_safe_label(std::string label) {
  for (char& c : label) {
    // Bytes are tested one by one, so each byte of a multi-byte UTF-8 character becomes its own
    // "_".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return label;
}

std::string board_file_label(const std::string& device) {
  return file_safe_label(board_label(device));
}

std::vector<std::string> board_labels(const std::vector<std::string>& devices) {
  const std::size_t count = devices.size();
  // Each name's parts between separators, and how many of the last ones
  // its label takes (board_label()'s, to begin with).
  std::vector<std::vector<std::string>> parts(count);
  std::vector<std::size_t> taken(count);
  // Empty parts are dropped, so leading, doubled and trailing separators add nothing. The loop
  // runs while begin <= size so that the part after the last separator is kept, and an empty name
  // gives no parts.
  const auto split = [](std::string_view name) {
    std::vector<std::string> found;
    std::size_t begin = 0;
    while (begin <= name.size()) {
      const std::size_t end = std::min(name.find_first_of("/\\", begin), name.size());
      if (end > begin) found.emplace_back(name.substr(begin, end - begin));
      begin = end + 1;
    }
    return found;
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = devices[i];
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    parts[i] = split(name);
    // Starts from as many parts as board_label() keeps, at least 1 and at most all of them:
    // "/dev/pts/7" starts at 2 ("pts/7"), "" at 0.
    taken[i] = std::min(parts[i].size(), std::max<std::size_t>(1, split(board_label(name)).size()));
  }
  std::vector<std::string> labels(count);
  // Each round lengthens every label that collides by one part. taken never exceeds
  // parts[i].size(), so the loop ends once no colliding label can grow.
  for (;;) {
    std::map<std::string, std::vector<std::size_t>> alike;
    for (std::size_t i = 0; i < count; ++i) {
      std::string label;
      // taken[i] <= parts[i].size() holds, so the start index cannot wrap.
      for (std::size_t p = parts[i].size() - taken[i]; p < parts[i].size(); ++p) {
        label += (label.empty() ? "" : "/") + parts[i][p];
      }
      labels[i] = label.empty() ? "port" : label;
      alike[labels[i]].push_back(i);
    }
    bool longer = false;
    for (const auto& [label, indices] : alike) {
      if (indices.size() < 2) continue;
      for (const std::size_t i : indices) {
        // Trace for "/x/bench", "bench", "/y/x/bench": all three read "bench" at first. The first
        // and third grow to "x/bench" while "bench" is already whole. The first is then whole too,
        // so only the third grows, to "y/x/bench".
        if (taken[i] < parts[i].size()) ++taken[i], longer = true;
      }
    }
    if (!longer) break;
  }
  // Ports whose whole names are alike.
  std::set<std::string> used(labels.begin(), labels.end());
  std::set<std::string> seen;
  // The first port with a label keeps it. Each later one gets the lowest "-n" from 2 upward that
  // no label or earlier numbering holds, e.g. "b1", "b1-2", "b1" gives the third "b1-3".
  for (std::string& label : labels) {
    if (seen.insert(label).second) continue;
    std::string numbered;
    for (int n = 2; used.contains(numbered = label + "-" + std::to_string(n)); ++n) {
    }
    used.insert(numbered);
    seen.insert(numbered);
    label = numbered;
  }
  return labels;
}

namespace {

void write_value(trov::JsonWriter& json, const EventValue& value) {
  if (const auto* whole = std::get_if<long long>(&value)) {
    json.integer(*whole);
  } else if (const auto* number = std::get_if<double>(&value)) {
    // JSON has no NaN or infinity, so such values are written as null.
    if (std::isfinite(*number)) {
      json.number(*number);
    } else {
      json.null();
    }
  } else {
    json.string(std::get<std::string>(value));
  }
}

// An empty text is written as null, as the report does for an unknown usb_serial or esp32_mac.
void text_or_null(trov::JsonWriter& json, const std::string& text) {
  if (text.empty()) {
    json.null();
  } else {
    json.string(text);
  }
}

}  // namespace

std::string report_line(const BoardRecord& record, const std::string& host) {
  trov::JsonWriter json;
  json.beginObject();
  json.key("start").string(iso8601_utc(record.start));
  json.key("end").string(iso8601_utc(record.end));
  json.key("version").string(base::VERSION);
  json.key("host").string(host);
  json.key("port").string(record.port);
  json.key("usb_serial");
  text_or_null(json, record.usb_serial);
  json.key("esp32_mac");
  text_or_null(json, record.esp32_mac);
  json.key("identified").boolean(record.identified);
  // Unlike usb_serial and esp32_mac, an empty note leaves out the key entirely.
  if (!record.note.empty()) json.key("note").string(record.note);
  json.key("steps").beginArray();
  for (const StepRecord& step : record.steps) {
    json.beginObject();
    json.key("name").string(step.name);
    json.key("outcome").string(step.outcome);
    // Milliseconds are enough, and keep the line short.
    json.key("seconds").number(std::round(step.seconds * 1000) / 1000);
    json.key("detail").beginObject();
    for (const auto& [key, value] : step.detail) {
      json.key(key);
      write_value(json, value);
    }
    // The images array is written inside the step's detail object, not beside it.
    if (!step.images.empty()) {
      json.key("images").beginArray();
      for (const ImageRecord& image : step.images) {
        json.beginObject();
        json.key("path").string(image.path);
        json.key("offset").unsignedInteger(image.offset);
        json.key("size").unsignedInteger(image.size);
        json.key("md5").string(image.md5);
        json.endObject();
      }
      json.endArray();
    }
    // Closes the detail object; the next call closes the step.
    json.endObject();
    json.endObject();
  }
  json.endArray();
  json.key("outcome").string(record.outcome());
  json.endObject();
  return json.text();
}

bool ends_mid_line(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  // A file that cannot be opened, or is empty, does not end mid-line, so nothing is put before the
  // first record.
  if (!file || file.tellg() <= 0) return false;
  file.seekg(-1, std::ios::end);
  char last = '\n';
  // A failed read of the last byte also yields false.
  return file.get(last) && last != '\n';
}

void append_report(const std::string& path, const BoardRecord& record) {
  // The line is built before the lock is taken, so only the end check and the append take turns.
  const std::string line = report_line(record, host_name()) + "\n";
  // The look at the file's end and the append go together: another board's
  // record half written would otherwise be taken for a cut-short line.
  static std::mutex appending;
  // A function-local static mutex, so appends take turns only among this process's threads.
  std::lock_guard lock(appending);
  base::appendFileDurably(path, ends_mid_line(path) ? "\n" + line : line);
}

}  // namespace zalt
