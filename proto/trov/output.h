// trov: the lines its commands print on standard output, each format in
// one place.
//
// Thread rules: pure functions of their arguments, but for
// printComparison, which writes to std::cout (callers take turns).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/proto.h"

namespace trov::cli {

// A field's type by name, or "-".
std::string typeName(const std::optional<int>& type);
// A value as text, or "-".
std::string valueText(const std::optional<Value>& value);

// "NAME = VALUE\n": a parameter or field as get, set, read-field,
// write-field and watch show it.
std::string valueLine(const std::string& name, const std::string& value);
std::string parameterLine(const std::string& name, double value);
// " NN NAME = VALUE\n": one line of params.
std::string numberedParameterLine(int number, const std::string& name, double value);

// info: the protocol line and one line per component.
std::string protocolLine(const Hub::Version& version, int model);
std::string componentLine(const Component& c);

// files: one file's line, with its size and checksum or why they are unknown.
std::string fileLine(const File& f, std::uint32_t size, std::uint32_t checksum);
std::string fileLine(const File& f, const std::string& failure);

// command: the command's code, name and result.
std::string commandLine(int code, const Result& result);

// stats: counters, frames per message, the byte rates when known, latency.
std::string statsText(const MessageCounters& counters,
                      const std::map<std::uint8_t, std::uint64_t>& perMessage,
                      const std::vector<ByteRate>& rates, double latency);

// Prints a comparison's rows and summary; 0 when they agree, 1 otherwise.
int printComparison(const ParameterComparison& comparison);

}  // namespace trov::cli
