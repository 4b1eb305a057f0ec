// What the virtual board holds behind its autopilot: the parameter table, the
// components with their typed fields and files, the protocol identity and the
// parameter sets that switch the board into its USB/UART bridge mode.
//
// A model comes from defaultModel() (a board that looks like a real one:
// about 250 parameters, several components with fields of all twelve value
// types, readable and writable files) or from a board file: JSON, or a text
// file of parameter lines (name = value [min max]) on top of the default
// components. toJson() writes the parts that change at run time (parameters,
// field values, files) for the state file.
//
// Thread rules: plain data. The board loop owns the model and everything that
// reads or writes it runs on that thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/transport/byte_stream.h"
#include "proto/wire/value.h"

namespace trov {
class JsonWriter;
}

namespace sim {

struct Parameter {
  std::string name;
  float value = 0;
  float min = -1e9f;
  float max = 1e9f;
  bool integer = false;  // writes are rounded to whole numbers
};

// One typed field. Values are held in their wire form: `size` elements of
// `type` (for "char", up to `size` bytes of text).
struct FieldDef {
  std::string name;
  int type = 8;   // value type code 0..11
  int size = 1;   // elements; for "char" the text capacity
  int flags = 7;  // READABLE 1, WRITABLE 2, IMPORTANT 4
  int scale = 0;
  std::string unit;
  trov::Bytes min;  // one element, or `size` elements when size > 1
  trov::Bytes max;
  trov::Bytes value;
  bool telemetry = false;  // pushed in COMPONENT_MESSAGE entries
};

struct FileDef {
  int index = 0;
  std::string name;  // for the state file only
  bool readable = true;
  bool writable = false;
  trov::Bytes content;
  std::size_t maxSize = 1 << 20;
};

struct ComponentDef {
  std::string name;
  int type = 0;
  bool ext = true;  // described by COMPONENT_INFO_EXT / COMPONENT_FIELD_INFO_EXT
  int swMajor = 1, swMinor = 0;
  std::uint32_t swRevision = 0;
  int hwMajor = 1, hwMinor = 0;
  std::vector<FieldDef> fields;
  std::vector<FileDef> files;

  // Description hash: CRC-32 over the field descriptions, so that a change
  // of fields gives another cache key on the client.
  std::uint32_t hash() const;
  FileDef* file(int index);
};

struct BoardModel {
  int protoMajor = 1;
  int protoMinor = 6;
  int firmwareVersion = 0x0312;
  int uavType = 3;
  std::uint32_t uavNumber = 40213;

  std::vector<Parameter> parameters;  // at most 255 (number 255 asks the count)
  std::vector<ComponentDef> components;
  // Target name -> (parameter name, value) set; the board boots into bridge
  // mode when every pair of one set holds.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, float>>>> bridgeTargets;

  std::optional<std::size_t> findParameter(const std::string& name) const;
  // The name of the first bridge target whose set holds, or none.
  std::optional<std::string> bridgeTarget() const;

  // Stores a written value: NaN is stored as it is (a value not set), but
  // refused by integer parameters (the value is unchanged); integer
  // parameters are rounded, then the value is clamped to [min, max].
  void writeParameter(std::size_t index, float value);

  // Writes "parameters", "components" (field values, file sizes/CRC) as
  // members of the object the writer is in.
  void writeState(trov::JsonWriter& json) const;
};

// The built-in board.
BoardModel defaultModel();

// Loads a board file (JSON when its first non-blank character is '{', else
// parameter lines). Throws std::runtime_error with the reason.
BoardModel loadModel(const std::string& path);
BoardModel parseModelJson(const std::string& text);
BoardModel parseModelText(const std::string& text);

}  // namespace sim
