// The provisioning tool's parameter files (".properties"): "name=value"
// lines, written in the order of the autopilot's parameter list with the
// shortest text that reads back to the same double; read back with a
// lenient pattern (see read_parameters_from_file). Also the files' names
// (the dump file name, the offsets file) and the platform's line end.
//
// Thread rules: everything here runs on the caller's thread and keeps no
// shared state (base::writeFileDurably's temporary names' counter is
// atomic). The reader prints to the given stream (std::cout by default).
// Threads share std::cout by design: every board thread of a run on several
// boards reads its files there, and the board console (board_console.h),
// its buffer meanwhile, keeps each thread's lines whole and apart. Another
// stream has no such lock: one thread at a time may write to it.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "proto/device/parameter_file.h"

namespace zalt {

// (name, value) of one parameter.
using Parameter = std::pair<std::string, double>;
// Ordered (name, value) pairs; order and duplicates as read.
using ParameterSet = std::vector<Parameter>;
// The autopilot's parameter list: index -> (name, value), as the Hub holds
// it.
using ParameterList = std::map<int, Parameter>;
// Decides, given (name, value), whether a parameter goes into a file.
using ParameterFilter = std::function<bool(const std::string& name, double value)>;

inline constexpr const char* OFFSETS_FILENAME = "offsets.properties";
// The offsets file of one board in a run on several: "offsets-LABEL.properties".
std::string offsets_filename(const std::string& label);

// The dump file name for a given moment (local time):
// "%Y-%m-%d-%H-%M-%S-%f.properties", e.g. "2023-04-05-09-07-03-000512.properties".
// A parameter dump takes its name from the moment it starts and never
// replaces a file (see ExistingFile::KEEP).
std::string dump_filename_at(std::chrono::system_clock::time_point when);

// True when the name contains "Offsets_accel" (the value is ignored).
bool parameter_check_is_offset(const std::string& name, double value);

// The platform's line end in the text files the tool writes (parameter and
// settings files): CR LF on Windows, LF elsewhere.
#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

// One line of a parameter file: "name=value" and LINE_END; the value as
// the shortest decimal text that reads back to the same double
// (base::shortestDouble: "0.10000000149011612", "1e-05", "16777216.0",
// "-0.0", "nan", "inf", "-inf").
std::string parameter_line(std::string_view name, double value);

// The text format, the board's 32-bit float and the names a file can hold
// are trov's (proto/device/parameter_file.h): trov::parseParameters,
// trov::checkParameters, trov::boardFloat, trov::boardHolds,
// trov::parameterNameReadable.

// What reading a parameter file came to: the pairs to write, or why there
// are none (then nothing may be written).
struct ParameterFile {
  std::optional<ParameterSet> parameters;
  std::string error;
  // The file's path, and the MD5 of the bytes read (empty when none could
  // be read): what a record names.
  std::string path;
  std::string md5;
};

// Prints the header "Retrieving parameters from file <path>", reads the file
// (a regular file of at most 16 MiB, UTF-8 text) and checks its pairs
// (trov::checkParameters): prints every warning ("Warning: ...") and error
// ("Error: line N: ..."), and fails, printing its reason, when the file
// cannot be read ("Could not read parameters from "<path>": <reason>"),
// when a value cannot be written as it stands or the reader refuses it
// (".5", "0,5"), or when the file holds no name=value pair ("no name=value
// lines in <path>").
ParameterFile read_parameters_from_file(const std::string& path, std::ostream& out = std::cout);

// How a parameter dump treats a file already at its path: REPLACE (unless
// it is read-only) or KEEP (write "<stem>-2<ext>", "<stem>-3<ext>", ...).
using ExistingFile = base::ExistingFile;

// Writes "name=value" lines for every parameter of `parameters` (in index
// order) that passes `filter` (an empty filter passes all). The lines go to
// a new file beside `path` that is synced and then takes its place, so a
// failure part-way leaves an earlier file at `path` untouched; the new file
// is removed then. A name that a parameter file cannot hold
// (trov::parameterNameReadable) fails the dump before anything is written; so
// does an existing, read-only file at `path` with REPLACE (a symbolic link
// at `path` is replaced by the new file). Returns the path written. Throws
// std::runtime_error (or what the filter throws) on failure.
std::string write_parameters_to_file(const ParameterList& parameters, const ParameterFilter& filter,
                                     const std::string& path,
                                     ExistingFile existing = ExistingFile::REPLACE);

}  // namespace zalt
