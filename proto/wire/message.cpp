/*
 * Maps each wire message id to a name and to a payload encoder, a decoder, both or neither, and
 * implements those encoders and decoders as chains of field steps. The constexpr catalogue is the
 * one source of this mapping: nameOf searches it, and tableOf filters it during static
 * initialisation into the decoder and encoder maps that decode and encode look up by id. An
 * encoder builds a Writer over a Record and appends little-endian fields in layout order, turning
 * missing, mistyped or out-of-range fields into ProtocolError. A decoder walks a Payload with a
 * Reader whose cursor advances field by field, turning short or malformed input into DecodeError.
 * The order of steps in each chain is the byte order on the wire.
 */
#include "proto/wire/message.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "proto/wire/protocol.h"
#include "base/strings.h"

namespace trov {

namespace {

// ---------------------------------------------------------------- catalogue

struct Entry {
  std::uint8_t id;
  std::string_view name;
  Encoder encode;  // null: never sent
  Decoder decode;  // null: never decoded
};

using M = Message;
// The array size must equal the number of entries. Each id appears once, so tableOf's emplace and
// nameOf's first-match search agree. An entry with both pointers null, such as MEDIA_PASSPORT, has
// a name but no place in either table.
constexpr std::array<Entry, 33> CATALOGUE{{
    {M::REQ_PARAM, "REQ_PARAM", &M::makeReqParam, nullptr},
    {M::PARAM_INFO, "PARAM_INFO", nullptr, &M::parseParamInfo},
    {M::PARAM, "PARAM", &M::makeParam, &M::parseParam},
    {M::PROTOCOL_REQUEST, "PROTOCOL_REQUEST", &M::makeProtocolRequest, nullptr},
    {M::PROTOCOL_INFO, "PROTOCOL_INFO", nullptr, &M::parseProtocolInfo},
    {M::COMPONENT_COUNT_REQUEST, "COMPONENT_COUNT_REQUEST", &M::makeComponentCountRequest, nullptr},
    {M::COMPONENT_COUNT, "COMPONENT_COUNT", nullptr, &M::parseComponentCount},
    {M::COMPONENT_INFO_REQUEST, "COMPONENT_INFO_REQUEST", &M::makeComponentInfoRequest, nullptr},
    {M::COMPONENT_INFO, "COMPONENT_INFO", nullptr, &M::parseComponentInfo},
    {M::COMPONENT_INFO_ERROR, "COMPONENT_INFO_ERROR", nullptr, &M::parseComponentInfoError},
    {M::COMPONENT_FIELD_REQUEST, "COMPONENT_FIELD_REQUEST", &M::makeComponentFieldRequest, nullptr},
    {M::COMPONENT_FIELD, "COMPONENT_FIELD", &M::makeComponentField, &M::parseComponentField},
    {M::COMPONENT_FIELD_RESPONSE, "COMPONENT_FIELD_RESPONSE", nullptr,
     &M::parseComponentFieldResponse},
    {M::COMPONENT_FIELD_DESCRIBE, "COMPONENT_FIELD_DESCRIBE", &M::makeComponentFieldDescribe,
     nullptr},
    {M::COMPONENT_FIELD_INFO, "COMPONENT_FIELD_INFO", nullptr, &M::parseComponentFieldInfo},
    {M::COMPONENT_FIELD_ERROR, "COMPONENT_FIELD_ERROR", nullptr, &M::parseComponentFieldError},
    {M::SYSTEM_COMMAND, "SYSTEM_COMMAND", &M::makeSystemCommand, nullptr},
    {M::SYSTEM_COMMAND_RESPONSE, "SYSTEM_COMMAND_RESPONSE", nullptr,
     &M::parseSystemCommandResponse},
    {M::COMPONENT_MESSAGE, "COMPONENT_MESSAGE", nullptr, &M::parseComponentMessage},
    {M::COMPONENT_FILE_DESCRIBE, "COMPONENT_FILE_DESCRIBE", &M::makeComponentFileDescribe, nullptr},
    {M::COMPONENT_FILE_INFO, "COMPONENT_FILE_INFO", nullptr, &M::parseComponentFileInfo},
    {M::COMPONENT_FILE_INFO_ERROR, "COMPONENT_FILE_INFO_ERROR", nullptr,
     &M::parseComponentFileInfoError},
    {M::COMPONENT_FILE_WRITE, "COMPONENT_FILE_WRITE", &M::makeComponentFileWrite, nullptr},
    {M::COMPONENT_FILE_WRITE_RESPONSE, "COMPONENT_FILE_WRITE_RESPONSE", nullptr,
     &M::parseComponentFileWriteResponse},
    {M::COMPONENT_FILE_READ, "COMPONENT_FILE_READ", &M::makeComponentFileRead, nullptr},
    {M::COMPONENT_FILE_READ_RESPONSE, "COMPONENT_FILE_READ_RESPONSE", nullptr,
     &M::parseComponentFileReadResponse},
    {M::COMPONENT_FILE_READ_ERROR, "COMPONENT_FILE_READ_ERROR", nullptr,
     &M::parseComponentFileReadError},
    {M::MEDIA_PASSPORT, "MEDIA_PASSPORT", nullptr, nullptr},
    {M::COMPONENT_RAW_DATA, "COMPONENT_RAW_DATA", &M::makeComponentRawData,
     &M::parseComponentRawData},
    {M::COMPONENT_INFO_EXT, "COMPONENT_INFO_EXT", nullptr, &M::parseComponentInfoExt},
    {M::COMPONENT_FIELD_INFO_EXT, "COMPONENT_FIELD_INFO_EXT", nullptr,
     &M::parseComponentFieldInfoExt},
    {M::GO_TO_POINT_V2, "GO_TO_POINT_V2", &M::makeGoToPointV2, nullptr},
    {M::GO_TO_POINT_RESPONSE, "GO_TO_POINT_RESPONSE", nullptr, &M::parseGoToPointResponse},
}};

// Builds an id-to-function map from the entries whose picked pointer is non-null. Entries without
// one are left out, so a lookup miss means that direction is not supported for the id.
template <typename Fn, typename Pick>
std::map<std::uint8_t, Fn> tableOf(Pick pick) {
  std::map<std::uint8_t, Fn> table;
  for (const Entry& e : CATALOGUE) {
    if (Fn fn = pick(e)) table.emplace(e.id, fn);
  }
  return table;
}

// Gives the message name for error texts. An id without an entry becomes "message 200" instead of
// throwing, so an error about an unknown id can still be reported.
std::string nameText(std::uint8_t id) {
  const auto name = Message::nameOf(id);
  return name ? std::string(*name) : base::format("message %u", unsigned{id});
}

// ------------------------------------------------------------------ writing

class Writer {
 public:
  // Keeps a reference to the record, so the record must outlive the Writer. Bytes collect in out_
  // until take.
  Writer(const Record& record, std::uint8_t id) : r_(record), id_(id) {}

  // A missing field or one of another kind, reported with the message name.
  template <typename Get>
  decltype(auto) get(std::string_view f, Get&& getter) {
    try {
      return getter();
    } catch (const std::invalid_argument& e) {
      // Only std::invalid_argument is rewrapped. It becomes a ProtocolError prefixed with the
      // message name, for example "REQ_PARAM: ...".
      throw ProtocolError(nameText(id_) + ": " + e.what());
    }
  }

  // Each width passes its inclusive range and byte count to whole. The signed bounds are the
  // two's-complement limits, so i32 accepts -2147483648 through 2147483647.
  Writer& u8(std::string_view f) { return whole(f, 0, 0xFF, 1); }
  Writer& u16(std::string_view f) { return whole(f, 0, 0xFFFF, 2); }
  Writer& u32(std::string_view f) { return whole(f, 0, 0xFFFFFFFF, 4); }
  Writer& i8(std::string_view f) { return whole(f, -0x80, 0x7F, 1); }
  Writer& i16(std::string_view f) { return whole(f, -0x8000, 0x7FFF, 2); }
  Writer& i32(std::string_view f) { return whole(f, -0x80000000LL, 0x7FFFFFFF, 4); }

  Writer& f32(std::string_view f) {
    // The field is read as a number, so a record holding a whole number is accepted as well: PARAM
    // value 1 encodes as 1.0.
    const double v = get(f, [&] { return r_.number(f); });
    const float single = static_cast<float>(v);
    // Only finite values that overflow single precision are refused. 1e39 becomes infinity as a
    // float and is reported, while an infinite input passes through. A value that only loses
    // precision is rounded, not refused.
    if (std::isinf(single) && !std::isinf(v)) misfit(f, base::shortestDouble(v), "f32");
    const auto bits = std::bit_cast<std::uint32_t>(single);
    // The float bits go out low byte first: 1.0 is 0x3F800000 and is sent as 00 00 80 3F.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return *this;
  }

  Writer& bytes(std::string_view f) {
    // The raw bytes are appended with no length prefix, so a decoder can only recover them as the
    // rest of the payload.
    const Bytes& b = get(f, [&]() -> const Bytes& { return r_.bytes(f); });
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }

  // PARAM's name: UTF-8, padded with zero bytes to 32; longer names whole.
  Writer& paddedName(std::string_view f, std::size_t width) {
    const std::string& name = get(f, [&]() -> const std::string& { return r_.text(f); });
    out_.insert(out_.end(), name.begin(), name.end());
    // A name shorter than width is zero-filled: "ABC" with width 32 gets 29 zeros. A 33-byte name
    // gets neither padding nor truncation.
    if (name.size() < width) out_.insert(out_.end(), width - name.size(), 0);
    return *this;
  }

  // A typed value packed for the type already written from typeField.
  Writer& typedValue(std::string_view f, std::string_view typeField) {
    // The type is read again from the record, not from the bytes already written, so typeField
    // must hold the same integer that the preceding u8 step wrote.
    const int type = static_cast<int>(r_.integer(typeField));
    const std::optional<Value>& value =
        get(f, [&]() -> const std::optional<Value>& { return r_.value(f); });
    // A field that is present but holds an empty optional is refused here, with the same
    // message-prefixed error form as the other failures.
    if (!value) throw ProtocolError(nameText(id_) + ": field '" + std::string(f) + "' is absent");
    // The element width comes from the type code, and the packed value follows the type byte with
    // no count.
    const Bytes packed = Protocol::pack(type, *value);
    out_.insert(out_.end(), packed.begin(), packed.end());
    return *this;
  }

  // Moves the buffer out and leaves the Writer empty, so it is called once, at the end of the
  // chain.
  Bytes take() { return std::move(out_); }

 private:
  Writer& whole(std::string_view f, std::int64_t lo, std::int64_t hi, int size) {
    // v is read as a 64-bit integer, so the range check below is exact for every width up to u32.
    const std::int64_t v = get(f, [&] { return r_.integer(f); });
    if (v < lo || v > hi) {
      // Indexed by signedness (lo < 0) and byte count, so only sizes 1, 2 and 4 have names. For
      // example, REQ_PARAM number 256 yields "REQ_PARAM: field 'number' = 256 does not fit u8".
      static constexpr const char* FORMS[2][5] = {{"", "u8", "u16", "", "u32"},
                                                  {"", "i8", "i16", "", "i32"}};
      misfit(f, std::to_string(v), FORMS[lo < 0 ? 1 : 0][size]);
    }
    // Converting to unsigned keeps the two's-complement pattern, so -2 as an i32 is emitted as FE
    // FF FF FF, low byte first.
    const auto bits = static_cast<std::uint64_t>(v);
    for (int i = 0; i < size; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return *this;
  }

  // Never returns, which lets f32 and whole carry on as if the value fit.
  [[noreturn]] void misfit(std::string_view f, const std::string& v, const char* form) {
    throw ProtocolError(nameText(id_) + ": field '" + std::string(f) + "' = " + v +
                        " does not fit " + form);
  }

  const Record& r_;
  std::uint8_t id_;
  Bytes out_;
};

// ------------------------------------------------------------------ reading

bool validUtf8(const std::uint8_t* p, std::size_t n) {
  // Walks the data one code point at a time. ASCII bytes advance by one; any other byte must start
  // a well-formed multi-byte sequence.
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 are excluded because they can only start an overlong two-byte form,
    // so C0 AF is refused.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut by the end of the data is invalid. This is how a text truncated inside a
    // character is rejected.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      // Each continuation byte must have the form 10xxxxxx and adds six bits to cp.
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, values beyond U+10FFFF and UTF-16 surrogates.
    // For example, ED A0 80 builds cp 0xD800 and fails.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Decodes one payload into a Record by advancing pos_ over fixed-width little-endian fields. Each
// step stores its value under the given field name, and take hands back the record at the end of
// the chain. Bytes after the last step are ignored.
class Reader {
 public:
  Reader(Payload payload, std::uint8_t id) : p_(payload), record_(id) {}

  Reader& u8(std::string_view f) { return whole(f, 1, false); }
  Reader& u16(std::string_view f) { return whole(f, 2, false); }
  Reader& u32(std::string_view f) { return whole(f, 4, false); }
  Reader& i8(std::string_view f) { return whole(f, 1, true); }

  Reader& f32(std::string_view f) {
    // need checks for the exact width, so a short payload fails with DecodeError instead of being
    // read past its end.
    need(4);
    const auto bits = static_cast<std::uint32_t>(le(4));
    // Widening to double is exact, so 0.1f reads back as 0.10000000149011612.
    record_.set(f, static_cast<double>(std::bit_cast<float>(bits)));
    return *this;
  }

  // A text with a length byte; cut at the end of the payload.
  Reader& text(std::string_view f) {
    // Only the length byte is required. The text itself may be shorter than declared.
    need(1);
    const std::size_t declared = p_[pos_++];
    // A declared length of 10 with three bytes left gives len 3, so a name cut off by the payload
    // end is kept, not refused.
    const std::size_t len = std::min(declared, p_.size() - pos_);
    record_.set(f, utf8(f, p_.data() + pos_, len));
    pos_ += len;
    return *this;
  }

  // A zero-padded text field of the given width (fewer bytes if the payload
  // ends first): the bytes up to the first zero.
  Reader& paddedText(std::string_view f, std::size_t width) {
    // Unlike text, this step has no need check. A payload that ends here yields an empty text, and
    // the cursor advances only by the bytes actually present.
    const std::size_t len = std::min(width, p_.size() - pos_);
    std::size_t used = 0;
    while (used < len && p_[pos_ + used] != 0) ++used;
    record_.set(f, utf8(f, p_.data() + pos_, used));
    // The cursor moves past the whole padded field, not just the used bytes, so anything after the
    // first zero is skipped.
    pos_ += len;
    return *this;
  }

  Reader& rest(std::string_view f) {
    // The result is empty when the cursor is already at the end.
    record_.set(f, Bytes(p_.begin() + static_cast<std::ptrdiff_t>(pos_), p_.end()));
    pos_ = p_.size();
    return *this;
  }

  // As many whole elements of type as the rest holds; absent for an unknown
  // type code.
  Reader& restValue(std::string_view f, int type) {
    std::optional<Value> value;
    if (Protocol::isValidType(type)) {
      const Payload bytes = p_.subspan(pos_);
      // The element count is the number of whole elements left. Five bytes of UINT16 give two
      // elements and drop the last byte; zero bytes give an empty sequence.
      value = Value(*Protocol::unpack(type, bytes, bytes.size() / Protocol::typeToSize(type)));
    }
    record_.set(f, std::move(value));
    // The value consumes the rest of the payload, so this must be the last step.
    pos_ = p_.size();
    return *this;
  }

  // min and max of a field description: one element each when size <= 1,
  // otherwise a sequence of size elements each.
  Reader& range(int type, std::size_t size) {
    if (!Protocol::isValidType(type)) fail("unknown value type code " + std::to_string(type));
    // each counts the elements per bound; a size of 0 or 1 both mean a single element.
    const std::size_t each = size > 1 ? size : 1;
    // min and max are read together. INT16 with size 1 needs 2 elements, which is 4 bytes. INT8
    // with size 3 needs 6 elements, and the first three are min.
    auto elements = Protocol::unpack(type, p_.subspan(pos_), 2 * each);
    // An unpack that yields nothing, because the bounds are missing or cut short, becomes a
    // DecodeError here.
    if (!elements) fail("min/max missing or cut short");
    // The cursor advances only after a successful unpack, and by exactly the bytes the bounds
    // take.
    pos_ += 2 * each * Protocol::typeToSize(type);
    if (size > 1) {
      // The first half of the elements is the minimum and the second half the maximum.
      const auto mid = elements->begin() + static_cast<std::ptrdiff_t>(each);
      record_.set("min", std::optional<Value>(Sequence(elements->begin(), mid)));
      record_.set("max", std::optional<Value>(Sequence(mid, elements->end())));
    } else {
      // Single-element bounds are stored as bare elements, not as one-element sequences.
      record_.set("min", std::optional<Value>((*elements)[0]));
      record_.set("max", std::optional<Value>((*elements)[1]));
    }
    return *this;
  }

  // Reads back a field this reader has already set, so a later step can depend on it. That field
  // must have been stored as an integer.
  std::int64_t last(std::string_view f) const { return record_.integer(f); }
  Record take() { return std::move(record_); }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    // Errors name the message, for example "PARAM: payload of 4 bytes is too short".
    throw DecodeError(nameText(record_.id) + ": " + why);
  }

  void need(std::size_t n) const {
    // Compares the bytes remaining after pos_, while the message reports the length of the whole
    // payload.
    if (p_.size() - pos_ < n) {
      fail(base::format("payload of %zu bytes is too short", p_.size()));
    }
  }

  std::uint64_t le(std::size_t size) {
    std::uint64_t v = 0;
    // Assembles size bytes, low byte first. Callers run need before calling this.
    for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t{p_[pos_ + i]} << (8 * i);
    pos_ += size;
    return v;
  }

  Reader& whole(std::string_view f, std::size_t size, bool isSigned) {
    need(size);
    std::uint64_t v = le(size);
    std::int64_t out = static_cast<std::int64_t>(v);
    if (isSigned) {
      // Sign-extends by shifting the value to the top and arithmetically back. For i8 0xFE the
      // shift is 56 and the result is -2.
      const unsigned shift = static_cast<unsigned>(64 - 8 * size);
      out = static_cast<std::int64_t>(v << shift) >> shift;
    }
    // Unsigned widths are at most 32 bits, so they stay non-negative: u32 0xF2345678 is stored as
    // 4063516280.
    record_.set(f, out);
    return *this;
  }

  std::string utf8(std::string_view f, const std::uint8_t* data, std::size_t len) const {
    // Every text field, padded or length-prefixed, is validated, and a failure refuses the whole
    // record.
    if (!validUtf8(data, len)) fail("field '" + std::string(f) + "' is not valid UTF-8");
    return std::string(reinterpret_cast<const char*>(data), len);
  }

  Payload p_;
  // Read cursor into p_. Every step advances it.
  std::size_t pos_ = 0;
  Record record_;
};

// Shared two-byte layout of COMPONENT_FIELD_REQUEST and COMPONENT_FIELD_DESCRIBE: component, then
// field.
Bytes componentAndField(const Record& r, std::uint8_t id) {
  return Writer(r, id).u8("component").u8("field").take();
}

// Shared three-byte layout of COMPONENT_FIELD_RESPONSE and COMPONENT_FIELD_ERROR.
Record componentFieldResult(Payload p, std::uint8_t id) {
  return Reader(p, id).u8("component").u8("field").u8("result").take();
}

// Shared seven-byte layout of COMPONENT_FILE_WRITE_RESPONSE and COMPONENT_FILE_READ_ERROR:
// component, file, u32 position, result.
Record componentFilePositionResult(Payload p, std::uint8_t id) {
  return Reader(p, id).u8("component").u8("file").u32("position").u8("result").take();
}

}  // namespace

bool validUtf8Text(std::string_view text) {
  // Exposes the decoders' validator, so a caller can check a text against the same rules before
  // sending it.
  return validUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Both maps are filled during static initialisation from the constexpr catalogue, which is itself
// constant-initialised.
const std::map<std::uint8_t, Decoder> Message::inputParsers =
    tableOf<Decoder>([](const Entry& e) { return e.decode; });
const std::map<std::uint8_t, Encoder> Message::outputParsers =
    tableOf<Encoder>([](const Entry& e) { return e.encode; });

// A linear scan of the catalogue. messageId is an int, so -1 or 256 match no uint8 id instead of
// wrapping.
std::optional<std::string_view> Message::nameOf(int messageId) {
  for (const Entry& e : CATALOGUE) {
    if (e.id == messageId) return e.name;
  }
  return std::nullopt;
}

std::string_view Message::text() const {
  const auto name = nameOf(id);
  // Unlike nameOf, an id without an entry is an error here.
  if (!name) throw ProtocolError("unknown message id " + std::to_string(id));
  return *name;
}

Bytes Message::encode(const Record& r) {
  const auto it = outputParsers.find(r.id);
  // Incoming-only, name-only and unknown ids all fail here. The error carries the message name
  // where one exists.
  if (it == outputParsers.end()) throw ProtocolError(nameText(r.id) + " cannot be sent");
  return it->second(r);
}

std::optional<Record> Message::decode(std::uint8_t messageId, Payload p) {
  const auto it = inputParsers.find(messageId);
  // An id without a decoder is not an error: the caller gets an empty optional.
  if (it == inputParsers.end()) return std::nullopt;
  return it->second(p);
}

// ----------------------------------------------------------------- encoders

Bytes Message::makeReqParam(const Record& r) { return Writer(r, REQ_PARAM).u8("number").take(); }

Bytes Message::makeParam(const Record& r) {
  // Layout: number byte, four-byte float, then the 32-byte zero-padded name.
  return Writer(r, PARAM).u8("number").f32("value").paddedName("name", PARAM_NAME_SIZE).take();
}

Bytes Message::makeProtocolRequest(const Record& r) {
  return Writer(r, PROTOCOL_REQUEST).u8("protoMajor").u8("protoMinor").take();
}

// This request has no payload, and the record is not read.
Bytes Message::makeComponentCountRequest(const Record&) { return {}; }

Bytes Message::makeComponentInfoRequest(const Record& r) {
  return Writer(r, COMPONENT_INFO_REQUEST).u8("component").take();
}

Bytes Message::makeComponentFieldRequest(const Record& r) {
  return componentAndField(r, COMPONENT_FIELD_REQUEST);
}

Bytes Message::makeComponentFieldDescribe(const Record& r) {
  return componentAndField(r, COMPONENT_FIELD_DESCRIBE);
}

Bytes Message::makeComponentField(const Record& r) {
  // The type byte is written before the value, and typedValue reads the same record field to pack
  // the value.
  return Writer(r, COMPONENT_FIELD)
      .u8("component")
      .u8("field")
      .u8("type")
      .typedValue("value", "type")
      .take();
}

Bytes Message::makeSystemCommand(const Record& r) {
  return Writer(r, SYSTEM_COMMAND).u8("command").take();
}

Bytes Message::makeComponentFileDescribe(const Record& r) {
  return Writer(r, COMPONENT_FILE_DESCRIBE).u8("component").u8("file").u8("flags").take();
}

Bytes Message::makeComponentFileWrite(const Record& r) {
  return Writer(r, COMPONENT_FILE_WRITE)
      .u8("component")
      .u8("file")
      .u32("position")
      .bytes("data")
      .take();
}

Bytes Message::makeComponentFileRead(const Record& r) {
  return Writer(r, COMPONENT_FILE_READ)
      .u8("component")
      .u8("file")
      .u32("position")
      .u16("length")
      .u8("fragment")
      .take();
}

Bytes Message::makeComponentRawData(const Record& r) {
  return Writer(r, COMPONENT_RAW_DATA).u8("component").bytes("payload").take();
}

Bytes Message::makeGoToPointV2(const Record& r) {
  // A 25-byte layout. Latitude, longitude and altitude are i32 and yaw is i16, all two's
  // complement and little-endian.
  return Writer(r, GO_TO_POINT_V2)
      .u8("sequence")
      .i32("latitude")
      .i32("longitude")
      .i32("altitude")
      .i16("yaw")
      .u8("flags")
      .u8("type")
      .u16("duration")
      .u16("radius")
      .u16("onStartedCommand")
      .u16("onReachedCommand")
      .take();
}

// ----------------------------------------------------------------- decoders

Record Message::parseParamInfo(Payload p) { return Reader(p, PARAM_INFO).u8("count").take(); }

Record Message::parseParam(Payload p) {
  // The name is read as padded text, so trailing zeros and anything after the first zero are
  // dropped. A payload of exactly five bytes yields an empty name.
  return Reader(p, PARAM).u8("number").f32("value").paddedText("name", PARAM_NAME_SIZE).take();
}

Record Message::parseProtocolInfo(Payload p) {
  // Nine bytes of fixed layout; anything after them is ignored.
  return Reader(p, PROTOCOL_INFO)
      .u8("protoMajor")
      .u8("protoMinor")
      .u16("firmwareVersion")
      .u8("uavType")
      .u32("uavNumber")
      .take();
}

Record Message::parseComponentCount(Payload p) {
  return Reader(p, COMPONENT_COUNT).u8("count").take();
}

Record Message::parseComponentInfo(Payload p) {
  // Ten fixed bytes, then a length-prefixed name.
  return Reader(p, COMPONENT_INFO)
      .u8("component")
      .u8("type")
      .u8("size")
      .u8("minor")
      .u16("revision")
      .u32("hash")
      .text("name")
      .take();
}

Record Message::parseComponentInfoExt(Payload p) {
  // Fifteen fixed bytes, then a length-prefixed name.
  return Reader(p, COMPONENT_INFO_EXT)
      .u8("component")
      .u8("type")
      .u8("count")
      .u8("swMajor")
      .u8("swMinor")
      .u32("swRevision")
      .u8("hwMajor")
      .u8("hwMinor")
      .u32("hash")
      .text("name")
      .take();
}

Record Message::parseComponentInfoError(Payload p) {
  return Reader(p, COMPONENT_INFO_ERROR).u8("component").u8("result").take();
}

Record Message::parseComponentField(Payload p) {
  Reader reader(p, COMPONENT_FIELD);
  // The type must be read before restValue, which needs it to size the elements.
  reader.u8("component").u8("field").u8("type");
  const int type = static_cast<int>(reader.last("type"));
  return reader.restValue("value", type).take();
}

Record Message::parseComponentFieldResponse(Payload p) {
  return componentFieldResult(p, COMPONENT_FIELD_RESPONSE);
}

Record Message::parseComponentFieldError(Payload p) {
  return componentFieldResult(p, COMPONENT_FIELD_ERROR);
}

Record Message::parseComponentFieldInfo(Payload p) {
  Reader reader(p, COMPONENT_FIELD_INFO);
  // name, scale and unit come before the bounds, so a truncated description fails at whichever
  // step first runs short.
  reader.u8("component").u8("field").u8("type").text("name").i8("scale").text("unit");
  // A size of 1 forces single-element min and max.
  return reader.range(static_cast<int>(reader.last("type")), 1).take();
}

Record Message::parseComponentFieldInfoExt(Payload p) {
  Reader reader(p, COMPONENT_FIELD_INFO_EXT);
  // Unlike COMPONENT_FIELD_INFO, scale comes before the texts here, and size sets the length of
  // each bound.
  reader.u8("component").u8("field").u8("type").u8("size").u8("flags").i8("scale");
  reader.text("name").text("unit");
  return reader
      .range(static_cast<int>(reader.last("type")), static_cast<std::size_t>(reader.last("size")))
      .take();
}

Record Message::parseSystemCommandResponse(Payload p) {
  return Reader(p, SYSTEM_COMMAND_RESPONSE).u8("command").u8("result").take();
}

Record Message::parseComponentMessage(Payload p) {
  // Whatever follows the component and type bytes is kept as raw bytes.
  return Reader(p, COMPONENT_MESSAGE).u8("component").u8("type").rest("payload").take();
}

Record Message::parseComponentFileInfo(Payload p) {
  // Eleven fixed bytes.
  return Reader(p, COMPONENT_FILE_INFO)
      .u8("component")
      .u8("file")
      .u8("status")
      .u32("size")
      .u32("checksum")
      .take();
}

Record Message::parseComponentFileInfoError(Payload p) {
  return Reader(p, COMPONENT_FILE_INFO_ERROR).u8("component").u8("file").u8("result").take();
}

Record Message::parseComponentFileWriteResponse(Payload p) {
  return componentFilePositionResult(p, COMPONENT_FILE_WRITE_RESPONSE);
}

Record Message::parseComponentFileReadError(Payload p) {
  return componentFilePositionResult(p, COMPONENT_FILE_READ_ERROR);
}

Record Message::parseComponentFileReadResponse(Payload p) {
  // The data is whatever follows the six-byte header, and it may be empty.
  return Reader(p, COMPONENT_FILE_READ_RESPONSE)
      .u8("component")
      .u8("file")
      .u32("position")
      .rest("data")
      .take();
}

Record Message::parseComponentRawData(Payload p) {
  return Reader(p, COMPONENT_RAW_DATA).u8("component").rest("payload").take();
}

Record Message::parseGoToPointResponse(Payload p) {
  return Reader(p, GO_TO_POINT_RESPONSE).u8("sequence").take();
}

// ------------------------------------------------------------------ UavType

namespace {

// Any code absent from this table, including 0, reads as Undefined.
constexpr std::array<std::pair<int, std::string_view>, 6> UAV_MODELS{{
    {1, "Quadcopter"},
    {2, "Hexacopter"},
    {3, "Octocopter"},
    {4, "Fixed wing"},
    {5, "VTOL"},
    {6, "Helicopter"},
}};

}  // namespace

std::string_view UavType::text() const {
  // Linear search by code.
  for (const auto& [value, name] : UAV_MODELS) {
    if (value == code) return name;
  }
  return "Undefined";
}

}  // namespace trov
