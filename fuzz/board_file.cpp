// Reads a board file of the virtual board (zalt-board --board): the JSON
// form when the first non-blank character is '{', else parameter lines,
// as the program decides. A file that is refused must be refused with
// std::runtime_error. A board that is read is then served: its state is
// written (when the file changed the built-in board), and an autopilot on it
// answers the protocol request, the parameter count, every parameter, the
// component count, every component and every field's description and value
// (the parts the file gave; at most a few hundred requests). Every answer
// must be a good frame that the client's decoders accept.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "proto/wire/json_writer.h"
#include "proto/wire/message.h"
#include "proto/wire/parser.h"
#include "sim/autopilot.h"
#include "sim/board_model.h"

namespace {

using trov::Message;
using trov::Record;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

Record request(std::uint8_t id,
               std::initializer_list<std::pair<const char*, std::int64_t>> fields) {
  Record r(id);
  for (const auto& [name, value] : fields) r.set(name, value);
  return r;
}

// Sends one request and decodes every answer; returns how many came.
std::size_t ask(sim::Autopilot& autopilot, const Record& r, sim::Clock::time_point now) {
  const trov::Bytes frame = trov::Parser::create(r.id, Message::encode(r));
  autopilot.receive(frame.data(), frame.size(), now);
  const trov::Bytes out = autopilot.takeOutput();
  trov::Parser parser;
  std::size_t answers = 0;
  for (std::size_t at = 0; at < out.size();) {
    at += parser.process(out.data() + at, out.size() - at);
    if (parser.state() != trov::Parser::State::DONE) continue;
    check(Message::decode(parser.packet().id, parser.packet().data).has_value());
    ++answers;
  }
  check(parser.counter().errors.load() == 0 && parser.state() != trov::Parser::State::ERROR);
  return answers;
}

// The built-in parts a board file leaves in place are served as the unit
// tests check them; only what the file gave is asked for here, which keeps
// the runs fast.
const sim::BoardModel& builtIn() {
  static const sim::BoardModel model = sim::defaultModel();
  return model;
}

bool builtInParameters(const std::vector<sim::Parameter>& parameters) {
  const auto& own = builtIn().parameters;
  if (parameters.size() != own.size()) return false;
  for (std::size_t i = 0; i < own.size(); ++i) {
    const auto& a = parameters[i];
    const auto& b = own[i];
    if (a.name != b.name || a.value != b.value || a.min != b.min || a.max != b.max ||
        a.integer != b.integer) {
      return false;
    }
  }
  return true;
}

bool builtInComponent(const sim::BoardModel& model, std::size_t c) {
  const auto& own = builtIn().components;
  if (c >= own.size()) return false;
  const auto& a = model.components[c];
  const auto& b = own[c];
  return a.name == b.name && a.ext == b.ext && a.type == b.type &&
         a.fields.size() == b.fields.size() && a.files.size() == b.files.size() &&
         a.hash() == b.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto first = text.find_first_not_of(" \t\r\n");
  sim::BoardModel model;
  try {
    model = first != std::string::npos && text[first] == '{' ? sim::parseModelJson(text)
                                                             : sim::parseModelText(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  check(model.parameters.size() <= 255 && model.components.size() <= 255);

  const bool ownParameters = !builtInParameters(model.parameters);
  bool ownComponents = false;
  for (std::size_t c = 0; c < model.components.size(); ++c) {
    ownComponents = ownComponents || !builtInComponent(model, c);
  }
  if (ownParameters || ownComponents) {
    trov::JsonWriter state;
    state.beginObject();
    model.writeState(state);
    state.endObject();
  }
  (void)model.bridgeTarget();

  const auto now = sim::Clock::now();
  sim::Autopilot autopilot(model, {}, now);
  check(ask(autopilot, request(Message::PROTOCOL_REQUEST, {{"protoMajor", 1}, {"protoMinor", 6}}),
            now) == 1);
  check(ask(autopilot, request(Message::REQ_PARAM, {{"number", 255}}), now) == 1);
  for (std::size_t i = 0; ownParameters && i < model.parameters.size(); ++i) {
    check(ask(autopilot, request(Message::REQ_PARAM, {{"number", static_cast<std::int64_t>(i)}}),
              now) == 1);
  }
  check(ask(autopilot, request(Message::COMPONENT_COUNT_REQUEST, {}), now) == 1);
  for (std::size_t c = 0; c < model.components.size(); ++c) {
    const auto component = static_cast<std::int64_t>(c);
    check(ask(autopilot, request(Message::COMPONENT_INFO_REQUEST, {{"component", component}}),
              now) == 1);
    if (builtInComponent(model, c)) continue;
    const auto& fields = model.components[c].fields;
    for (std::size_t f = 0; f < fields.size() && f < 256; ++f) {
      const auto field = static_cast<std::int64_t>(f);
      check(ask(autopilot,
                request(Message::COMPONENT_FIELD_DESCRIBE,
                        {{"component", component}, {"field", field}}),
                now) == 1);
      check(ask(autopilot,
                request(Message::COMPONENT_FIELD_REQUEST,
                        {{"component", component}, {"field", field}}),
                now) == 1);
    }
  }
  return 0;
}
