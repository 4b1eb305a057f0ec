#include "provisioning/proto_snippets.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "base/strings.h"
#include "proto/device/parameter_file.h"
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

namespace {

// One write_parameters call: the walk planned from the board's list, its
// rounds of writes and read-backs, and what it says at the end.
class ParameterWrite {
 public:
  ParameterWrite(trov::Hub& hub, const ParameterSet& parameters, std::string where)
      : hub_(hub), parameters_(parameters), where_(std::move(where)) {}

  // Plans the walk, writes its rounds, prints the lines and what was missing
  // or refused; gives the number of pairs the board holds as asked.
  long long run() {
    plan(hub_.parameters());
    for (std::size_t round = 0; round < roundCount_; ++round) writeRound(round);
    printLines(std::nullopt);
    sayUnwritten();
    return count_;
  }

 private:
  // One pair of the walk: its place in the set, the board's number for its
  // name and its round.
  struct Step {
    std::size_t pair;
    int number;
    std::size_t round;
  };

  // Plans the walk over the board's list as read when the session was
  // opened. Each name is handled where the board lists it first, and
  // compared with the value it holds now: the list's value at first, then
  // what each write left.
  void plan(const ParameterList& listed) {
    for (const auto& [index, parameter] : listed) {
      const auto [first, fresh] = board_.try_emplace(parameter.first, index, parameter.second);
      if (!fresh) {
        printLine("Warning: the board lists " + parameter.first + " twice (parameters " +
                  std::to_string(first->second.first) + " and " + std::to_string(index) +
                  "); it is written by name and read back as parameter " +
                  std::to_string(first->second.first));
      }
    }
    // Every pair to handle, in the walk's order (the board's order, then the
    // set's); the n-th pair of a name goes in round n, so the writes of one
    // round (sent together) never hold two of one name and a name's pairs
    // keep the set's order.
    std::map<std::string, std::size_t> rounds;  // name -> its pairs so far
    for (const auto& [index, parameter] : listed) {
      const std::string& name = parameter.first;
      if (board_.at(name).first != index) continue;
      for (std::size_t i = 0; i < parameters_.size(); ++i) {
        if (parameters_[i].first != name) continue;
        steps_.push_back(Step{i, index, rounds[name]++});
        roundCount_ = std::max(roundCount_, rounds[name]);
      }
    }
    lines_.resize(steps_.size());
  }

  // The steps of `round` whose value the board does not hold yet are
  // written together, then read back together; the others are untouched.
  void writeRound(std::size_t round) {
    std::vector<std::size_t> writes;  // steps of this round to write
    std::vector<double> old;          // what the board held before each
    for (std::size_t k = 0; k < steps_.size(); ++k) {
      if (steps_[k].round != round) continue;
      const auto& [name, requested] = parameters_[steps_[k].pair];
      const double current = board_.at(name).second;
      if (trov::boardHolds(current, requested)) {
        lines_[k] = "untouched " + name + ": value " + fixed6(current);
        ++count_;
        continue;
      }
      writes.push_back(k);
      old.push_back(current);
    }
    if (writes.empty()) return;
    std::this_thread::sleep_for(WRITE_PAUSE);
    std::vector<trov::Hub::WindowRequest> sets, reads;
    for (const std::size_t k : writes) {
      const auto& [name, requested] = parameters_[steps_[k].pair];
      sets.push_back(trov::Hub::writeRequest(requested, name, steps_[k].number));
      reads.push_back(trov::Hub::readRequest(steps_[k].number));
    }
    const auto echoes = hub_.runWindow(sets);
    for (std::size_t w = 0; w < writes.size(); ++w) {
      if (echoes[w]) continue;
      const std::string& name = parameters_[steps_[writes[w]].pair].first;
      printLines(writes[w]);
      throw std::runtime_error("Could not write " + name + " on " + where_ + ": no answer (" +
                               trov::CommandTimeout().what() + ")");
    }
    readBack(writes, old, hub_.runWindow(reads));
  }

  // Takes the read-backs of one round's writes: the board holds the value
  // asked for, or the name goes to the refused ones.
  void readBack(const std::vector<std::size_t>& writes, const std::vector<double>& old,
                const std::vector<std::optional<trov::Record>>& readBacks) {
    for (std::size_t w = 0; w < writes.size(); ++w) {
      const std::size_t k = writes[w];
      const auto& [name, requested] = parameters_[steps_[k].pair];
      if (!readBacks[w]) {
        printLines(k);
        throw std::runtime_error("No answer from " + where_ + " when reading back parameter " +
                                 name);
      }
      const std::string readName = readBacks[w]->text("name");
      const double readValue = readBacks[w]->number("value");
      auto& current = board_.at(name).second;
      if (readName != name || !trov::boardHolds(readValue, requested)) {
        lines_[k] = "update error " + name;
        refused_.insert(name);
        if (readName == name) current = readValue;
        continue;
      }
      hub_.storeParam(steps_[k].number, {readName, readValue});
      lines_[k] =
          "successfully updated " + name + ": old " + fixed6(old[w]) + ", new " + fixed6(readValue);
      current = readValue;
      ++count_;
    }
  }

  // Prints the lines of the steps done, in the walk's order: all of them,
  // or with a failing step those before it.
  void printLines(std::optional<std::size_t> failing) const {
    for (std::size_t k = 0; k < steps_.size() && (!failing || k < *failing); ++k) {
      if (lines_[k]) printLine(*lines_[k]);
    }
  }

  // Names the pairs' names the board does not list, then those it did not
  // take as asked, each once in the set's order.
  void sayUnwritten() const {
    std::vector<std::string> missing, failed;
    for (const auto& pair : parameters_) {
      const std::string& name = pair.first;
      std::vector<std::string>* names = !board_.contains(name)    ? &missing
                                        : refused_.contains(name) ? &failed
                                                                  : nullptr;
      if (names && std::find(names->begin(), names->end(), name) == names->end()) {
        names->push_back(name);
      }
    }
    if (!missing.empty()) printLine("Not on " + where_ + ": " + join_names(missing));
    if (!failed.empty()) printLine("Not written as asked: " + join_names(failed));
  }

  trov::Hub& hub_;
  const ParameterSet& parameters_;
  const std::string where_;
  std::map<std::string, std::pair<int, double>> board_;  // name -> (first number, value now)
  std::vector<Step> steps_;
  std::size_t roundCount_ = 0;
  std::vector<std::optional<std::string>> lines_;  // per step, once done
  std::set<std::string> refused_;  // names with a pair the board did not take as asked
  long long count_ = 0;
};

}  // namespace

bool TrovSnippet::write_parameters(const ParameterSet& parameters) {
  const auto status = hub->paramListStatus();
  if (!status.complete()) throw IncompleteParameterList(status);
  const long long count = ParameterWrite(*hub, parameters, where()).run();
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
        printLine("SUCCESS: checked " + name + " = " + base::shortestDouble(value));
      } else {
        printLine("FAILURE: checked " + name + " = " + base::shortestDouble(value));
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
