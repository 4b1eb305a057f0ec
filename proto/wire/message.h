// The Trovlink message catalogue: message ids and names, the payload encoder
// of every outgoing message and the decoder of every incoming one, the two
// id tables (inputParsers, outputParsers) that the stream handler uses, and
// UavType.
//
// Encoders take a message record and return the payload (not the frame; see
// Parser::create). They throw ProtocolError when a field they read is missing
// (or of another kind) or a number does not fit its wire form.
// Decoders take a payload and return a record whose id is the message's id.
// They throw DecodeError on a payload they cannot read (shorter than the
// fixed layout, a field description without usable min/max or with an
// unknown type code, a text that is not UTF-8). Bytes beyond a fixed layout
// are ignored; a length-prefixed text that runs past the end is cut there.
//
// Record field names are those of the payload layouts, e.g. PARAM: number
// (integer), value (number), name (text).
//
// Thread rules: stateless; the tables are constant after static
// initialisation (do not use them from other static initialisers).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "proto/wire/bytes.h"
#include "proto/wire/errors.h"
#include "proto/wire/value.h"

namespace trov {

using Payload = std::span<const std::uint8_t>;

// True when the text is UTF-8 as the decoders accept it in a text field:
// shortest forms only, no surrogates, nothing above U+10FFFF.
bool validUtf8Text(std::string_view text);
using Encoder = Bytes (*)(const Record&);
using Decoder = Record (*)(Payload);

class Message {
 public:
  static constexpr std::uint8_t REQ_PARAM = 5;
  static constexpr std::uint8_t PARAM_INFO = 6;
  static constexpr std::uint8_t PARAM = 7;
  static constexpr std::uint8_t PROTOCOL_REQUEST = 34;
  static constexpr std::uint8_t PROTOCOL_INFO = 35;
  static constexpr std::uint8_t COMPONENT_COUNT_REQUEST = 41;
  static constexpr std::uint8_t COMPONENT_COUNT = 42;
  static constexpr std::uint8_t COMPONENT_INFO_REQUEST = 43;
  static constexpr std::uint8_t COMPONENT_INFO = 44;
  static constexpr std::uint8_t COMPONENT_INFO_ERROR = 45;
  static constexpr std::uint8_t COMPONENT_FIELD_REQUEST = 46;
  static constexpr std::uint8_t COMPONENT_FIELD = 47;
  static constexpr std::uint8_t COMPONENT_FIELD_RESPONSE = 48;
  static constexpr std::uint8_t COMPONENT_FIELD_DESCRIBE = 49;
  static constexpr std::uint8_t COMPONENT_FIELD_INFO = 50;
  static constexpr std::uint8_t COMPONENT_FIELD_ERROR = 51;
  static constexpr std::uint8_t SYSTEM_COMMAND = 54;
  static constexpr std::uint8_t SYSTEM_COMMAND_RESPONSE = 55;
  static constexpr std::uint8_t COMPONENT_MESSAGE = 56;
  static constexpr std::uint8_t COMPONENT_FILE_DESCRIBE = 60;
  static constexpr std::uint8_t COMPONENT_FILE_INFO = 61;
  static constexpr std::uint8_t COMPONENT_FILE_INFO_ERROR = 62;
  static constexpr std::uint8_t COMPONENT_FILE_WRITE = 63;
  static constexpr std::uint8_t COMPONENT_FILE_WRITE_RESPONSE = 64;
  static constexpr std::uint8_t COMPONENT_FILE_READ = 65;
  static constexpr std::uint8_t COMPONENT_FILE_READ_RESPONSE = 66;
  static constexpr std::uint8_t COMPONENT_FILE_READ_ERROR = 67;
  static constexpr std::uint8_t MEDIA_PASSPORT = 68;
  static constexpr std::uint8_t COMPONENT_RAW_DATA = 72;
  static constexpr std::uint8_t COMPONENT_INFO_EXT = 73;
  static constexpr std::uint8_t COMPONENT_FIELD_INFO_EXT = 74;
  static constexpr std::uint8_t GO_TO_POINT_V2 = 77;
  static constexpr std::uint8_t GO_TO_POINT_RESPONSE = 79;

  // Size of the name field of PARAM, and the largest data of one
  // COMPONENT_FILE_WRITE frame.
  static constexpr std::size_t PARAM_NAME_SIZE = 32;
  static constexpr std::size_t MAX_FILE_WRITE_DATA = 249;

  explicit Message(int messageId) : id(messageId) {}
  int id;

  // The catalogue name ("COMPONENT_FIELD" for 47). Throws ProtocolError for
  // an id without an entry.
  std::string_view text() const;
  std::string_view name() const { return text(); }
  // The name, or absent for an id without an entry. Never throws.
  static std::optional<std::string_view> nameOf(int messageId);

  // Encoders (record -> payload).
  static Bytes makeReqParam(const Record& r);
  static Bytes makeParam(const Record& r);
  static Bytes makeProtocolRequest(const Record& r);
  static Bytes makeComponentCountRequest(const Record& r);
  static Bytes makeComponentInfoRequest(const Record& r);
  static Bytes makeComponentFieldRequest(const Record& r);
  static Bytes makeComponentField(const Record& r);
  static Bytes makeComponentFieldDescribe(const Record& r);
  static Bytes makeSystemCommand(const Record& r);
  static Bytes makeComponentFileDescribe(const Record& r);
  static Bytes makeComponentFileWrite(const Record& r);
  static Bytes makeComponentFileRead(const Record& r);
  static Bytes makeComponentRawData(const Record& r);
  static Bytes makeGoToPointV2(const Record& r);

  // Decoders (payload -> record).
  static Record parseParamInfo(Payload p);
  static Record parseParam(Payload p);
  static Record parseProtocolInfo(Payload p);
  static Record parseComponentCount(Payload p);
  static Record parseComponentInfo(Payload p);
  static Record parseComponentInfoError(Payload p);
  static Record parseComponentField(Payload p);
  static Record parseComponentFieldResponse(Payload p);
  static Record parseComponentFieldInfo(Payload p);
  static Record parseComponentFieldError(Payload p);
  static Record parseSystemCommandResponse(Payload p);
  static Record parseComponentMessage(Payload p);
  static Record parseComponentFileInfo(Payload p);
  static Record parseComponentFileInfoError(Payload p);
  static Record parseComponentFileWriteResponse(Payload p);
  static Record parseComponentFileReadResponse(Payload p);
  static Record parseComponentFileReadError(Payload p);
  static Record parseComponentRawData(Payload p);
  static Record parseComponentInfoExt(Payload p);
  static Record parseComponentFieldInfoExt(Payload p);
  static Record parseGoToPointResponse(Payload p);

  // id -> decoder for every message accepted from the device; id -> encoder
  // for every message that may be sent. Both built from the one catalogue.
  static const std::map<std::uint8_t, Decoder> inputParsers;
  static const std::map<std::uint8_t, Encoder> outputParsers;

  // Convenience: encode a record by its id (throws ProtocolError when the id
  // cannot be sent) / decode a payload by id (absent when the id is not
  // decoded; throws DecodeError on a malformed payload).
  static Bytes encode(const Record& r);
  static std::optional<Record> decode(std::uint8_t messageId, Payload p);
};

// A UAV type code as carried in PROTOCOL_INFO uavType; its text is the model
// name, or "Undefined" for a code the table lacks.
class UavType {
 public:
  explicit UavType(int typeCode) : code(typeCode) {}
  int code;
  std::string_view text() const;
  std::string_view name() const { return text(); }
};

}  // namespace trov
