/*
 * Builds and loads the simulated board's model: its parameter table, its components with their
 * fields and files, and the bridge targets that pick the bridge mode after a restart. defaultModel
 * assembles a built-in board from small builders that pack each field's min, max and value into
 * wire bytes through Protocol::pack. loadModel reads a board file and hands it to parseModelJson
 * or parseModelText; both start from defaultModel and replace only the sections the file gives.
 * The BoardModel operations look parameters up by name, clamp written values, hash a component's
 * description and write the whole state as JSON. Malformed input ends in a std::runtime_error
 * whose text starts with "board file:".
 */
#include "sim/board_model.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "proto/wire/json_writer.h"
#include "proto/wire/message.h"
#include "proto/wire/protocol.h"
#include "base/digest.h"
#include "base/files.h"

namespace sim {

using trov::Bytes;
using trov::Element;
using trov::Protocol;
using trov::Sequence;

// ---------------------------------------------------------------------------
// Model operations

std::uint32_t ComponentDef::hash() const {
  // Builds one byte text from every field's name, unit, type, size, flags, scale and packed min
  // and max, then each file's index, and returns its CRC-32. Field values and file contents are
  // left out, so writing a value or a file keeps the hash, while any change to the description
  // changes the text. Type, size, flags and scale enter as their low byte only: a scale of -7 adds
  // 0xF9.
  Bytes text;
  auto add = [&](const std::string& s) {
    text.insert(text.end(), s.begin(), s.end());
    // The zero after each string keeps neighbours apart: name "ab" with unit "c" and name "a" with
    // unit "bc" give different texts.
    text.push_back(0);
  };
  for (const auto& f : fields) {
    add(f.name);
    add(f.unit);
    text.push_back(static_cast<std::uint8_t>(f.type));
    text.push_back(static_cast<std::uint8_t>(f.size));
    text.push_back(static_cast<std::uint8_t>(f.flags));
    text.push_back(static_cast<std::uint8_t>(f.scale));
    text.insert(text.end(), f.min.begin(), f.min.end());
    text.insert(text.end(), f.max.begin(), f.max.end());
  }
  // Only the indices of files count here, not their names, flags or contents.
  for (const auto& f : files) text.push_back(static_cast<std::uint8_t>(f.index));
  return base::crc32Of(text);
}

// Returns the first file with this index, or nullptr when none has it; the pointer stays valid
// only while `files` is not resized.
FileDef* ComponentDef::file(int index) {
  for (auto& f : files) {
    if (f.index == index) return &f;
  }
  return nullptr;
}

// Linear search by exact name; with duplicate names the first one wins, and an unknown name gives
// nullopt.
std::optional<std::size_t> BoardModel::findParameter(const std::string& name) const {
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (parameters[i].name == name) return i;
  }
  return std::nullopt;
}

// Walks the targets in their stored order and returns the first whose every listed parameter
// exists and holds exactly its bridge value (float equality). An empty set never matches, and a
// name missing from the table makes its set fail. With the defaults, BoardTavik_auxUMux=2,
// BoardTavik_modules_gnss=0 and BoardTavik_modules_esp32=1 give "tavik", since it is checked
// before "common".
std::optional<std::string> BoardModel::bridgeTarget() const {
  for (const auto& [target, set] : bridgeTargets) {
    bool all = !set.empty();
    for (const auto& [name, value] : set) {
      auto index = findParameter(name);
      if (!index || parameters[*index].value != value) {
        all = false;
        break;
      }
    }
    if (all) return target;
  }
  return std::nullopt;
}

void BoardModel::writeParameter(std::size_t index, float value) {
  // at() throws std::out_of_range for an index past the table.
  Parameter& p = parameters.at(index);
  // NaN is stored only on a non-integer parameter; an integer one keeps its old value.
  if (std::isnan(value)) {
    if (!p.integer) p.value = value;
    return;
  }
  // nearbyint rounds in the current rounding mode (to nearest, ties to even by default), then the
  // clamp applies: Batt_cells (1..14, integer) written as 15.6 becomes 16, then 14. An infinity
  // clamps to min or max.
  if (p.integer) value = std::nearbyint(value);
  if (value < p.min) value = p.min;
  if (value > p.max) value = p.max;
  p.value = value;
}

namespace {

// Writes one element by its variant alternative: bool as a JSON boolean, char32_t as its code
// point number, the signed and unsigned 64-bit integers as integers, and the remaining alternative
// as a number.
void writeElement(trov::JsonWriter& json, const Element& e) {
  std::visit(
      [&](auto v) {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, bool>) {
          json.boolean(v);
        } else if constexpr (std::is_same_v<T, char32_t>) {
          json.integer(static_cast<std::int64_t>(v));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          json.integer(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          json.unsignedInteger(v);
        } else {
          json.number(v);
        }
      },
      e);
}

// Text fields are written as one string of their raw bytes; other fields are unpacked into as many
// elements as whole element sizes fit in the value. A scalar field comes out bare (uptime: 0), a
// vector field as an array (led_color: [0,64,255]), and a value that does not unpack as null.
void writeFieldValue(trov::JsonWriter& json, const FieldDef& f) {
  if (f.type == Protocol::CHAR) {
    std::string text(f.value.begin(), f.value.end());
    json.string(text);
    return;
  }
  std::size_t count = f.value.size() / Protocol::typeToSize(f.type);
  auto seq = Protocol::unpack(f.type, f.value, count);
  if (!seq) {
    json.null();
  } else if (f.size <= 1 && seq->size() == 1) {
    writeElement(json, seq->front());
  } else {
    json.beginArray();
    for (const auto& e : *seq) writeElement(json, e);
    json.endArray();
  }
}

}  // namespace

// Writes two keys, "parameters" and "components", so the caller must have a JSON object open and
// close it afterwards. Each parameter carries its table index, each component its position, its
// fields with their current values, and its files with size and digests.
void BoardModel::writeState(trov::JsonWriter& json) const {
  json.key("parameters").beginArray();
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    json.beginObject()
        .key("index")
        .integer(static_cast<std::int64_t>(i))
        .key("name")
        .string(parameters[i].name)
        .key("value")
        .number(parameters[i].value)
        .endObject();
  }
  json.endArray();
  json.key("components").beginArray();
  for (std::size_t c = 0; c < components.size(); ++c) {
    const auto& comp = components[c];
    json.beginObject()
        .key("component")
        .integer(static_cast<std::int64_t>(c))
        .key("name")
        .string(comp.name);
    json.key("fields").beginArray();
    for (std::size_t i = 0; i < comp.fields.size(); ++i) {
      json.beginObject()
          .key("field")
          .integer(static_cast<std::int64_t>(i))
          .key("name")
          .string(comp.fields[i].name);
      json.key("value");
      writeFieldValue(json, comp.fields[i]);
      json.endObject();
    }
    json.endArray();
    json.key("files").beginArray();
    for (const auto& f : comp.files) {
      json.beginObject()
          .key("file")
          .integer(f.index)
          .key("name")
          .string(f.name)
          .key("size")
          .unsignedInteger(f.content.size())
          .key("crc32")
          .unsignedInteger(base::crc32Of(f.content))
          .key("md5")
          .string(base::md5Hex(f.content));
      // Only files of at most 65536 bytes carry their bytes as hex; larger ones are known by size,
      // crc32 and md5 alone.
      if (f.content.size() <= 65536) json.key("hex").string(base::hexOf(f.content));
      json.endObject();
    }
    json.endArray();
    json.endObject();
  }
  json.endArray();
}

// ---------------------------------------------------------------------------
// The built-in board

namespace {

// Wrap one element, a sequence or a string into a Value and pack it with the field's type, giving
// the bytes stored in a FieldDef.
Bytes packOne(int type, Element e) { return Protocol::pack(type, trov::Value(e)); }
Bytes packSeq(int type, Sequence s) { return Protocol::pack(type, trov::Value(std::move(s))); }
Bytes packText(const std::string& s) { return Protocol::pack(Protocol::CHAR, trov::Value(s)); }

// These pick the Element alternative explicitly, so a literal lands as signed, unsigned or double
// as the field type expects rather than by the literal's own type.
Element I(std::int64_t v) { return Element(v); }
Element U(std::uint64_t v) { return Element(v); }
Element D(double v) { return Element(v); }

// A scalar field: size keeps FieldDef's default, and min, max and value are each one packed
// element of `type`.
FieldDef field(std::string name, int type, int flags, Element min, Element max, Element value,
               std::string unit = "", int scale = 0, bool telemetry = false) {
  FieldDef f;
  f.name = std::move(name);
  f.type = type;
  f.flags = flags;
  f.unit = std::move(unit);
  f.scale = scale;
  f.min = packOne(type, min);
  f.max = packOne(type, max);
  f.value = packOne(type, value);
  f.telemetry = telemetry;
  return f;
}

// A vector field: size is the number of initial elements, and min and max repeat one bound per
// element, so all elements share the same range; led_color's three values get min 0,0,0 and max
// 255,255,255.
FieldDef vectorField(std::string name, int type, int flags, Element min, Element max,
                     Sequence value, std::string unit = "", int scale = 0, bool telemetry = false) {
  FieldDef f;
  f.name = std::move(name);
  f.type = type;
  f.size = static_cast<int>(value.size());
  f.flags = flags;
  f.unit = std::move(unit);
  f.scale = scale;
  f.min = packSeq(type, Sequence(value.size(), min));
  f.max = packSeq(type, Sequence(value.size(), max));
  f.value = packSeq(type, std::move(value));
  f.telemetry = telemetry;
  return f;
}

// A text field of `capacity` bytes: min and max hold one bound byte per position, while the value
// packs only the given text and may be shorter, as "zalt-board" is (10 of 16 bytes).
FieldDef textField(std::string name, int capacity, int flags, const std::string& value) {
  FieldDef f;
  f.name = std::move(name);
  f.type = Protocol::CHAR;
  f.size = capacity;
  f.flags = flags;
  f.min = Bytes(static_cast<std::size_t>(capacity), 0x20);
  f.max = Bytes(static_cast<std::size_t>(capacity), 0x7E);
  f.value = packText(value);
  return f;
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes flightLog() {
  std::ostringstream out;
  out << "# flight log, board 40213\n";
  for (int i = 0; i < 60; ++i) {
    out << "t=" << i * 250 << "ms alt=" << (i * 0.37) << " vbat=" << (16.6 - i * 0.004)
        << " mode=" << (i < 10 ? "ARMED" : "ALTHOLD") << "\n";
  }
  return textBytes(out.str());
}

// 512 bytes from a fixed-seed linear congruential generator, each byte taken from bits 16..23 of
// the state, so the file's content, CRC and MD5 are the same on every run.
Bytes configBlob() {
  Bytes b(512);
  std::uint32_t x = 0x1234567u;
  for (auto& byte : b) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

std::vector<ComponentDef> defaultComponents() {
  constexpr int R = 1, RW = 3, RI = 5, RWI = 7;
  std::vector<ComponentDef> out;

  ComponentDef system;
  system.name = "system";
  system.type = 1;
  system.swMajor = 3;
  system.swMinor = 12;
  system.swRevision = 4711;
  system.hwMajor = 2;
  system.hwMinor = 1;
  system.fields = {
      field("flags", Protocol::UINT32, RI, U(0), U(0xFFFFFFFFu), U(0x00000001u), "", 0, true),
      field("uptime", Protocol::UINT64, R, U(0), U(std::numeric_limits<std::uint64_t>::max()), U(0),
            "ms", 0, true),
      textField("label", 16, RW, "zalt-board"),
      field("cpu_load", Protocol::FLOAT, R, D(0), D(100), D(23.5), "%", 0, true),
      field("board_temp", Protocol::DOUBLE, R, D(-40), D(125), D(41.25), "degC", 0, true),
      field("led_enable", Protocol::BOOL, RW, Element(false), Element(true), Element(true)),
      field("log_level", Protocol::UINT8, RWI, U(0), U(5), U(2)),
      vectorField("led_color", Protocol::UINT8, RW, U(0), U(255), {U(0), U(64), U(255)}),
  };
  out.push_back(system);

  // With ext false every field is scalar; fieldFrom enforces the same one-element rule for
  // components loaded in the "info" form.
  ComponentDef imu;  // described by the older INFO forms: one element per field
  imu.name = "imu";
  imu.type = 2;
  imu.ext = false;
  imu.swMajor = 2;  // the older form reports the type in the major place
  imu.swMinor = 4;
  imu.swRevision = 19;
  imu.fields = {
      field("flags", Protocol::UINT32, RWI, U(0), U(0xFFFFFFFFu), U(0), "", 0, true),
      field("gyro_range", Protocol::INT16, RWI, I(250), I(2000), I(2000), "dps"),
      field("accel_range", Protocol::INT8, RWI, I(2), I(16), I(16), "g"),
      field("sample_rate", Protocol::UINT16, RWI, U(100), U(8000), U(1000), "Hz"),
      field("temperature", Protocol::FLOAT, RWI, D(-40), D(85), D(31.5), "degC", 0, true),
      field("self_test_ok", Protocol::BOOL, RWI, Element(false), Element(true), Element(true)),
  };
  out.push_back(imu);

  ComponentDef gnss;
  gnss.name = "gnss";
  gnss.type = 5;
  gnss.swMajor = 1;
  gnss.swMinor = 7;
  gnss.swRevision = 302;
  gnss.hwMajor = 2;
  gnss.hwMinor = 0;
  gnss.fields = {
      field("flags", Protocol::UINT32, RI, U(0), U(0xFFFFFFFFu), U(0x40000000u), "", 0, true),
      vectorField("position", Protocol::INT32, R, I(-1800000000), I(1800000000),
                  {I(557512345), I(376183210), I(152300)}, "deg", -7, true),
      vectorField("velocity", Protocol::FLOAT, R, D(-100), D(100), {D(0.5), D(-0.25), D(0.0)},
                  "m/s", 0, true),
      field("time_utc", Protocol::INT64, R, I(0), I(std::numeric_limits<std::int64_t>::max()),
            I(1765876800000000LL), "us"),
      field("satellites", Protocol::UINT8, R, U(0), U(64), U(14), "", 0, true),
      field("hdop", Protocol::UINT16, R, U(0), U(9999), U(87), "", -2),
      field("constellations", Protocol::UINT8, RW, U(0), U(15), U(7)),
      field("rate", Protocol::UINT16, RWI, U(1), U(20), U(5), "Hz"),
      field("sbas", Protocol::BOOL, RW, Element(false), Element(true), Element(false)),
      field("antenna_offset", Protocol::INT8, RW, I(-100), I(100), I(-12), "cm"),
  };
  out.push_back(gnss);

  ComponentDef storage;
  storage.name = "storage";
  storage.type = 7;
  storage.swMajor = 1;
  storage.swMinor = 2;
  storage.swRevision = 5;
  storage.hwMajor = 1;
  storage.hwMinor = 1;
  storage.fields = {
      field("flags", Protocol::UINT32, RI, U(0), U(0xFFFFFFFFu), U(0)),
      field("free_bytes", Protocol::UINT64, R, U(0), U(1ULL << 40), U(7340032), "B"),
      field("used_pct", Protocol::DOUBLE, R, D(0), D(100), D(12.5), "%"),
      field("session", Protocol::INT32, RW, I(-1), I(1000000), I(17)),
  };
  // File indices need not be contiguous (0, 1, 3): lookups go by index through ComponentDef::file,
  // never by position.
  storage.files = {
      FileDef{0, "flight.log", true, false, flightLog()},
      FileDef{1, "config.bin", true, true, configBlob()},
      FileDef{3, "upload.bin", false, true, {}},
  };
  out.push_back(storage);

  // With no "flags" field its field indices start at the voltage.
  ComponentDef power;  // older INFO forms, no "flags" field
  power.name = "power";
  power.type = 9;
  power.ext = false;
  power.swMajor = 9;
  power.swMinor = 1;
  power.swRevision = 3;
  power.fields = {
      field("voltage", Protocol::FLOAT, RWI, D(0), D(60), D(16.58), "V", 0, true),
      field("current", Protocol::FLOAT, RWI, D(-10), D(200), D(1.27), "A", 0, true),
      field("consumed", Protocol::INT32, RWI, I(0), I(100000), I(312), "mAh"),
      field("cells", Protocol::INT8, RWI, I(1), I(14), I(4)),
      field("cycles", Protocol::UINT16, RWI, U(0), U(65535), U(131)),
      field("energy", Protocol::DOUBLE, RWI, D(0), D(1e6), D(4.6125), "Wh"),
  };
  power.files = {FileDef{0, "battery.csv", true, false,
                         textBytes("cell,mv\n1,4145\n2,4147\n3,4143\n4,4146\n")}};
  out.push_back(power);
  return out;
}

std::vector<Parameter> defaultParameters() {
  std::vector<Parameter> p;
  // Appends in call order, so a parameter's index is its position in this list; `integer` defaults
  // to false.
  auto add = [&](std::string name, float value, float min, float max, bool integer = false) {
    p.push_back(Parameter{std::move(name), value, min, max, integer});
  };
  // Board and system
  add("Sys_board_id", 1402, 0, 65535, true);
  // Integer parameters here keep their max at 16777215 or below, so every allowed value is exactly
  // representable in the float that stores it.
  add("Sys_serial_number", 4021337, 0, 16777215, true);
  add("Sys_autostart", 4001, 0, 9999, true);
  add("Sys_log_bitmask", 176126, 0, 16777215, true);
  add("Sys_log_disarmed", 0, 0, 1, true);
  add("Sys_heartbeat_hz", 1, 0.1f, 50);
  // USB/UART bridge switches (not at their bridge values)
  add("BoardTavik_auxUMux", 0, 0, 3, true);
  add("BoardTavik_modules_gnss", 1, 0, 1, true);
  add("BoardTavik_modules_esp32", 0, 0, 1, true);
  add("BoardTavikMini_modules_uMux", 0, 0, 3, true);
  add("BoardTavik_led_brightness", 80, 0, 100, true);
  add("BoardTavik_buzzer_volume", 40, 0, 100, true);
  // Calibration offsets
  add("Offsets_accel_xOffset", 0.0125f, -2, 2);
  add("Offsets_accel_yOffset", -0.0031f, -2, 2);
  add("Offsets_accel_zOffset", 0.0418f, -2, 2);
  add("Offsets_gyro_xOffset", -0.0021f, -0.5f, 0.5f);
  add("Offsets_gyro_yOffset", 0.00074f, -0.5f, 0.5f);
  add("Offsets_gyro_zOffset", 0.0013f, -0.5f, 0.5f);
  add("Offsets_accel_xScale", 1.0021f, 0.5f, 1.5f);
  add("Offsets_accel_yScale", 0.9987f, 0.5f, 1.5f);
  add("Offsets_accel_zScale", 1.0104f, 0.5f, 1.5f);
  add("Offsets_mag_x", -123.5f, -2000, 2000);
  add("Offsets_mag_y", 48.25f, -2000, 2000);
  add("Offsets_mag_z", 301.75f, -2000, 2000);
  add("Offsets_baro_alt", 0, -500, 500);
  add("Offsets_board_roll", 0, -45, 45);
  add("Offsets_board_pitch", 0.35f, -45, 45);
  add("Offsets_board_yaw", 0, -180, 180);
  // Attitude control: rate and angle loops per axis
  const char* axes[] = {"roll", "pitch", "yaw"};
  const float kp[] = {0.135f, 0.135f, 0.18f};
  // Eight parameters per axis; the yaw axis differs in kp, a zero rate D term and a 90 rate limit.
  for (int a = 0; a < 3; ++a) {
    std::string ax = axes[a];
    add("Pid_rate_" + ax + "_p", kp[a], 0, 1);
    add("Pid_rate_" + ax + "_i", kp[a], 0, 2);
    add("Pid_rate_" + ax + "_d", a == 2 ? 0.0f : 0.0036f, 0, 0.2f);
    add("Pid_rate_" + ax + "_ff", 0, 0, 0.5f);
    add("Pid_rate_" + ax + "_imax", 0.5f, 0, 1);
    add("Pid_angle_" + ax + "_p", 4.5f, 0, 20);
    add("Rate_" + ax + "_max", a == 2 ? 90.0f : 220.0f, 10, 1800);
    add("Rate_" + ax + "_expo", 0.2f, 0, 1);
  }
  // Position and navigation
  add("Pid_pos_xy_p", 1, 0, 5);
  add("Pid_vel_xy_p", 2, 0, 10);
  add("Pid_vel_xy_i", 1, 0, 10);
  add("Pid_vel_xy_d", 0.5f, 0, 5);
  add("Pid_pos_z_p", 1, 0, 5);
  add("Pid_vel_z_p", 5, 0, 20);
  add("Pid_acc_z_p", 0.5f, 0, 5);
  add("Pid_acc_z_i", 1, 0, 5);
  add("Nav_wp_radius", 2.5f, 0.1f, 100);
  add("Nav_wp_speed", 5, 0.1f, 25);
  add("Nav_speed_max", 12, 1, 30);
  add("Nav_climb_rate", 2.5f, 0.1f, 10);
  add("Nav_descent_rate", 1.5f, 0.1f, 10);
  add("Nav_alt_max", 120, 0, 10000);
  add("Nav_alt_rtl", 30, 0, 300);
  add("Nav_loiter_radius", 0.75f, 0, 50);
  add("Nav_land_speed", 0.5f, 0.1f, 3);
  add("Nav_geofence_radius", 500, 30, 10000);
  add("Nav_geofence_action", 1, 0, 3, true);
  add("Nav_takeoff_alt", 2.5f, 0, 100);
  // Battery and failsafes
  add("Batt_capacity", 5200, 0, 100000, true);
  add("Batt_cells", 4, 1, 14, true);
  add("Batt_volt_low", 3.5f, 2.5f, 4.2f);
  add("Batt_volt_crit", 3.3f, 2.5f, 4.2f);
  add("Batt_volt_scale", 11.02f, 1, 100);
  add("Batt_curr_scale", 0.0401f, 0, 1);
  add("Batt_curr_offset", -0.0125f, -1, 1);
  add("Fs_rc_timeout", 1.5f, 0.1f, 10);
  add("Fs_rc_action", 2, 0, 4, true);
  add("Fs_batt_action", 1, 0, 4, true);
  add("Fs_gcs_timeout", 5, 1, 60);
  add("Fs_gcs_action", 0, 0, 4, true);
  add("Fs_ekf_threshold", 0.8f, 0.1f, 1);
  // Radio channels
  for (int ch = 1; ch <= 8; ++ch) {
    std::string c = "Rc" + std::to_string(ch) + "_";
    add(c + "min", 1000 + ch, 800, 2200, true);
    add(c + "max", 2000 - ch, 800, 2200, true);
    add(c + "trim", ch == 3 ? 1000.0f : 1500.0f, 800, 2200, true);
    add(c + "dz", ch == 3 ? 30.0f : 5.0f, 0, 200, true);
  }
  add("Rc_map_roll", 1, 1, 16, true);
  add("Rc_map_pitch", 2, 1, 16, true);
  add("Rc_map_throttle", 3, 1, 16, true);
  add("Rc_map_yaw", 4, 1, 16, true);
  add("Rc_map_mode", 5, 1, 16, true);
  // Motor and servo outputs
  add("Mot_pwm_min", 1000, 800, 2200, true);
  add("Mot_pwm_max", 2000, 800, 2200, true);
  add("Mot_spin_arm", 0.08f, 0, 0.5f);
  add("Mot_spin_min", 0.12f, 0, 0.5f);
  add("Mot_thrust_expo", 0.65f, -1, 1);
  add("Mot_bat_comp", 1, 0, 1, true);
  add("Mot_hover_thrust", 0.35f, 0.1f, 0.9f);
  add("Mot_slew_time", 0, 0, 0.5f);
  // Servos 1..4 get functions 33..36, the others 0.
  for (int s = 1; s <= 8; ++s) {
    std::string c = "Servo" + std::to_string(s) + "_";
    add(c + "function", s <= 4 ? static_cast<float>(32 + s) : 0.0f, 0, 255, true);
    add(c + "min", 1100, 500, 2500, true);
    add(c + "max", 1900, 500, 2500, true);
  }
  // Sensors and filters
  add("Imu_gyro_lpf_hz", 80, 0, 1000);
  add("Imu_accel_lpf_hz", 20, 0, 1000);
  add("Imu_notch_enable", 1, 0, 1, true);
  add("Imu_notch_freq", 120, 10, 500);
  add("Imu_notch_bw", 40, 5, 250);
  add("Imu_notch_att_db", 15, 5, 50);
  add("Imu_gyro_rate", 1, 0, 3, true);
  add("Imu_temp_target", 45, -1, 80);
  add("Compass_enable", 1, 0, 1, true);
  add("Compass_declination", 0.1937f, -3.1416f, 3.1416f);
  add("Compass_auto_dec", 1, 0, 1, true);
  add("Compass_orient", 0, 0, 42, true);
  add("Compass_motor_comp", 0, 0, 2, true);
  add("Baro_filter_hz", 5, 0, 100);
  add("Baro_ground_temp", 0, -40, 80);
  add("Gps_type", 1, 0, 20, true);
  add("Gps_rate_ms", 200, 50, 1000, true);
  add("Gps_min_sats", 6, 0, 20, true);
  add("Gps_hdop_good", 140, 100, 900, true);
  add("Gps_delay_ms", 110, 0, 250, true);
  add("Gps_pos_x", 0.02f, -5, 5);
  add("Gps_pos_y", 0, -5, 5);
  add("Gps_pos_z", -0.05f, -5, 5);
  // State estimator noises: small magnitudes
  add("Ekf_enable", 1, 0, 1, true);
  add("Ekf_gps_vel_noise", 0.3f, 0.05f, 5);
  add("Ekf_gps_pos_noise", 0.5f, 0.1f, 10);
  add("Ekf_baro_noise", 2, 0.1f, 10);
  add("Ekf_mag_noise", 0.05f, 0.01f, 0.5f);
  add("Ekf_gyro_noise", 0.015f, 0.0001f, 0.1f);
  add("Ekf_accel_noise", 0.35f, 0.01f, 1);
  add("Ekf_gyro_bias_pnoise", 1e-05f, 0, 0.001f);
  add("Ekf_accel_bias_pnoise", 0.0002f, 0, 0.01f);
  add("Ekf_mag_earth_pnoise", 0.001f, 0, 0.01f);
  add("Ekf_mag_body_pnoise", 0.0001f, 0, 0.01f);
  add("Ekf_wind_pnoise", 0.1f, 0, 1);
  add("Ekf_gps_check", 31, 0, 255, true);
  add("Ekf_innov_gate_pos", 5, 1, 100, true);
  add("Ekf_innov_gate_vel", 5, 1, 100, true);
  add("Ekf_innov_gate_hgt", 5, 1, 100, true);
  add("Ekf_innov_gate_mag", 3, 1, 100, true);
  add("Ekf_alt_source", 0, 0, 3, true);
  add("Ekf_rng_use_hgt", -1, -1, 70, true);
  // Serial ports
  const float bauds[] = {115, 57, 57, 921};
  const float protocols[] = {2, 1, 5, 42};
  for (int s = 0; s < 4; ++s) {
    std::string c = "Serial" + std::to_string(s) + "_";
    add(c + "baud", bauds[s], 1, 2000, true);
    add(c + "protocol", protocols[s], -1, 50, true);
    add(c + "options", 0, 0, 65535, true);
  }
  // Landing, camera, telemetry
  add("Land_detect_time", 1, 0.1f, 10);
  add("Land_disarm_delay", 2, 0, 30);
  add("Cam_trigger_type", 0, 0, 3, true);
  add("Cam_duration", 10, 0, 50, true);
  add("Cam_servo_on", 1300, 1000, 2000, true);
  add("Cam_servo_off", 1100, 1000, 2000, true);
  add("Mnt_type", 0, 0, 10, true);
  add("Telem_rate_att", 10, 0, 50, true);
  add("Telem_rate_pos", 5, 0, 50, true);
  add("Telem_rate_raw", 2, 0, 50, true);
  add("Telem_radio_power", 20, 0, 30, true);
  add("Esc_telem_enable", 1, 0, 1, true);
  add("Esc_poles", 14, 2, 64, true);
  add("Esc_protocol", 6, 0, 8, true);
  add("Arm_checks", 1, 0, 65535, true);
  add("Arm_min_volt", 14.2f, 0, 60);
  add("Arm_require", 1, 0, 1, true);
  add("Sched_loop_rate", 400, 50, 2000, true);
  add("Stat_runtime", 1934520, 0, 16777215, true);
  add("Stat_flight_time", 372144, 0, 16777215, true);
  add("Stat_boot_count", 213, 0, 16777215, true);
  add("Stat_reset_time", 0, 0, 16777215, true);
  add("Gcs_sysid", 255, 1, 255, true);
  add("Gcs_sysid_enforce", 0, 0, 1, true);
  add("Temp_cal_enable", 0, 0, 2, true);
  add("Vibe_warn_level", 30, 0, 100);
  add("Vibe_clip_limit", 100, 0, 1000, true);
  add("Rng_type", 0, 0, 40, true);
  add("Rng_max_cm", 700, 0, 10000, true);
  add("Rng_min_cm", 20, 0, 1000, true);
  add("Flow_enable", 0, 0, 1, true);
  add("Wind_max", 12, 0, 50);
  add("Avoid_enable", 0, 0, 7, true);
  add("Avoid_margin", 2, 0, 20);
  add("Rtl_loiter_time", 5000, 0, 60000, true);
  add("Rtl_cone_slope", 3, 0.5f, 10);
  add("Rtl_speed", 0, 0, 2000);
  add("Mag_cal_fitness", 16, 4, 32);
  add("Mag_cal_auto_save", 1, 0, 1, true);
  add("Acc_cal_samples", 200, 50, 1000, true);
  add("Log_file_size_kb", 16384, 256, 1048576, true);
  return p;
}

}  // namespace

// The order of the bridge targets matters: bridgeTarget returns the first set that matches, so
// "tavik" and "tavik_mini" are found before "common".
BoardModel defaultModel() {
  BoardModel m;
  m.parameters = defaultParameters();
  m.components = defaultComponents();
  m.bridgeTargets = {
      {"tavik",
       {{"BoardTavik_auxUMux", 2},
        {"BoardTavik_modules_gnss", 0},
        {"BoardTavik_modules_esp32", 1}}},
      {"tavik_mini", {{"BoardTavikMini_modules_uMux", 2}}},
      {"common",
       {{"BoardTavik_auxUMux", 2},
        {"BoardTavik_modules_gnss", 0},
        {"BoardTavik_modules_esp32", 1},
        {"BoardTavikMini_modules_uMux", 2}}},
  };
  return m;
}

// ---------------------------------------------------------------------------
// Board files

namespace {

// [[noreturn]] lets callers such as typeCode and packJson end without a return after their last
// fail().
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("board file: " + what); }

// "line L, column C" of a byte offset into a text, both counted from 1; a
// column counts characters (UTF-8 continuation bytes do not count).
std::string textPosition(const std::string& text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Accepts an integer that Protocol::isValidType approves, or a name equal to
// Protocol::typeToString of some code below TYPE_COUNT; anything else, such as a bool or a number
// written with a fraction, fails.
int typeCode(const rapidjson::Value& v) {
  if (v.IsInt()) {
    int t = v.GetInt();
    if (Protocol::isValidType(t)) return t;
  } else if (v.IsString()) {
    for (int t = 0; t < Protocol::TYPE_COUNT; ++t) {
      if (Protocol::typeToString(t) == v.GetString()) return t;
    }
  }
  fail("unknown field type");
}

// BOOL takes a bool or any number (non-zero is true); CHAR takes a one-byte string or an unsigned
// code; float types take any number; signed types need an integer that fits int64 (2.5 fails); the
// rest need one that fits uint64, so a negative value fails.
Element elementFrom(int type, const rapidjson::Value& v) {
  if (type == Protocol::BOOL) {
    if (v.IsBool()) return Element(v.GetBool());
    if (v.IsNumber()) return Element(v.GetDouble() != 0);
  } else if (type == Protocol::CHAR) {
    if (v.IsString() && v.GetStringLength() == 1)
      return Element(static_cast<char32_t>(static_cast<unsigned char>(v.GetString()[0])));
    if (v.IsUint()) return Element(static_cast<char32_t>(v.GetUint()));
  } else if (Protocol::isFloatType(type)) {
    if (v.IsNumber()) return Element(v.GetDouble());
  } else if (Protocol::isSignedType(type)) {
    if (v.IsInt64()) return Element(v.GetInt64());
  } else if (v.IsUint64()) {
    return Element(v.GetUint64());
  }
  fail("a field value does not suit its type " + std::string(Protocol::typeToString(type)));
}

// A string for a text field is taken as raw bytes, and with repeatSingle a single character fills
// the size: min "a" at size 4 gives "aaaa". Otherwise an array gives one element per entry, and a
// scalar gives max(size, 1) copies with repeatSingle or one copy without, so min 0 at size 3 packs
// three zeros.
Bytes packJson(int type, int size, const rapidjson::Value& v, bool repeatSingle) {
  if (type == Protocol::CHAR && v.IsString()) {
    std::string s(v.GetString(), v.GetStringLength());
    if (repeatSingle && s.size() == 1) s = std::string(static_cast<std::size_t>(size), s[0]);
    return Bytes(s.begin(), s.end());
  }
  Sequence seq;
  if (v.IsArray()) {
    for (const auto& e : v.GetArray()) seq.push_back(elementFrom(type, e));
  } else {
    seq.assign(repeatSingle ? static_cast<std::size_t>(std::max(size, 1)) : 1,
               elementFrom(type, v));
  }
  // Whatever Protocol::pack throws is rethrown through fail(), so the message carries the
  // board-file prefix.
  try {
    return Protocol::pack(type, trov::Value(seq));
  } catch (const std::exception& e) {
    fail(std::string("a value does not fit its type: ") + e.what());
  }
}

// A missing key gives the default; a present one of another kind fails rather than falling back.
std::string str(const rapidjson::Value& obj, const char* key, const std::string& dflt = "") {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return dflt;
  if (!it->value.IsString()) fail(std::string("\"") + key + "\" must be a string");
  return it->value.GetString();
}

// A name or unit the board sends in a text field: the client accepts only
// well-formed UTF-8 there.
std::string wireText(const rapidjson::Value& obj, const char* key) {
  std::string text = str(obj, key);
  if (!trov::validUtf8Text(text)) fail(std::string("\"") + key + "\" must be UTF-8 text");
  return text;
}

// Any JSON number is read as a double; with the parse flags below it may also be NaN or an
// infinity.
double num(const rapidjson::Value& obj, const char* key, double dflt) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return dflt;
  if (!it->value.IsNumber()) fail(std::string("\"") + key + "\" must be a number");
  return it->value.GetDouble();
}

// A number member that is stored as T: it must lie in T's range (a
// fraction is cut off, as before).
template <class T>
T numberAs(const rapidjson::Value& obj, const char* key, T dflt) {
  // `above` is 2^digits, one past T's largest value, and both bounds are exclusive. For int: 2^31
  // = 2147483648, and `below` is -2147483649, so -2147483648 passes and 2147483647.9 passes and is
  // cut to 2147483647. For unsigned T `below` is -1, so -0.5 passes and becomes 0. NaN fails every
  // comparison and is rejected.
  const double v = num(obj, key, static_cast<double>(dflt));
  const double above = std::ldexp(1.0, std::numeric_limits<T>::digits);  // T's largest + 1
  const double below = std::numeric_limits<T>::is_signed ? -above - 1 : -1;
  if (!(v > below && v < above)) fail(std::string("\"") + key + "\" is out of range");
  return static_cast<T>(v);
}

// Only a JSON true or false is accepted; 0 and 1 fail.
bool flag(const rapidjson::Value& obj, const char* key, bool dflt) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return dflt;
  if (!it->value.IsBool()) fail(std::string("\"") + key + "\" must be true or false");
  return it->value.GetBool();
}

// Reads one field description. Defaults: size 1, flags 7, scale 0, empty unit, no telemetry; the
// type is required. Size must be 1..32, and exactly 1 in the older form. min and max may be one
// element repeated to the size, the value may not, and a text value may be shorter than its
// capacity while other values must be exact.
FieldDef fieldFrom(const rapidjson::Value& o, bool ext) {
  if (!o.IsObject()) fail("a field must be an object");
  FieldDef f;
  f.name = wireText(o, "name");
  auto t = o.FindMember("type");
  if (t == o.MemberEnd()) fail("field \"" + f.name + "\" has no type");
  f.type = typeCode(t->value);
  f.size = numberAs<int>(o, "size", 1);
  f.flags = numberAs<int>(o, "flags", 7);
  f.scale = numberAs<int>(o, "scale", 0);
  f.unit = wireText(o, "unit");
  f.telemetry = flag(o, "telemetry", false);
  if (f.size < 1 || f.size > 32) fail("field \"" + f.name + "\": size must be 1..32");
  if (!ext && f.size != 1)
    fail("field \"" + f.name + "\": the older INFO form describes one element only");
  auto member = [&](const char* key) -> const rapidjson::Value& {
    auto it = o.FindMember(key);
    if (it == o.MemberEnd()) fail("field \"" + f.name + "\" lacks \"" + key + "\"");
    return it->value;
  };
  f.min = packJson(f.type, f.size, member("min"), true);
  f.max = packJson(f.type, f.size, member("max"), true);
  f.value = packJson(f.type, f.size, member("value"), false);
  // Expected byte length of a whole bound: for an INT16 field of size 3 that is 6 bytes, so a min
  // of -5 (packed three times) fits, while a value [1, 2] (4 bytes) fails below.
  std::size_t want = static_cast<std::size_t>(f.size) * Protocol::typeToSize(f.type);
  // The description carries min and max whole: one bound per element (a
  // single one is repeated), a text bound of one character or of the size.
  if (f.min.size() != want || f.max.size() != want) {
    fail("field \"" + f.name + "\": min and max need one element or " + std::to_string(f.size));
  }
  if (f.type == Protocol::CHAR ? f.value.size() > want : f.value.size() != want) {
    fail("field \"" + f.name + "\": the value has the wrong number of elements");
  }
  return f;
}

}  // namespace

// Starts from the built-in model; each of "protocol", "parameters", "bridge" and "components" that
// is present replaces its part wholesale, one that is absent keeps the default, and other
// top-level keys are ignored.
BoardModel parseModelJson(const std::string& text) {
  rapidjson::Document doc;
  // Iterative: a deeply nested document cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
            rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
  if (doc.HasParseError()) {
    fail(textPosition(text, doc.GetErrorOffset()) + ": " +
         rapidjson::GetParseError_En(doc.GetParseError()) + " (offset " +
         std::to_string(doc.GetErrorOffset()) + ")");
  }
  if (!doc.IsObject()) fail("the document must be an object");
  BoardModel m = defaultModel();
  // Each key of "protocol" is optional and falls back to the value already in the model, checked
  // against the range of its stored type.
  if (auto it = doc.FindMember("protocol"); it != doc.MemberEnd()) {
    const auto& p = it->value;
    if (!p.IsObject()) fail("\"protocol\" must be an object");
    m.protoMajor = numberAs<int>(p, "major", m.protoMajor);
    m.protoMinor = numberAs<int>(p, "minor", m.protoMinor);
    m.firmwareVersion = numberAs<int>(p, "firmware", m.firmwareVersion);
    m.uavType = numberAs<int>(p, "uavType", m.uavType);
    m.uavNumber = numberAs<std::uint32_t>(p, "uavNumber", m.uavNumber);
  }
  if (auto it = doc.FindMember("parameters"); it != doc.MemberEnd()) {
    if (!it->value.IsArray()) fail("\"parameters\" must be an array");
    m.parameters.clear();
    for (const auto& o : it->value.GetArray()) {
      if (!o.IsObject()) fail("a parameter must be an object");
      Parameter p;
      p.name = wireText(o, "name");
      // The limit counts bytes, not characters: a 32-byte name of two-byte UTF-8 characters has 16
      // of them.
      if (p.name.empty() || p.name.size() > 32) fail("parameter names must have 1 to 32 bytes");
      // Missing value, min and max default to 0, -1e9 and 1e9; the value is not clamped into
      // min..max here, only later writes through writeParameter are.
      p.value = static_cast<float>(num(o, "value", 0));
      p.min = static_cast<float>(num(o, "min", -1e9));
      p.max = static_cast<float>(num(o, "max", 1e9));
      p.integer = flag(o, "integer", false);
      m.parameters.push_back(p);
    }
    // The count limit is checked after the whole array has been read, so an oversize table fails
    // as a whole.
    if (m.parameters.size() > 255) fail("at most 255 parameters");
  }
  if (auto it = doc.FindMember("bridge"); it != doc.MemberEnd()) {
    if (!it->value.IsObject()) fail("\"bridge\" must be an object of parameter sets");
    m.bridgeTargets.clear();
    // Sets keep the member order of the document, and bridgeTarget returns the first that matches,
    // so the first-listed matching set wins. Names are not checked against the parameter table
    // here; a set naming an unknown parameter simply never matches.
    for (const auto& target : it->value.GetObject()) {
      if (!target.value.IsObject()) fail("a bridge set must be an object of name: value");
      std::vector<std::pair<std::string, float>> set;
      for (const auto& pair : target.value.GetObject()) {
        if (!pair.value.IsNumber()) fail("bridge values must be numbers");
        set.emplace_back(pair.name.GetString(), static_cast<float>(pair.value.GetDouble()));
      }
      m.bridgeTargets.emplace_back(target.name.GetString(), std::move(set));
    }
  }
  if (auto it = doc.FindMember("components"); it != doc.MemberEnd()) {
    if (!it->value.IsArray()) fail("\"components\" must be an array");
    m.components.clear();
    for (const auto& o : it->value.GetArray()) {
      if (!o.IsObject()) fail("a component must be an object");
      ComponentDef c;
      c.name = wireText(o, "name");
      c.type = numberAs<int>(o, "type", 0);
      // Only "info" selects the older form; an absent "form" or any other string gives the
      // extended one.
      c.ext = str(o, "form", "ext") != "info";
      c.swMajor = numberAs<int>(o, "swMajor", 1);
      c.swMinor = numberAs<int>(o, "swMinor", 0);
      c.swRevision = numberAs<std::uint32_t>(o, "swRevision", 0u);
      c.hwMajor = numberAs<int>(o, "hwMajor", 1);
      c.hwMinor = numberAs<int>(o, "hwMinor", 0);
      if (auto f = o.FindMember("fields"); f != o.MemberEnd()) {
        if (!f->value.IsArray()) fail("\"fields\" must be an array");
        for (const auto& fo : f->value.GetArray()) c.fields.push_back(fieldFrom(fo, c.ext));
      }
      if (auto f = o.FindMember("files"); f != o.MemberEnd()) {
        if (!f->value.IsArray()) fail("\"files\" must be an array");
        for (const auto& fo : f->value.GetArray()) {
          if (!fo.IsObject()) fail("a file must be an object");
          FileDef file;
          // Duplicate file indices are kept; ComponentDef::file finds the first of them.
          file.index = numberAs<int>(fo, "file", 0);
          if (file.index < 0 || file.index > 255) fail("file index must be 0..255");
          file.name = str(fo, "name");
          file.readable = flag(fo, "readable", true);
          file.writable = flag(fo, "writable", false);
          file.maxSize = numberAs<std::size_t>(fo, "maxSize", std::size_t{1} << 20);
          // "text" gives the content as is; a "hex" member, when present, replaces it, and a
          // malformed hex string fails with the board-file prefix.
          std::string content = str(fo, "text");
          file.content.assign(content.begin(), content.end());
          if (auto h = fo.FindMember("hex"); h != fo.MemberEnd()) {
            if (!h->value.IsString()) fail("\"hex\" must be a string");
            try {
              file.content = base::bytesFromHex(h->value.GetString());
            } catch (const std::exception& e) {
              fail(e.what());
            }
          }
          c.files.push_back(std::move(file));
        }
      }
      m.components.push_back(std::move(c));
    }
    // As with parameters, the component limit is checked once all components are read.
    if (m.components.size() > 255) fail("at most 255 components");
  }
  return m;
}

// Replaces only the parameter table; the default components and bridge targets stay. Each line is
// "name = value [min max] [int|integer]" with an optional trailing "# comment": "Batt_cells = 4 1
// 14 int" gives value 4, range 1..14 and an integer parameter, while "X = 3 1" fails because a
// minimum needs a maximum.
BoardModel parseModelText(const std::string& text) {
  BoardModel m = defaultModel();
  m.parameters.clear();
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    auto first = line.find_first_not_of(" \t\r");
    // Blank lines, whitespace-only lines and lines whose first non-blank character is '#' are
    // skipped but still counted for the line numbers in messages.
    if (first == std::string::npos || line[first] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos)
      fail("line " + std::to_string(lineNo) + ": expected name = value [min max]");
    std::string name = line.substr(0, eq);
    // A name of spaces only empties here (both erase calls handle npos) and is then rejected by
    // the length check below.
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    std::istringstream rest(line.substr(eq + 1));
    Parameter p;
    p.name = name;
    double value = 0, lo = -1e9, hi = 1e9;
    if (!(rest >> value)) fail("line " + std::to_string(lineNo) + ": the value is not a number");
    if (rest >> lo) {
      if (!(rest >> hi)) fail("line " + std::to_string(lineNo) + ": a minimum needs a maximum");
    }
    std::string word;
    while (rest >> word) {
      if (word == "int" || word == "integer")
        p.integer = true;
      else if (word[0] != '#')
        fail("line " + std::to_string(lineNo) + ": unexpected \"" + word + "\"");
      else
        break;
    }
    if (name.empty() || name.size() > 32)
      fail("line " + std::to_string(lineNo) + ": names must have 1 to 32 bytes");
    if (!trov::validUtf8Text(name))
      fail("line " + std::to_string(lineNo) + ": the name must be UTF-8 text");
    // Values and bounds are parsed as doubles and narrowed to float only once the whole line has
    // been accepted.
    p.value = static_cast<float>(value);
    p.min = static_cast<float>(lo);
    p.max = static_cast<float>(hi);
    m.parameters.push_back(p);
  }
  // Only 255 parameters fit in the table; the limit is checked after the last line.
  if (m.parameters.size() > 255) fail("at most 255 parameters");
  return m;
}

BoardModel loadModel(const std::string& path) {
  // Only a small regular file: a FIFO or a device would hang the board.
  base::FileContents contents = base::readRegularFile(path);
  if (!contents.data)
    throw std::runtime_error("board file: cannot open " + path + ": " + contents.error);
  const std::string& text = *contents.data;
  auto first = text.find_first_not_of(" \t\r\n");
  // The format is chosen by the first non-blank character: '{' means JSON, anything else,
  // including an empty file, is the text format, so an empty file gives a model with no parameters
  // and the default components.
  if (first != std::string::npos && text[first] == '{') return parseModelJson(text);
  return parseModelText(text);
}

}  // namespace sim
