#include "provisioning/proto_snippets.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "proto/transport/streams.h"
#include "provisioning/console.h"
#include "provisioning/events.h"
#include "provisioning/stop_signals.h"

namespace zalt {

namespace {

constexpr int COMMAND_RESTART = 18;
constexpr int COMMAND_RESTART_TO_BOOTLOADER = 19;
constexpr auto WRITE_PAUSE = std::chrono::milliseconds(10);

std::string fixed6(double value) {
  char text[512];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

void printLine(const std::string& text) { std::cout << text << std::endl; }

}  // namespace

std::string param_list_progress(const trov::Hub::ParamListStatus& status) {
  std::string text = "read " + std::to_string(status.read) + " of ";
  text += status.count ? std::to_string(*status.count) : std::string("an unknown number of");
  return text + " parameters";
}

IncompleteParameterList::IncompleteParameterList(const trov::Hub::ParamListStatus& status)
    : std::runtime_error("Could not read the whole parameter list: " +
                         param_list_progress(status)) {}

// ---------------------------------------------------------------------------
// TrovSnippet

const std::vector<std::string> TrovSnippet::PARAMS_CHECK_NOT_NULL = {
    "Offsets_accel_xOffset", "Offsets_accel_yOffset", "Offsets_accel_zOffset",
    "Offsets_gyro_xOffset",  "Offsets_gyro_yOffset",  "Offsets_gyro_zOffset"};

TrovSnippet::TrovSnippet(std::shared_ptr<trov::ByteStream> stream,
                         std::optional<std::filesystem::path> cache)
    : trov::Messenger(stream, std::move(cache)), stream_(std::move(stream)) {
  try {
    // A stop ends the opening's waits at once (Messenger::stop).
    StopScope scope([this] { trov::Messenger::stop(); });
    connect();
    hub->getParamList();
  } catch (...) {
    const bool stopped = stopping();
    stop_all();
    if (stopped) throw SessionStopped();
    throw;
  }
  if (stopping()) {
    stop_all();
    throw SessionStopped();
  }
  if (hub->parameters().empty()) {
    stop_all();
    const auto connected = hub->connectStatus();
    if (connected.answered) throw BoardAnsweredOnly(connected);
    throw NoTrInterface();
  }
}

BoardAnsweredOnly::BoardAnsweredOnly(const trov::Hub::ConnectStatus& status)
    : std::runtime_error(status.problem ? "the board answered, but its component descriptions "
                                          "could not be read: " + *status.problem
                                        : std::string("the board answered, but its parameter "
                                                      "list could not be read")) {}

TrovSnippet::~TrovSnippet() { stop_all(); }

std::string TrovSnippet::port_as_str() const {
  if (auto serial = dynamic_cast<trov::SerialStream*>(stream_.get()); serial && serial->socket) {
    return serial->socket->port();
  }
  return "";
}

void TrovSnippet::stop_all() {
  handler->stop();
  stop();
  if (auto serial = dynamic_cast<trov::SerialStream*>(stream_.get()); serial && serial->socket) {
    serial->socket->close();
  }
}

ParameterList TrovSnippet::parameter_list() const { return hub->parameters(); }

trov::Hub::ParamListStatus TrovSnippet::parameter_list_status() const {
  return hub->paramListStatus();
}

std::string TrovSnippet::where() const {
  const std::string port = port_as_str();
  return port.empty() ? std::string("the board") : "the board on " + port;
}

bool TrovSnippet::write_parameters(const ParameterSet& parameters) {
  const auto status = hub->paramListStatus();
  if (!status.complete()) throw IncompleteParameterList(status);
  // The board's list as read when the session was opened. Each name is
  // handled where the board lists it first, and compared with the value it
  // holds now: the list's value at first, then what each write left.
  const ParameterList listed = hub->parameters();
  std::map<std::string, std::pair<int, double>> board;  // name -> (first number, value now)
  for (const auto& [index, parameter] : listed) {
    const auto [first, fresh] = board.try_emplace(parameter.first, index, parameter.second);
    if (!fresh) {
      printLine("Warning: the board lists " + parameter.first + " twice (parameters " +
                std::to_string(first->second.first) + " and " + std::to_string(index) +
                "); it is written by name and read back as parameter " +
                std::to_string(first->second.first));
    }
  }
  long long count = 0;
  // Every pair to handle, in the walk's order (the board's order, then the
  // set's); the n-th pair of a name goes in round n, so the writes of one
  // round (sent together) never hold two of one name and a name's pairs keep
  // the set's order.
  struct Step {
    std::size_t pair;
    int number;
    std::size_t round;
  };
  std::vector<Step> steps;
  std::map<std::string, std::size_t> rounds;  // name -> its pairs so far
  std::size_t roundCount = 0;
  for (const auto& [index, parameter] : listed) {
    const std::string& name = parameter.first;
    if (board.at(name).first != index) continue;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      if (parameters[i].first != name) continue;
      steps.push_back(Step{i, index, rounds[name]++});
      roundCount = std::max(roundCount, rounds[name]);
    }
  }
  std::set<std::string> refused;  // names with a pair the board did not take as asked
  std::vector<std::optional<std::string>> lines(steps.size());
  // Prints the lines of the steps done, in the walk's order; with a failing
  // step, those before it, and then stops with its error.
  const auto finish = [&](std::optional<std::size_t> failing, const std::string& error) {
    for (std::size_t k = 0; k < steps.size() && (!failing || k < *failing); ++k) {
      if (lines[k]) printLine(*lines[k]);
    }
    if (failing) throw std::runtime_error(error);
  };
  for (std::size_t round = 0; round < roundCount; ++round) {
    std::vector<std::size_t> writes;  // steps of this round to write
    std::vector<double> old;          // what the board held before each
    for (std::size_t k = 0; k < steps.size(); ++k) {
      if (steps[k].round != round) continue;
      const auto& [name, requested] = parameters[steps[k].pair];
      const double current = board.at(name).second;
      if (board_holds(current, requested)) {
        lines[k] = "untouched " + name + ": value " + fixed6(current);
        ++count;
        continue;
      }
      writes.push_back(k);
      old.push_back(current);
    }
    if (writes.empty()) continue;
    std::this_thread::sleep_for(WRITE_PAUSE);
    std::vector<trov::Hub::WindowRequest> sets, reads;
    for (const std::size_t k : writes) {
      const auto& [name, requested] = parameters[steps[k].pair];
      sets.push_back(trov::Hub::writeRequest(requested, name, steps[k].number));
      reads.push_back(trov::Hub::readRequest(steps[k].number));
    }
    const auto echoes = hub->runWindow(sets);
    for (std::size_t w = 0; w < writes.size(); ++w) {
      if (echoes[w]) continue;
      const std::string& name = parameters[steps[writes[w]].pair].first;
      finish(writes[w], "Could not write " + name + " on " + where() + ": no answer (" +
                            trov::CommandTimeout().what() + ")");
    }
    const auto readBacks = hub->runWindow(reads);
    for (std::size_t w = 0; w < writes.size(); ++w) {
      const std::size_t k = writes[w];
      const auto& [name, requested] = parameters[steps[k].pair];
      if (!readBacks[w]) {
        finish(k, "No answer from " + where() + " when reading back parameter " + name);
      }
      const std::string readName = readBacks[w]->text("name");
      const double readValue = readBacks[w]->number("value");
      auto& current = board.at(name).second;
      if (readName != name || !board_holds(readValue, requested)) {
        lines[k] = "update error " + name;
        refused.insert(name);
        if (readName == name) current = readValue;
        continue;
      }
      hub->storeParam(steps[k].number, {readName, readValue});
      lines[k] =
          "successfully updated " + name + ": old " + fixed6(old[w]) + ", new " + fixed6(readValue);
      current = readValue;
      ++count;
    }
  }
  finish(std::nullopt, "");
  std::vector<std::string> missing, failed;
  for (const auto& pair : parameters) {
    const std::string& name = pair.first;
    std::vector<std::string>* names = !board.contains(name)    ? &missing
                                      : refused.contains(name) ? &failed
                                                               : nullptr;
    if (names && std::find(names->begin(), names->end(), name) == names->end()) {
      names->push_back(name);
    }
  }
  if (!missing.empty()) printLine("Not on " + where() + ": " + join_names(missing));
  if (!failed.empty()) printLine("Not written as asked: " + join_names(failed));
  if (count > 0) {
    on_parameters_written(EventArgs{
        {}, {{"parsed", count}, {"nparameters", static_cast<long long>(parameters.size())}}});
  }
  return count == static_cast<long long>(parameters.size());
}

bool TrovSnippet::check_parameters_not_null(const std::vector<std::string>& names) {
  const auto status = hub->getParamList();
  if (!status.complete()) {
    printLine(std::string("FAILURE: ") + IncompleteParameterList(status).what());
    return false;
  }
  for (const auto& [index, parameter] : hub->parameters()) {
    const auto& [name, value] = parameter;
    for (const auto& wanted : names) {
      if (wanted != name) continue;
      if (value != 0.0) {
        printLine("SUCCESS: checked " + name + " = " + parameter_value_text(value));
      } else {
        printLine("FAILURE: checked " + name + " = " + parameter_value_text(value));
        return false;
      }
    }
  }
  return true;
}

void TrovSnippet::reset() { hub->sendCommand(COMMAND_RESTART); }

void TrovSnippet::reset_bootloader() { hub->sendCommand(COMMAND_RESTART_TO_BOOTLOADER); }

// ---------------------------------------------------------------------------
// Esp32Snippet

Esp32Snippet::Esp32Snippet(std::optional<int> baudrate, std::optional<std::string> port,
                           espflash::Options flasher)
    : baudrate(baudrate), port(std::move(port)), flasher_(std::move(flasher)) {}

std::string Esp32Snippet::hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

std::string Esp32Snippet::path_argument(const std::string& path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

std::vector<std::string> Esp32Snippet::arg_build(std::optional<int> n_connect_attempts,
                                                 std::optional<int> baudrate,
                                                 const std::optional<std::string>& port) {
  std::vector<std::string> args{"--after", "no_reset"};
  if (n_connect_attempts) {
    args.insert(args.end(), {"--connect-attempts", std::to_string(*n_connect_attempts)});
  }
  if (baudrate) args.insert(args.end(), {"-b", std::to_string(*baudrate)});
  if (port) args.insert(args.end(), {"-p", *port});
  return args;
}

std::vector<std::string> Esp32Snippet::write_files_args(bool erase,
                                                        const std::vector<Image>& images) const {
  auto args = arg_build(N_CONNECT_ATTEMPTS, baudrate, port);
  args.push_back("write_flash");
  for (const auto& [offset, path] : images) {
    args.push_back(hex(offset));
    args.push_back(path_argument(path));
  }
  if (erase) args.push_back("--erase-all");
  return args;
}

std::vector<Esp32Snippet::Image> Esp32Snippet::standard_images(
    const std::optional<std::string>& bootloader_path,
    const std::optional<std::string>& parttable_path,
    const std::optional<std::string>& firmware_path) {
  std::vector<Image> images;
  if (bootloader_path) images.emplace_back(REGION_BOOTLOADER_OFFSET, *bootloader_path);
  if (parttable_path) images.emplace_back(REGION_PARTITION_TABLE_OFFSET, *parttable_path);
  if (firmware_path) images.emplace_back(REGION_FIRMWARE_OFFSET, *firmware_path);
  return images;
}

std::vector<std::string> Esp32Snippet::read_mac_args() {
  return {"--connect-attempts", std::to_string(N_CONNECT_ATTEMPTS), "read_mac"};
}

std::vector<std::string> Esp32Snippet::erase_region_args(std::uint32_t offset,
                                                         std::uint32_t length) const {
  auto args = arg_build(N_CONNECT_ATTEMPTS, baudrate, port);
  args.insert(args.end(), {"erase_region", hex(offset), hex(length)});
  return args;
}

bool Esp32Snippet::write_files(bool erase, const std::vector<Image>& images) {
  try {
    espflash::run(write_files_args(erase, images), flasher_);
  } catch (const std::exception& e) {
    printLine(e.what());
    on_status_changed(EventArgs{{std::string(e.what())}});
    on_esp_write_fail();
    return false;
  }
  on_esp_write_success();
  return true;
}

bool Esp32Snippet::write_files_standard(bool erase,
                                        const std::optional<std::string>& bootloader_path,
                                        const std::optional<std::string>& parttable_path,
                                        const std::optional<std::string>& firmware_path) {
  return write_files(erase, standard_images(bootloader_path, parttable_path, firmware_path));
}

void Esp32Snippet::read_mac() { espflash::run(read_mac_args(), flasher_); }

void Esp32Snippet::erase_region(std::uint32_t offset, std::uint32_t length) {
  espflash::run(erase_region_args(offset, length), flasher_);
}

void Esp32Snippet::erase_nvs_region() {
  erase_region(REGION_NVS_OFFSET, REGION_PHY_INIT_OFFSET - REGION_NVS_OFFSET);
}

}  // namespace zalt
