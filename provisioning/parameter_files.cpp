/*
 * Builds dump and offsets file names, formats single "name=value" lines, reads parameter files
 * through trov and writes parameter lists to disk. A read prints its header, then every warning
 * and error trov reports, then the failure reason when there are no pairs. It returns the pairs,
 * the reason, the path and the MD5. A write first renders and checks every line in memory, then
 * refuses a read-only target under REPLACE, and only then passes the text to
 * base::writeFileDurably. So a bad name or a throwing filter never touches the disk.
 */
#include "provisioning/parameter_files.h"

#include <ctime>
#include <stdexcept>

#include "base/files.h"
#include "base/strings.h"
#include "provisioning/console.h"

namespace zalt {

// ---------------------------------------------------------------------------
// File names

std::string dump_filename_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  // floor keeps the fraction non-negative: 1.000512 s after the epoch splits into 1 s and 512
  // microseconds, printed as "-000512".
  const auto whole = floor<seconds>(since);
  const auto micros = duration_cast<microseconds>(since - whole).count();
  const std::time_t t = static_cast<std::time_t>(whole.count());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
  return base::format("%s-%06lld.properties", stamp, static_cast<long long>(micros));
}

// The text may appear anywhere in the name: "Offsets_accel_yOffset" passes, "Offsets_gyro_xOffset"
// does not.
bool parameter_check_is_offset(const std::string& name, double) {
  return name.find("Offsets_accel") != std::string::npos;
}

std::string parameter_line(std::string_view name, double value) {
  std::string line(name);
  line += '=';
  line += base::shortestDouble(value);
  line += LINE_END;
  return line;
}

// ---------------------------------------------------------------------------
// Reader (the text format and the board's float are trov's)

ParameterFile read_parameters_from_file(const std::string& path, std::ostream& out) {
  header("Retrieving parameters from file " + path, out);
  trov::ParameterFileRead read = trov::readParameterFile(path);
  for (const std::string& warning : read.warnings) out << "Warning: " << warning << '\n';
  for (const std::string& error : read.errors) out << "Error: " << error << '\n';
  if (!read.parameters) out << read.error << '\n';
  // Flushed so the diagnostics reach the stream before the caller goes on.
  out << std::flush;
  return ParameterFile{std::move(read.parameters), std::move(read.error), path,
                       std::move(read.md5)};
}

std::string offsets_filename(const std::string& label) {
  return "offsets-" + label + ".properties";
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// A name as an error message shows it: control characters and bytes that
// are not UTF-8 as escapes.
std::string escaped_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t from = i;
    // On success i moves past the character. On failure i stays put, and the single byte at i is
    // escaped and skipped, so "x\xff" shows as "x\xFF".
    const std::optional<char32_t> c = base::decodeUtf8Char(name, i);
    if (!c) {
      out += base::format("\\x%02X", static_cast<unsigned char>(name[i++]));
    } else if (*c < 0x20 || *c == 0x7F || *c == '"' || *c == '\\') {
      out += base::format("\\x%02X", static_cast<unsigned>(*c));
    } else {
      out.append(name.substr(from, i - from));
    }
  }
  return out;
}

}  // namespace

std::string write_parameters_to_file(const ParameterList& parameters, const ParameterFilter& filter,
                                     const std::string& path, ExistingFile existing) {
  std::string text;
  // The whole text is built before any file is touched, so a throwing filter or a bad name leaves
  // the disk unchanged. The index in the message is the map key, not the position in the list.
  for (const auto& [index, parameter] : parameters) {
    if (filter && !filter(parameter.first, parameter.second)) continue;
    if (!trov::parameterNameReadable(parameter.first)) {
      throw std::runtime_error("Could not write parameters to \"" + path + "\": parameter " +
                               std::to_string(index) + " is named \"" +
                               escaped_name(parameter.first) +
                               "\", which a parameter file cannot hold; nothing written");
    }
    text += parameter_line(parameter.first, parameter.second);
  }
  // KEEP never replaces a file, so the read-only check matters only for REPLACE.
  if (existing == ExistingFile::REPLACE && base::readOnlyFile(path)) {
    throw std::runtime_error("Could not write parameters to \"" + path +
                             "\": the file is read-only; it was not replaced");
  }
  try {
    return base::writeFileDurably(path, text, existing);
  } catch (const base::FileWriteError& e) {
    throw std::runtime_error("Could not write parameters to \"" + e.path + "\": " + e.what());
  }
}

}  // namespace zalt
