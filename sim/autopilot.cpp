/*
 * Simulates an autopilot board for the provisioning tool. Bytes passed to receive go through a
 * trov::Parser; each complete frame passes an optional gate and reaches handleFrame, which
 * dispatches on the message id to the handlers for parameters, system commands, component fields
 * and component files. Each reply goes out through send, which frames it, passes it to a sink or
 * to emit, and applies an optional frame limit and observer. Handlers read and change the shared
 * BoardModel. poll must be called regularly to finish queued commands whose delay has passed and
 * to send telemetry at the configured rate, while restart requests wait in takeModeRequest for the
 * caller.
 */
#include "sim/autopilot.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "proto/wire/message.h"
#include "proto/wire/protocol.h"
#include "proto/wire/result.h"
#include "base/digest.h"

namespace sim {

using trov::Bytes;
using trov::Element;
using trov::Message;
using trov::Protocol;
using trov::Result;

namespace {

// Little-endian reading of a received payload; reads past the end give 0 and
// mark the reader short.
struct Reader {
  // The reader holds only a reference, so the payload must outlive it.
  const Bytes& p;
  std::size_t at = 0;
  bool shortRead = false;
  std::uint64_t le(std::size_t n) {
    // A read past the end returns 0, sets shortRead and moves to the end, so every later read also
    // gives 0; a u32 from a 3-byte payload gives 0.
    if (at + n > p.size()) {
      shortRead = true;
      at = p.size();
      return 0;
    }
    std::uint64_t v = 0;
    // Byte i is shifted by 8*i, so the bytes 0x34, 0x12 read with n = 2 give 0x1234.
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[at + i]) << (8 * i);
    at += n;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  // Returns every byte not yet read and marks them as read.
  Bytes rest() {
    Bytes r(p.begin() + static_cast<std::ptrdiff_t>(std::min(at, p.size())), p.end());
    at = p.size();
    return r;
  }
};

struct Writer {
  Bytes out;
  Writer& u8(std::uint64_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Writer& le(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Writer& text(const std::string& s) {
    // The length prefix is a single byte, so strings longer than 255 bytes are cut to 255.
    std::size_t n = std::min<std::size_t>(s.size(), 255);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
  }
  Writer& bytes(const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Writer& f32(float f) {
    std::uint32_t bits;
    // memcpy copies the float's bit pattern, which is then written little-endian as four bytes.
    std::memcpy(&bits, &f, 4);
    return le(bits, 4);
  }
};

// Long-running commands: answered COMMAND_QUEUED, then the final result.
bool isQueuedCommand(int command) {
  return command == 1 || command == 3 || command == 8 || command == 15 || command == 20;
}

// -1, 0, 1 as a compares to b; 2 when they cannot be compared (NaN).
int compare(const Element& a, const Element& b) {
  // Widens any alternative to long double for comparing mixed types.
  auto asDouble = [](const Element& e) -> long double {
    return std::visit([](auto v) -> long double { return static_cast<long double>(v); }, e);
  };
  // Two values of the same integer kind are compared directly, so large 64-bit values that a long
  // double may not hold exactly still order correctly.
  if (std::holds_alternative<std::int64_t>(a) && std::holds_alternative<std::int64_t>(b)) {
    auto x = std::get<std::int64_t>(a), y = std::get<std::int64_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (std::holds_alternative<std::uint64_t>(a) && std::holds_alternative<std::uint64_t>(b)) {
    auto x = std::get<std::uint64_t>(a), y = std::get<std::uint64_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  long double x = asDouble(a), y = asDouble(b);
  // onFieldWrite treats the result 2 as out of range, so a NaN never passes a range check.
  if (std::isnan(x) || std::isnan(y)) return 2;
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

Autopilot::Autopilot(BoardModel& model, Options options, Clock::time_point bootTime)
    : model_(model), options_(options), bootTime_(bootTime), rng_(options.seed) {
  // The first telemetry is due at boot time, so the first poll with a positive rate sends at once.
  nextTelemetry_ = bootTime;
}

void Autopilot::receive(const std::uint8_t* data, std::size_t n, Clock::time_point now) {
  while (n > 0) {
    // process may use only part of the buffer; the loop goes on until every byte is used, so
    // several frames in one buffer are each handled in order.
    std::size_t used = parser_.process(data, n);
    data += used;
    n -= used;
    if (parser_.state() == trov::Parser::State::DONE) {
      const auto& packet = parser_.packet();
      // Frames that the gate refuses are dropped without an answer.
      if (!gate_ || gate_()) handleFrame(packet.id, packet.data, now);
    }
  }
}

std::optional<std::string> Autopilot::takeModeRequest() {
  // A moved-from optional stays engaged, so the reset is what makes a request come out only once.
  auto r = std::move(modeRequest_);
  modeRequest_.reset();
  return r;
}

void Autopilot::send(std::uint8_t id, const Bytes& payload) {
  // Once framesSent_ reaches the limit, later frames are dropped without being counted or shown to
  // the observer.
  if (frameLimit_ && framesSent_ >= *frameLimit_) return;
  Bytes frame = trov::Parser::create(id, payload);
  if (sink_) {
    sink_(frame);
  } else {
    emit(frame);
  }
  ++framesSent_;
  // true marks an outgoing frame; handleFrame passes false for incoming ones.
  if (observer_) observer_(true, id, payload);
}

void Autopilot::poll(Clock::time_point now) {
  if (!pending_.empty()) {
    // stable_partition keeps the entries not yet due at the front; the due ones are copied out and
    // erased before finishCommand runs, in the order they were queued.
    auto due = std::stable_partition(pending_.begin(), pending_.end(),
                                     [&](const Pending& p) { return p.due > now; });
    std::vector<Pending> ready(due, pending_.end());
    pending_.erase(due, pending_.end());
    for (const auto& p : ready) finishCommand(p.command);
  }
  // A rate of zero or less turns telemetry off.
  if (options_.telemetryRate > 0 && now >= nextTelemetry_) {
    refreshDynamic(now);
    sendTelemetry();
    // At 4 Hz the period is 250 ms. Adding it to the previous due time keeps a steady schedule; if
    // poll fell more than a period behind, the schedule restarts from now instead of sending a
    // burst.
    auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options_.telemetryRate));
    nextTelemetry_ += period;
    if (nextTelemetry_ < now) nextTelemetry_ = now + period;
  }
}

void Autopilot::handleFrame(std::uint8_t id, const Bytes& payload, Clock::time_point now) {
  if (observer_) observer_(false, id, payload);
  switch (id) {
    case Message::REQ_PARAM:
      onReqParam(payload);
      break;
    case Message::PARAM:
      onParam(payload);
      break;
    case Message::PROTOCOL_REQUEST:
      // PROTOCOL_INFO holds nine bytes: major, minor, a 2-byte firmware version, the type and a
      // 4-byte number.
      send(Message::PROTOCOL_INFO, Writer()
                                       .u8(model_.protoMajor)
                                       .u8(model_.protoMinor)
                                       .le(static_cast<std::uint64_t>(model_.firmwareVersion), 2)
                                       .u8(model_.uavType)
                                       .le(model_.uavNumber, 4)
                                       .out);
      break;
    case Message::COMPONENT_COUNT_REQUEST:
      // The count is a single byte, so u8 keeps only the low byte of a count above 255.
      send(Message::COMPONENT_COUNT, Writer().u8(model_.components.size()).out);
      break;
    case Message::COMPONENT_INFO_REQUEST:
      onComponentInfo(payload);
      break;
    case Message::COMPONENT_FIELD_DESCRIBE:
      onFieldDescribe(payload);
      break;
    case Message::COMPONENT_FIELD_REQUEST:
      onFieldRead(payload, now);
      break;
    case Message::COMPONENT_FIELD:
      onFieldWrite(payload);
      break;
    case Message::SYSTEM_COMMAND:
      onCommand(payload, now);
      break;
    case Message::COMPONENT_FILE_DESCRIBE:
      onFileDescribe(payload);
      break;
    case Message::COMPONENT_FILE_READ:
      onFileRead(payload);
      break;
    case Message::COMPONENT_FILE_WRITE:
      onFileWrite(payload);
      break;
    case Message::GO_TO_POINT_V2:
      // Echoes only the first byte of the request.
      if (!payload.empty()) send(Message::GO_TO_POINT_RESPONSE, Bytes{payload[0]});
      break;
    case Message::COMPONENT_RAW_DATA:
      send(Message::COMPONENT_RAW_DATA, payload);  // loop-back
      break;
    default:
      break;  // not a request this autopilot answers
  }
}

// --- parameters -------------------------------------------------------------

void Autopilot::sendParam(std::size_t index) {
  // Callers pass an index already checked against the parameter list or returned by findParameter.
  const Parameter& p = model_.parameters[index];
  Writer w;
  // A PARAM payload is always 37 bytes: the index, 4 bytes of float, then the name cut to 32 bytes
  // and padded with zeros.
  w.out.reserve(37);
  w.u8(index).f32(p.value);
  std::size_t n = std::min<std::size_t>(p.name.size(), 32);
  w.out.insert(w.out.end(), p.name.begin(), p.name.begin() + static_cast<std::ptrdiff_t>(n));
  w.out.resize(37, 0);
  send(Message::PARAM, w.out);
}

void Autopilot::sendParamInfo() {
  send(Message::PARAM_INFO, Bytes{static_cast<std::uint8_t>(model_.parameters.size())});
}

void Autopilot::onReqParam(const Bytes& p) {
  if (p.empty()) return;
  std::size_t number = p[0];
  // A number of 255, or one past the list, gets the parameter count instead of a parameter.
  if (number < model_.parameters.size() && number != 255) {
    sendParam(number);
  } else {
    sendParamInfo();
  }
}

void Autopilot::onParam(const Bytes& p) {
  // At least the number byte and 4 value bytes are needed; the name may be missing.
  if (p.size() < 5) return;
  Reader r{p};
  std::size_t number = r.u8();
  std::uint32_t bits = r.u32();
  float value;
  std::memcpy(&value, &bits, 4);
  Bytes nameBytes = r.rest();
  // The name ends at the first zero byte, so the padding is ignored.
  auto zero = std::find(nameBytes.begin(), nameBytes.end(), 0);
  std::string name(nameBytes.begin(), zero);
  std::optional<std::size_t> index;
  // A non-empty name takes precedence over the number; an unknown name gets the parameter count
  // instead of a write.
  if (!name.empty()) {
    index = model_.findParameter(name);
  } else if (number < model_.parameters.size()) {
    index = number;
  }
  if (!index) {
    sendParamInfo();
    return;
  }
  model_.writeParameter(*index, value);
  // Echoes the parameter after the write, so the client sees the value the model now holds.
  sendParam(*index);
}

// --- system commands --------------------------------------------------------

void Autopilot::onCommand(const Bytes& p, Clock::time_point now) {
  if (p.empty()) return;
  int command = p[0];
  auto answer = [&](int result) {
    send(Message::SYSTEM_COMMAND_RESPONSE,
         Bytes{static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(result)});
  };
  if (!Protocol::SYSTEM_COMMANDS.contains(command)) {
    answer(Result::COMMAND_UNSUPPORTED);
    return;
  }
  // The answer goes out first; the restart itself is left to the caller, who collects it through
  // takeModeRequest.
  if (command == Protocol::RESTART || command == Protocol::RESTART_TO_BOOTLOADER) {
    answer(Result::SUCCESS);
    modeRequest_ = command == Protocol::RESTART ? "restart" : "bootloader";
    return;
  }
  if (isQueuedCommand(command)) {
    // Only one copy of each queued command may be pending, and a second request while it is
    // pending gets COMMAND_ERROR.
    bool busy = std::any_of(pending_.begin(), pending_.end(),
                            [&](const Pending& q) { return q.command == command; });
    if (busy) {
      answer(Result::COMMAND_ERROR);  // the same calibration is already running
      return;
    }
    answer(Result::COMMAND_QUEUED);
    // The final answer comes later from poll through finishCommand, once calibrationSeconds have
    // passed.
    auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options_.calibrationSeconds));
    pending_.push_back(Pending{now + delay, command});
    return;
  }
  answer(Result::SUCCESS);
}

void Autopilot::finishCommand(int command) {
  if (command == 3) {  // gyro calibration: new small, non-zero gyro offsets
    // The magnitude lies between 0.0002 and 0.004 with a random sign, so no new offset is zero; an
    // axis whose parameter is missing is skipped.
    std::uniform_real_distribution<float> d(0.0002f, 0.004f);
    for (const char* axis : {"x", "y", "z"}) {
      if (auto i = model_.findParameter(std::string("Offsets_gyro_") + axis + "Offset")) {
        float v = d(rng_);
        // The lowest bit of the next random number picks the sign.
        model_.writeParameter(*i, (rng_() & 1) ? v : -v);
      }
    }
  }
  // Every queued command finishes with SUCCESS.
  send(Message::SYSTEM_COMMAND_RESPONSE,
       Bytes{static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(Result::SUCCESS)});
}

// --- components and fields -------------------------------------------------

void Autopilot::onComponentInfo(const Bytes& p) {
  if (p.empty()) return;
  std::size_t index = p[0];
  if (index >= model_.components.size()) {
    // The error echoes the requested index byte.
    send(Message::COMPONENT_INFO_ERROR,
         Bytes{p[0], static_cast<std::uint8_t>(Result::COMPONENT_NOT_FOUND)});
    return;
  }
  const ComponentDef& c = model_.components[index];
  Writer w;
  if (c.ext) {
    // The extended form: index, type, field count, software major and minor, a 4-byte revision,
    // hardware major and minor, a 4-byte hash and the name.
    w.u8(index).u8(c.type).u8(c.fields.size()).u8(c.swMajor).u8(c.swMinor).le(c.swRevision, 4);
    w.u8(c.hwMajor).u8(c.hwMinor).le(c.hash(), 4).text(c.name);
    send(Message::COMPONENT_INFO_EXT, w.out);
  } else {
    // The older form: the client reads (type, minor, revision) as the
    // software version, so the type stands in the major place.
    w.u8(index)
        .u8(c.type)
        .u8(c.fields.size())
        .u8(c.swMinor)
        .le(c.swRevision, 2)
        .le(c.hash(), 4)
        .text(c.name);
    send(Message::COMPONENT_INFO, w.out);
  }
}

void Autopilot::onFieldDescribe(const Bytes& p) {
  if (p.size() < 2) return;
  std::uint8_t comp = p[0], index = p[1];
  auto error = [&](int result) {
    send(Message::COMPONENT_FIELD_ERROR, Bytes{comp, index, static_cast<std::uint8_t>(result)});
  };
  // The lambda returns void, so returning its call ends the handler after sending the error.
  if (comp >= model_.components.size()) return error(Result::COMPONENT_NOT_FOUND);
  const ComponentDef& c = model_.components[comp];
  if (index >= c.fields.size()) return error(Result::FIELD_NOT_FOUND);
  const FieldDef& f = c.fields[index];
  Writer w;
  if (c.ext) {
    // The extended form puts type, size, flags and scale before the name and unit; the older form
    // puts the name before the scale.
    w.u8(comp).u8(index).u8(f.type).u8(f.size).u8(f.flags).u8(static_cast<std::uint8_t>(f.scale));
    w.text(f.name).text(f.unit).bytes(f.min).bytes(f.max);
    send(Message::COMPONENT_FIELD_INFO_EXT, w.out);
  } else {
    w.u8(comp)
        .u8(index)
        .u8(f.type)
        .text(f.name)
        .u8(static_cast<std::uint8_t>(f.scale))
        .text(f.unit);
    w.bytes(f.min).bytes(f.max);
    send(Message::COMPONENT_FIELD_INFO, w.out);
  }
}

void Autopilot::refreshDynamic(Clock::time_point now) {
  // Milliseconds since the boot time given to the constructor.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - bootTime_).count();
  for (auto& c : model_.components) {
    for (auto& f : c.fields) {
      // Only fields named "uptime" of type UINT64 are updated; other fields keep their stored
      // bytes.
      if (f.name == "uptime" && f.type == Protocol::UINT64) {
        f.value = Protocol::pack(f.type, trov::Value(Element(static_cast<std::uint64_t>(ms))));
      }
    }
  }
}

void Autopilot::onFieldRead(const Bytes& p, Clock::time_point now) {
  if (p.size() < 2) return;
  std::uint8_t comp = p[0], index = p[1];
  auto refuse = [&](int result) {
    send(Message::COMPONENT_FIELD_RESPONSE, Bytes{comp, index, static_cast<std::uint8_t>(result)});
  };
  if (comp >= model_.components.size()) return refuse(Result::COMPONENT_NOT_FOUND);
  const ComponentDef& c = model_.components[comp];
  if (index >= c.fields.size()) return refuse(Result::FIELD_NOT_FOUND);
  // Refreshed before the read, so an uptime field reports the current time.
  refreshDynamic(now);
  const FieldDef& f = c.fields[index];
  // Components without the extended form treat every field as flags 7, so bit 1 (read) and bit 2
  // (write) are always set.
  int flags = c.ext ? f.flags : 7;
  if (!(flags & 1)) return refuse(Result::FIELD_UNAVAILABLE);
  send(Message::COMPONENT_FIELD, Writer().u8(comp).u8(index).u8(f.type).bytes(f.value).out);
}

void Autopilot::onFieldWrite(const Bytes& p) {
  if (p.size() < 3) return;
  std::uint8_t comp = p[0], index = p[1];
  int type = p[2];
  // The value is everything after the component, index and type bytes.
  Bytes value(p.begin() + 3, p.end());
  auto answer = [&](int result) {
    send(Message::COMPONENT_FIELD_RESPONSE, Bytes{comp, index, static_cast<std::uint8_t>(result)});
  };
  if (comp >= model_.components.size()) return answer(Result::COMPONENT_NOT_FOUND);
  ComponentDef& c = model_.components[comp];
  if (index >= c.fields.size()) return answer(Result::FIELD_NOT_FOUND);
  FieldDef& f = c.fields[index];
  if (type != f.type) return answer(Result::FIELD_TYPE_MISMATCH);
  int flags = c.ext ? f.flags : 7;
  if (!(flags & 2)) return answer(Result::FIELD_READ_ONLY);
  // A CHAR value may be of any length up to the field's size, and the whole stored value is
  // replaced.
  if (f.type == Protocol::CHAR) {
    if (value.size() > static_cast<std::size_t>(f.size)) return answer(Result::FIELD_RANGE_ERROR);
    f.value = value;
    return answer(Result::SUCCESS);
  }
  std::size_t elementSize = Protocol::typeToSize(f.type);
  // Other types need an exact length: three elements of 4 bytes need exactly 12 bytes.
  if (value.size() != elementSize * static_cast<std::size_t>(f.size))
    return answer(Result::FIELD_ERROR);
  auto elements = Protocol::unpack(f.type, value, static_cast<std::size_t>(f.size));
  // The number of ranges comes from the length of min. With one range, every element uses it; with
  // two ranges and four elements, element 0 uses range 0 and elements 1 to 3 use range 1.
  std::size_t rangeCount = f.min.size() / elementSize;
  auto mins = Protocol::unpack(f.type, f.min, rangeCount);
  auto maxs = Protocol::unpack(f.type, f.max, rangeCount);
  // If min or max cannot be unpacked, the range check is skipped, while a value that cannot be
  // unpacked is refused.
  if (!elements) return answer(Result::FIELD_ERROR);
  if (mins && maxs && f.type != Protocol::BOOL) {
    for (std::size_t i = 0; i < elements->size(); ++i) {
      std::size_t r = rangeCount > 1 ? std::min(i, rangeCount - 1) : 0;
      if (r >= mins->size() || r >= maxs->size()) break;
      int lo = compare((*elements)[i], (*mins)[r]);
      int hi = compare((*elements)[i], (*maxs)[r]);
      // Rejects a value below min, above max, or one that cannot be compared.
      if (lo == 2 || hi == 2 || lo < 0 || hi > 0) return answer(Result::FIELD_RANGE_ERROR);
    }
  }
  // A bool is stored as 0 or 1, whatever non-zero byte arrived.
  if (f.type == Protocol::BOOL) {
    for (auto& b : value) b = b ? 1 : 0;
  }
  f.value = value;
  answer(Result::SUCCESS);
}

void Autopilot::sendTelemetry() {
  for (std::size_t c = 0; c < model_.components.size(); ++c) {
    auto& comp = model_.components[c];
    Writer w;
    // The payload starts with the component index and a zero byte, then holds a field index and
    // its value bytes for each field sent.
    w.u8(c).u8(0);
    bool any = false;
    for (std::size_t i = 0; i < comp.fields.size(); ++i) {
      auto& f = comp.fields[i];
      // Only telemetry fields that are not CHAR are sent, and only their first element.
      if (!f.telemetry || f.type == Protocol::CHAR) continue;
      std::size_t size = Protocol::typeToSize(f.type);
      // Fields whose stored value is shorter than one element, or that would push the payload past
      // 255 bytes, are skipped.
      if (f.value.size() < size || w.out.size() + 1 + size > 255) continue;
      // Floating-point telemetry wanders a little around its value.
      if (f.type == Protocol::FLOAT && f.size == 1) {
        auto v = Protocol::unpack(f.type, f.value, 1);
        if (v) {
          double x = std::get<double>(v->front());
          std::uniform_real_distribution<double> d(-0.01, 0.01);
          // The new value is stored back, rounded to float, so each send starts from the last one
          // and the value drifts over time.
          f.value = Protocol::pack(
              f.type, trov::Value(Element(static_cast<double>(static_cast<float>(x + d(rng_))))));
        }
      }
      w.u8(i);
      w.out.insert(w.out.end(), f.value.begin(),
                   f.value.begin() + static_cast<std::ptrdiff_t>(size));
      any = true;
    }
    // A component with no field to send sends no message.
    if (any) send(Message::COMPONENT_MESSAGE, w.out);
  }
}

// --- files ------------------------------------------------------------------

void Autopilot::onFileDescribe(const Bytes& p) {
  if (p.size() < 2) return;
  std::uint8_t comp = p[0], index = p[1];
  auto error = [&](int result) {
    send(Message::COMPONENT_FILE_INFO_ERROR, Bytes{comp, index, static_cast<std::uint8_t>(result)});
  };
  if (comp >= model_.components.size()) return error(Result::COMPONENT_NOT_FOUND);
  FileDef* f = model_.components[comp].file(index);
  if (!f) return error(Result::FILE_NOT_FOUND);
  // Status bit 1 means readable and bit 2 writable; the size and the CRC32 of the content follow
  // as 4 bytes each.
  int status = (f->readable ? 1 : 0) | (f->writable ? 2 : 0);
  send(Message::COMPONENT_FILE_INFO, Writer()
                                         .u8(comp)
                                         .u8(index)
                                         .u8(status)
                                         .le(f->content.size(), 4)
                                         .le(base::crc32Of(f->content), 4)
                                         .out);
}

void Autopilot::onFileRead(const Bytes& p) {
  // Nine bytes: component, index, a 4-byte position, a 2-byte length and a 1-byte fragment size.
  if (p.size() < 9) return;
  Reader r{p};
  std::uint8_t comp = r.u8(), index = r.u8();
  std::uint32_t position = r.u32();
  std::size_t length = static_cast<std::size_t>(r.le(2));
  std::size_t fragment = r.u8();
  auto error = [&](int result) {
    send(Message::COMPONENT_FILE_READ_ERROR,
         Writer().u8(comp).u8(index).le(position, 4).u8(result).out);
  };
  if (comp >= model_.components.size()) return error(Result::COMPONENT_NOT_FOUND);
  FileDef* f = model_.components[comp].file(index);
  if (!f) return error(Result::FILE_NOT_FOUND);
  if (!f->readable) return error(Result::FILE_ACCESS_ERROR);
  if (fragment == 0 || length == 0) return error(Result::FILE_ERROR);
  if (position > f->content.size()) return error(Result::FILE_POSITION_ERROR);
  // With the 6 header bytes, a fragment of at most 249 bytes keeps each response within 255 bytes.
  fragment = std::min<std::size_t>(fragment, 249);
  // The read stops at the end of the file. Position 0, length 300 and fragment 255, capped to 249,
  // give responses at 0 with 249 bytes and at 249 with 51 bytes.
  std::size_t end = std::min<std::size_t>(f->content.size(), std::size_t(position) + length);
  std::size_t at = position;
  do {  // at the end of the file: one empty answer
    std::size_t n = std::min(fragment, end - at);
    Writer w;
    w.u8(comp).u8(index).le(at, 4);
    w.out.insert(w.out.end(), f->content.begin() + static_cast<std::ptrdiff_t>(at),
                 f->content.begin() + static_cast<std::ptrdiff_t>(at + n));
    send(Message::COMPONENT_FILE_READ_RESPONSE, w.out);
    at += n;
  } while (at < end);
}

void Autopilot::onFileWrite(const Bytes& p) {
  // The component, index and 4-byte position must be present; the data may be empty.
  if (p.size() < 6) return;
  Reader r{p};
  std::uint8_t comp = r.u8(), index = r.u8();
  std::uint32_t position = r.u32();
  Bytes data = r.rest();
  auto answer = [&](int result) {
    send(Message::COMPONENT_FILE_WRITE_RESPONSE,
         Writer().u8(comp).u8(index).le(position, 4).u8(result).out);
  };
  if (comp >= model_.components.size()) return answer(Result::COMPONENT_NOT_FOUND);
  FileDef* f = model_.components[comp].file(index);
  if (!f) return answer(Result::FILE_NOT_FOUND);
  if (!f->writable) return answer(Result::FILE_ACCESS_ERROR);
  if (data.empty()) {
    // Control write: 0 restarts the file, the end position finalizes it
    // (0xFFFFFFFF for an empty file).
    if (position == 0 || position == 0xFFFFFFFFu) {
      f->content.clear();
    } else if (position <= f->content.size()) {
      f->content.resize(position);
    } else {
      return answer(Result::FILE_POSITION_ERROR);
    }
    return answer(Result::SUCCESS);
  }
  // Writes must start at or before the current end, so the file never has gaps; writing at the end
  // appends.
  if (position > f->content.size()) return answer(Result::FILE_POSITION_ERROR);
  // No write may take the file past maxSize.
  if (std::size_t(position) + data.size() > f->maxSize) return answer(Result::FILE_ERROR);
  // The content grows only as far as needed, then the data overwrites bytes in place from
  // position.
  if (position + data.size() > f->content.size()) f->content.resize(position + data.size());
  std::copy(data.begin(), data.end(), f->content.begin() + position);
  answer(Result::SUCCESS);
}

}  // namespace sim
