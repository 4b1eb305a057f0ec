/*
 * Tests the message catalogue through its public surface. encode is compared byte for byte with
 * expected payloads and decode with expected records. Both refusal paths are checked against their
 * exception types, and the id tables against fixed sets for each direction. Each test is
 * table-driven, and every case streams its name into the failure output. A round-trip test ties
 * the COMPONENT_FIELD and PARAM encoders to their decoders.
 */
#include "proto/wire/message.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "proto/wire/protocol.h"

namespace trov {
namespace {

using M = Message;

// Joins byte pieces in order, so an expected payload can be written as header, text and padding.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The raw bytes of a string, with no length prefix or terminator.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds a record with the given id and sets the fields in the order listed.
Record rec(std::uint8_t id, std::initializer_list<std::pair<const char*, FieldValue>> fields) {
  Record r(id);
  for (const auto& [name, value] : fields) r.set(name, value);
  return r;
}

// Wraps a Value in the optional form that value fields hold in records.
std::optional<Value> val(Value v) { return v; }

// ------------------------------------------------------------------ encoders

TEST(MessageEncode, PayloadLayouts) {
  struct Case {
    // Streamed into the failure output to identify the case.
    const char* name;
    Record record;
    Bytes payload;
  };
  // ABC is three bytes, so the padded PARAM name needs 29 zero bytes to reach 32.
  const Bytes abc = text("ABC");
  // Exactly 32 bytes, so the name fills the field with no padding.
  const std::string name32(32, 'N');
  // One byte over the field width. The encoder sends all 33 bytes, making the payload 38 bytes
  // long.
  const std::string name33(33, 'L');
  // Worked bytes in these cases. Float 1.0 is 0x3F800000, sent as 00 00 80 3F, and -2.0 is
  // 0xC0000000. The INT16 sequence -2, 3 gives FE FF 03 00 after the type byte. Position 0x010203
  // as u32 gives 03 02 01 00. In GO_TO_POINT_V2, latitude -2 gives FE FF FF FF and altitude
  // -2147483648 gives 00 00 00 80. The extra type field in the COMPONENT_FIELD_REQUEST case shows
  // that fields a layout does not name are ignored.
  const Case cases[] = {
      {"PARAM with a short name",
       rec(M::PARAM, {{"number", std::int64_t{3}}, {"value", 1.0}, {"name", std::string("ABC")}}),
       concat({{0x03, 0x00, 0x00, 0x80, 0x3F}, abc, Bytes(29, 0)})},
      {"PARAM with an empty name",
       rec(M::PARAM, {{"number", std::int64_t{9}}, {"value", -2.0}, {"name", std::string()}}),
       concat({{0x09, 0x00, 0x00, 0x00, 0xC0}, Bytes(32, 0)})},
      {"PARAM with a 32-byte name",
       rec(M::PARAM, {{"number", std::int64_t{0}}, {"value", 0.0}, {"name", name32}}),
       concat({Bytes(5, 0), text(name32)})},
      {"PARAM with a longer name, sent whole",
       rec(M::PARAM, {{"number", std::int64_t{0}}, {"value", 0.0}, {"name", name33}}),
       concat({Bytes(5, 0), text(name33)})},
      {"PARAM takes a whole number as value",
       rec(M::PARAM,
           {{"number", std::int64_t{1}}, {"value", std::int64_t{1}}, {"name", std::string()}}),
       concat({{0x01, 0x00, 0x00, 0x80, 0x3F}, Bytes(32, 0)})},
      {"REQ_PARAM count request", rec(M::REQ_PARAM, {{"number", std::int64_t{255}}}), {0xFF}},
      {"PROTOCOL_REQUEST",
       rec(M::PROTOCOL_REQUEST, {{"protoMajor", std::int64_t{1}}, {"protoMinor", std::int64_t{6}}}),
       {0x01, 0x06}},
      {"COMPONENT_COUNT_REQUEST", rec(M::COMPONENT_COUNT_REQUEST, {}), {}},
      {"COMPONENT_INFO_REQUEST",
       rec(M::COMPONENT_INFO_REQUEST, {{"component", std::int64_t{4}}}),
       {0x04}},
      {"COMPONENT_FIELD_REQUEST ignores extra fields",
       rec(M::COMPONENT_FIELD_REQUEST,
           {{"component", std::int64_t{2}}, {"field", std::int64_t{5}}, {"type", std::int64_t{7}}}),
       {0x02, 0x05}},
      {"COMPONENT_FIELD_DESCRIBE",
       rec(M::COMPONENT_FIELD_DESCRIBE,
           {{"component", std::int64_t{2}}, {"field", std::int64_t{6}}}),
       {0x02, 0x06}},
      {"COMPONENT_FIELD with a sequence",
       rec(M::COMPONENT_FIELD,
           {{"component", std::int64_t{1}},
            {"field", std::int64_t{2}},
            {"type", std::int64_t{Protocol::INT16}},
            {"value", val(Sequence{Element(std::int64_t{-2}), Element(std::int64_t{3})})}}),
       {0x01, 0x02, 0x03, 0xFE, 0xFF, 0x03, 0x00}},
      {"COMPONENT_FIELD with a text",
       rec(M::COMPONENT_FIELD, {{"component", std::int64_t{1}},
                                {"field", std::int64_t{0}},
                                {"type", std::int64_t{Protocol::CHAR}},
                                {"value", val(std::string("ok"))}}),
       {0x01, 0x00, 0x01, 'o', 'k'}},
      {"SYSTEM_COMMAND", rec(M::SYSTEM_COMMAND, {{"command", std::int64_t{0x12}}}), {0x12}},
      {"COMPONENT_FILE_DESCRIBE",
       rec(M::COMPONENT_FILE_DESCRIBE,
           {{"component", std::int64_t{1}}, {"file", std::int64_t{2}}, {"flags", std::int64_t{3}}}),
       {0x01, 0x02, 0x03}},
      {"COMPONENT_FILE_WRITE with empty data",
       rec(M::COMPONENT_FILE_WRITE, {{"component", std::int64_t{1}},
                                     {"file", std::int64_t{2}},
                                     {"position", std::int64_t{0xFFFFFFFF}},
                                     {"data", Bytes{}}}),
       {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"COMPONENT_FILE_WRITE with data",
       rec(M::COMPONENT_FILE_WRITE, {{"component", std::int64_t{1}},
                                     {"file", std::int64_t{2}},
                                     {"position", std::int64_t{0x010203}},
                                     {"data", Bytes{9, 8}}}),
       {0x01, 0x02, 0x03, 0x02, 0x01, 0x00, 9, 8}},
      {"COMPONENT_FILE_READ",
       rec(M::COMPONENT_FILE_READ, {{"component", std::int64_t{1}},
                                    {"file", std::int64_t{2}},
                                    {"position", std::int64_t{0}},
                                    {"length", std::int64_t{192}},
                                    {"fragment", std::int64_t{48}}}),
       {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x30}},
      {"COMPONENT_RAW_DATA",
       rec(M::COMPONENT_RAW_DATA, {{"component", std::int64_t{3}}, {"payload", Bytes{1, 2, 3}}}),
       {0x03, 1, 2, 3}},
      {"GO_TO_POINT_V2",
       rec(M::GO_TO_POINT_V2, {{"sequence", std::int64_t{1}},
                               {"latitude", std::int64_t{-2}},
                               {"longitude", std::int64_t{0x01020304}},
                               {"altitude", std::int64_t{-2147483648LL}},
                               {"yaw", std::int64_t{-1}},
                               {"flags", std::int64_t{5}},
                               {"type", std::int64_t{6}},
                               {"duration", std::int64_t{0x0708}},
                               {"radius", std::int64_t{65535}},
                               {"onStartedCommand", std::int64_t{0}},
                               {"onReachedCommand", std::int64_t{0x0A0B}}}),
       {0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x80,
        0xFF, 0xFF, 0x05, 0x06, 0x08, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0x0B, 0x0A}},
  };
  // encode dispatches on the record's id, so this also checks that every listed id has an encoder.
  for (const Case& c : cases) {
    EXPECT_EQ(M::encode(c.record), c.payload) << c.name;
  }
}

TEST(MessageEncode, RefusesMissingFieldsAndNumbersThatDoNotFit) {
  // A valid record that the cases below change one field at a time, so each failure isolates a
  // single cause.
  const Record goodRead = rec(M::COMPONENT_FILE_READ, {{"component", std::int64_t{1}},
                                                       {"file", std::int64_t{2}},
                                                       {"position", std::int64_t{0}},
                                                       {"length", std::int64_t{192}},
                                                       {"fragment", std::int64_t{48}}});
  // Checked first, so the exceptions below come from the changed field and not from the base
  // record.
  ASSERT_NO_THROW(M::encode(goodRead));
  // Takes the record by value, so the base records stay unchanged. The lambda returns whatever set
  // returns as the case's record.
  auto with = [](Record r, const char* field, FieldValue v) { return r.set(field, std::move(v)); };
  // A UINT8 value of 1 packs into one byte; the misfit case swaps in 256, which does not.
  const Record field = rec(M::COMPONENT_FIELD, {{"component", std::int64_t{1}},
                                                {"field", std::int64_t{2}},
                                                {"type", std::int64_t{Protocol::UINT8}},
                                                {"value", val(Element(std::int64_t{1}))}});
  ASSERT_NO_THROW(M::encode(field));
  struct Case {
    const char* name;
    Record record;
  };
  // Every case must surface as ProtocolError. The causes are out-of-range integers (256, -1,
  // 0x100000000, 65536, yaw 40000), fields of the wrong kind (text or 18.0 for a u8, text for
  // bytes), a missing field, an empty optional value, type code 12, and the ids 6, 68 and 200,
  // which have no encoder. The yaw record ends at yaw because encoding fails there before the
  // later fields are read.
  const Case cases[] = {
      {"missing number", rec(M::REQ_PARAM, {})},
      {"u8 given 256", rec(M::REQ_PARAM, {{"number", std::int64_t{256}}})},
      {"u8 given -1", rec(M::REQ_PARAM, {{"number", std::int64_t{-1}}})},
      {"u8 given a text", rec(M::REQ_PARAM, {{"number", std::string("1")}})},
      {"u8 given a float", rec(M::SYSTEM_COMMAND, {{"command", 18.0}})},
      {"position beyond u32", with(goodRead, "position", std::int64_t{0x100000000LL})},
      {"length beyond u16", with(goodRead, "length", std::int64_t{65536})},
      {"missing fragment", rec(M::COMPONENT_FILE_READ, {{"component", std::int64_t{1}},
                                                        {"file", std::int64_t{2}},
                                                        {"position", std::int64_t{0}},
                                                        {"length", std::int64_t{1}}})},
      {"PARAM without name", rec(M::PARAM, {{"number", std::int64_t{1}}, {"value", 1.0}})},
      {"PARAM value beyond f32",
       rec(M::PARAM, {{"number", std::int64_t{1}}, {"value", 1e39}, {"name", std::string("X")}})},
      {"field value absent", with(field, "value", std::optional<Value>())},
      {"field value misfit", with(field, "value", val(Element(std::int64_t{256})))},
      {"field value missing", rec(M::COMPONENT_FIELD, {{"component", std::int64_t{1}},
                                                       {"field", std::int64_t{2}},
                                                       {"type", std::int64_t{6}}})},
      {"field type unknown", with(field, "type", std::int64_t{12})},
      {"file write data not bytes", rec(M::COMPONENT_FILE_WRITE, {{"component", std::int64_t{1}},
                                                                  {"file", std::int64_t{2}},
                                                                  {"position", std::int64_t{0}},
                                                                  {"data", std::string("x")}})},
      {"yaw beyond i16", rec(M::GO_TO_POINT_V2, {{"sequence", std::int64_t{1}},
                                                 {"latitude", std::int64_t{0}},
                                                 {"longitude", std::int64_t{0}},
                                                 {"altitude", std::int64_t{0}},
                                                 {"yaw", std::int64_t{40000}}})},
      {"incoming-only id", rec(M::PARAM_INFO, {{"count", std::int64_t{1}}})},
      {"name-only id", rec(M::MEDIA_PASSPORT, {})},
      {"unknown id", rec(200, {})},
  };
  // Only the exception type is checked; the error text is not compared.
  for (const Case& c : cases) {
    EXPECT_THROW(M::encode(c.record), ProtocolError) << c.name;
  }
}

// ------------------------------------------------------------------ decoders

TEST(MessageDecode, PayloadLayouts) {
  // The id is given apart from the record because decode takes the id and payload, while the
  // expected record carries its own id.
  struct Case {
    const char* name;
    std::uint8_t id;
    Bytes payload;
    Record record;
  };
  // 32 distinct characters with no zero, so the whole padded field becomes the name.
  const std::string name32 = "0123456789abcdefghijklmnopqrstuv";
  // Builds the expected bounds of the EXT case with size 3. As INT8, FF FE FD are -1, -2, -3 for
  // min, and 01 02 03 are max.
  const auto seq = [](std::initializer_list<std::int64_t> v) {
    Sequence s;
    for (auto x : v) s.push_back(Element(x));
    return s;
  };
  // Worked values. PARAM -0.5 is float 0xBF000000. PROTOCOL_INFO has nine fixed bytes, so EE is
  // ignored, and uavNumber F2345678 shows that a u32 is not sign-extended. COMPONENT_INFO declares
  // a 10-byte name but only GPS follows, so the name is cut there. The UINT16 COMPONENT_FIELD
  // carries five value bytes, which give two elements and drop 03. In COMPONENT_FIELD_INFO, 0xFE
  // is scale -2, and 00 80 FF 7F are min -32768 and max 32767.
  const Case cases[] = {
      {"PARAM with zero padding", M::PARAM,
       concat({{3, 0, 0, 0x80, 0x3F}, text("ABC"), Bytes(29, 0)}),
       rec(M::PARAM, {{"number", std::int64_t{3}}, {"value", 1.0}, {"name", std::string("ABC")}})},
      {"PARAM with a full name", M::PARAM, concat({{3, 0, 0, 0, 0xBF}, text(name32)}),
       rec(M::PARAM, {{"number", std::int64_t{3}}, {"value", -0.5}, {"name", name32}})},
      {"PARAM with a short payload", M::PARAM, concat({{3, 0, 0, 0, 0}, text("AB")}),
       rec(M::PARAM, {{"number", std::int64_t{3}}, {"value", 0.0}, {"name", std::string("AB")}})},
      {"PARAM stops at the first zero", M::PARAM,
       concat({{1, 0, 0, 0, 0}, text("A"), {0}, text("B")}),
       rec(M::PARAM, {{"number", std::int64_t{1}}, {"value", 0.0}, {"name", std::string("A")}})},
      {"PARAM_INFO", M::PARAM_INFO, {200}, rec(M::PARAM_INFO, {{"count", std::int64_t{200}}})},
      {"PROTOCOL_INFO with one extra byte",
       M::PROTOCOL_INFO,
       {1, 6, 0x34, 0x12, 2, 0x78, 0x56, 0x34, 0xF2, 0xEE},
       rec(M::PROTOCOL_INFO, {{"protoMajor", std::int64_t{1}},
                              {"protoMinor", std::int64_t{6}},
                              {"firmwareVersion", std::int64_t{0x1234}},
                              {"uavType", std::int64_t{2}},
                              {"uavNumber", std::int64_t{0xF2345678}}})},
      {"COMPONENT_COUNT",
       M::COMPONENT_COUNT,
       {5},
       rec(M::COMPONENT_COUNT, {{"count", std::int64_t{5}}})},
      {"COMPONENT_INFO with its name cut at the end", M::COMPONENT_INFO,
       concat({{1, 2, 3, 4, 0x05, 0x06, 0x01, 0x02, 0x03, 0x04, 10}, text("GPS")}),
       rec(M::COMPONENT_INFO, {{"component", std::int64_t{1}},
                               {"type", std::int64_t{2}},
                               {"size", std::int64_t{3}},
                               {"minor", std::int64_t{4}},
                               {"revision", std::int64_t{0x0605}},
                               {"hash", std::int64_t{0x04030201}},
                               {"name", std::string("GPS")}})},
      {"COMPONENT_INFO_EXT", M::COMPONENT_INFO_EXT,
       concat({{7, 1, 12, 2, 3, 0x10, 0, 0, 0, 4, 5, 0xEF, 0xBE, 0xAD, 0xDE, 3}, text("IMU")}),
       rec(M::COMPONENT_INFO_EXT, {{"component", std::int64_t{7}},
                                   {"type", std::int64_t{1}},
                                   {"count", std::int64_t{12}},
                                   {"swMajor", std::int64_t{2}},
                                   {"swMinor", std::int64_t{3}},
                                   {"swRevision", std::int64_t{16}},
                                   {"hwMajor", std::int64_t{4}},
                                   {"hwMinor", std::int64_t{5}},
                                   {"hash", std::int64_t{0xDEADBEEF}},
                                   {"name", std::string("IMU")}})},
      {"COMPONENT_INFO_ERROR",
       M::COMPONENT_INFO_ERROR,
       {3, 1},
       rec(M::COMPONENT_INFO_ERROR, {{"component", std::int64_t{3}}, {"result", std::int64_t{1}}})},
      {"COMPONENT_FIELD uint16 ignores a fifth byte",
       M::COMPONENT_FIELD,
       {1, 2, Protocol::UINT16, 0x01, 0x00, 0x02, 0x00, 0x03},
       rec(M::COMPONENT_FIELD,
           {{"component", std::int64_t{1}},
            {"field", std::int64_t{2}},
            {"type", std::int64_t{Protocol::UINT16}},
            {"value", val(Sequence{Element(std::uint64_t{1}), Element(std::uint64_t{2})})}})},
      {"COMPONENT_FIELD with an unknown type",
       M::COMPONENT_FIELD,
       {1, 2, 12, 0x01},
       rec(M::COMPONENT_FIELD, {{"component", std::int64_t{1}},
                                {"field", std::int64_t{2}},
                                {"type", std::int64_t{12}},
                                {"value", std::optional<Value>()}})},
      {"COMPONENT_FIELD with no value bytes",
       M::COMPONENT_FIELD,
       {1, 2, Protocol::FLOAT},
       rec(M::COMPONENT_FIELD, {{"component", std::int64_t{1}},
                                {"field", std::int64_t{2}},
                                {"type", std::int64_t{Protocol::FLOAT}},
                                {"value", val(Sequence{})}})},
      {"COMPONENT_FIELD_RESPONSE",
       M::COMPONENT_FIELD_RESPONSE,
       {1, 2, 6},
       rec(M::COMPONENT_FIELD_RESPONSE, {{"component", std::int64_t{1}},
                                         {"field", std::int64_t{2}},
                                         {"result", std::int64_t{6}}})},
      {"COMPONENT_FIELD_ERROR",
       M::COMPONENT_FIELD_ERROR,
       {1, 9, 2},
       rec(M::COMPONENT_FIELD_ERROR, {{"component", std::int64_t{1}},
                                      {"field", std::int64_t{9}},
                                      {"result", std::int64_t{2}}})},
      {"COMPONENT_FIELD_INFO", M::COMPONENT_FIELD_INFO,
       concat({{1, 2, Protocol::INT16, 4},
               text("rate"),
               {0xFE, 2},
               text("Hz"),
               {0x00, 0x80, 0xFF, 0x7F}}),
       rec(M::COMPONENT_FIELD_INFO, {{"component", std::int64_t{1}},
                                     {"field", std::int64_t{2}},
                                     {"type", std::int64_t{Protocol::INT16}},
                                     {"name", std::string("rate")},
                                     {"scale", std::int64_t{-2}},
                                     {"unit", std::string("Hz")},
                                     {"min", val(Element(std::int64_t{-32768}))},
                                     {"max", val(Element(std::int64_t{32767}))}})},
      {"COMPONENT_FIELD_INFO_EXT with size 3", M::COMPONENT_FIELD_INFO_EXT,
       concat({{1, 2, Protocol::INT8, 3, 7, 1, 1}, text("v"), {0}, {0xFF, 0xFE, 0xFD, 1, 2, 3}}),
       rec(M::COMPONENT_FIELD_INFO_EXT, {{"component", std::int64_t{1}},
                                         {"field", std::int64_t{2}},
                                         {"type", std::int64_t{Protocol::INT8}},
                                         {"size", std::int64_t{3}},
                                         {"flags", std::int64_t{7}},
                                         {"scale", std::int64_t{1}},
                                         {"name", std::string("v")},
                                         {"unit", std::string()},
                                         {"min", val(seq({-1, -2, -3}))},
                                         {"max", val(seq({1, 2, 3}))}})},
      {"COMPONENT_FIELD_INFO_EXT with size 0", M::COMPONENT_FIELD_INFO_EXT,
       concat({{1, 2, Protocol::INT8, 0, 5, 0x80, 0, 1}, text("%"), {0xF6, 10, 99}}),
       rec(M::COMPONENT_FIELD_INFO_EXT, {{"component", std::int64_t{1}},
                                         {"field", std::int64_t{2}},
                                         {"type", std::int64_t{Protocol::INT8}},
                                         {"size", std::int64_t{0}},
                                         {"flags", std::int64_t{5}},
                                         {"scale", std::int64_t{-128}},
                                         {"name", std::string()},
                                         {"unit", std::string("%")},
                                         {"min", val(Element(std::int64_t{-10}))},
                                         {"max", val(Element(std::int64_t{10}))}})},
      {"SYSTEM_COMMAND_RESPONSE",
       M::SYSTEM_COMMAND_RESPONSE,
       {18, 16},
       rec(M::SYSTEM_COMMAND_RESPONSE,
           {{"command", std::int64_t{18}}, {"result", std::int64_t{16}}})},
      {"COMPONENT_MESSAGE",
       M::COMPONENT_MESSAGE,
       {4, 1, 0, 0x2A},
       rec(M::COMPONENT_MESSAGE, {{"component", std::int64_t{4}},
                                  {"type", std::int64_t{1}},
                                  {"payload", Bytes{0, 0x2A}}})},
      {"COMPONENT_FILE_INFO",
       M::COMPONENT_FILE_INFO,
       {1, 2, 3, 0x00, 0x01, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12},
       rec(M::COMPONENT_FILE_INFO, {{"component", std::int64_t{1}},
                                    {"file", std::int64_t{2}},
                                    {"status", std::int64_t{3}},
                                    {"size", std::int64_t{256}},
                                    {"checksum", std::int64_t{0x12345678}}})},
      {"COMPONENT_FILE_INFO_ERROR",
       M::COMPONENT_FILE_INFO_ERROR,
       {1, 2, 7},
       rec(M::COMPONENT_FILE_INFO_ERROR, {{"component", std::int64_t{1}},
                                          {"file", std::int64_t{2}},
                                          {"result", std::int64_t{7}}})},
      {"COMPONENT_FILE_WRITE_RESPONSE",
       M::COMPONENT_FILE_WRITE_RESPONSE,
       {1, 2, 0xC0, 0, 0, 0, 0},
       rec(M::COMPONENT_FILE_WRITE_RESPONSE, {{"component", std::int64_t{1}},
                                              {"file", std::int64_t{2}},
                                              {"position", std::int64_t{192}},
                                              {"result", std::int64_t{0}}})},
      {"COMPONENT_FILE_READ_ERROR",
       M::COMPONENT_FILE_READ_ERROR,
       {1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 13},
       rec(M::COMPONENT_FILE_READ_ERROR, {{"component", std::int64_t{1}},
                                          {"file", std::int64_t{2}},
                                          {"position", std::int64_t{0xFFFFFFFF}},
                                          {"result", std::int64_t{13}}})},
      {"COMPONENT_FILE_READ_RESPONSE",
       M::COMPONENT_FILE_READ_RESPONSE,
       {1, 2, 48, 0, 0, 0, 0xAA, 0xBB},
       rec(M::COMPONENT_FILE_READ_RESPONSE, {{"component", std::int64_t{1}},
                                             {"file", std::int64_t{2}},
                                             {"position", std::int64_t{48}},
                                             {"data", Bytes{0xAA, 0xBB}}})},
      {"COMPONENT_FILE_READ_RESPONSE without data",
       M::COMPONENT_FILE_READ_RESPONSE,
       {1, 2, 0, 0, 0, 0},
       rec(M::COMPONENT_FILE_READ_RESPONSE, {{"component", std::int64_t{1}},
                                             {"file", std::int64_t{2}},
                                             {"position", std::int64_t{0}},
                                             {"data", Bytes{}}})},
      {"COMPONENT_RAW_DATA",
       M::COMPONENT_RAW_DATA,
       {9, 1},
       rec(M::COMPONENT_RAW_DATA, {{"component", std::int64_t{9}}, {"payload", Bytes{1}}})},
      {"GO_TO_POINT_RESPONSE",
       M::GO_TO_POINT_RESPONSE,
       {42},
       rec(M::GO_TO_POINT_RESPONSE, {{"sequence", std::int64_t{42}}})},
  };
  // decode returns an empty optional only for ids without a decoder, so ASSERT_TRUE catches a
  // missing table entry before the records are compared.
  for (const Case& c : cases) {
    // In the EXT case with size 0, scale 0x80 is -128 and the next zero is an empty name length.
    // The unit is the one byte %, F6 0A are min -10 and max 10, and the trailing 99 is ignored.
    const auto decoded = M::decode(c.id, c.payload);
    ASSERT_TRUE(decoded) << c.name;
    // Both records are printed, so the mismatched field is visible.
    EXPECT_EQ(*decoded, c.record) << c.name << "\n got " << decoded->toString() << "\nwant "
                                  << c.record.toString();
  }
}

TEST(MessageDecode, RefusesPayloadsItCannotRead) {
  struct Case {
    const char* name;
    std::uint8_t id;
    Bytes payload;
  };
  // Each payload stops one step short or breaks a rule. PROTOCOL_INFO needs nine bytes and PARAM
  // five before the name. COMPONENT_INFO needs eleven with the name length, COMPONENT_INFO_EXT
  // sixteen and COMPONENT_FILE_INFO eleven; the write response needs seven and the read response
  // six. The FIELD_INFO cases lack max (INT16 needs four bytes, three remain), both bounds, or
  // scale, or they carry type 12. The EXT case with size 3 has only five of its six INT8 bound
  // elements.
  const Case cases[] = {
      {"PROTOCOL_INFO of 8 bytes", M::PROTOCOL_INFO, {1, 6, 0, 0, 1, 0, 0, 0}},
      {"PARAM without its value", M::PARAM, {3, 0, 0, 0x80}},
      {"COMPONENT_INFO without the name length", M::COMPONENT_INFO, Bytes(10, 0)},
      {"COMPONENT_INFO_EXT without the name length", M::COMPONENT_INFO_EXT, Bytes(15, 0)},
      {"COMPONENT_FILE_INFO of 10 bytes", M::COMPONENT_FILE_INFO, Bytes(10, 0)},
      {"COMPONENT_FILE_WRITE_RESPONSE of 6 bytes", M::COMPONENT_FILE_WRITE_RESPONSE, Bytes(6, 0)},
      {"COMPONENT_FILE_READ_RESPONSE of 5 bytes", M::COMPONENT_FILE_READ_RESPONSE, Bytes(5, 0)},
      {"COMPONENT_FIELD of 2 bytes", M::COMPONENT_FIELD, {1, 2}},
      {"FIELD_INFO without max", M::COMPONENT_FIELD_INFO,
       concat({{1, 2, Protocol::INT16, 1}, text("x"), {0, 0}, {1, 0, 2}})},
      {"FIELD_INFO without min and max", M::COMPONENT_FIELD_INFO,
       concat({{1, 2, Protocol::UINT8, 1}, text("x"), {0, 0}})},
      {"FIELD_INFO without scale", M::COMPONENT_FIELD_INFO,
       concat({{1, 2, Protocol::UINT8, 1}, text("x")})},
      {"FIELD_INFO with an unknown type", M::COMPONENT_FIELD_INFO,
       concat({{1, 2, 12, 1}, text("x"), {0, 0}, {1, 2}})},
      {"FIELD_INFO_EXT with size 3 and only 5 elements", M::COMPONENT_FIELD_INFO_EXT,
       concat({{1, 2, Protocol::INT8, 3, 7, 0, 0, 0}, {1, 2, 3, 4, 5}})},
      {"FIELD_INFO_EXT with an unknown type", M::COMPONENT_FIELD_INFO_EXT,
       concat({{1, 2, 200, 1, 7, 0, 0, 0}, {1, 2}})},
      {"a lone continuation byte in a name", M::COMPONENT_INFO,
       concat({Bytes(10, 0), {2}, {'A', 0x80}})},
      {"an overlong encoding in a name", M::PARAM, concat({Bytes(5, 0), {0xC0, 0xAF}})},
      {"a surrogate in a unit", M::COMPONENT_FIELD_INFO,
       concat({{1, 2, Protocol::UINT8, 0, 0, 3}, {0xED, 0xA0, 0x80}, {1, 2}})},
      {"a name cut inside a character", M::COMPONENT_INFO_EXT,
       concat({Bytes(15, 0), {5, 0xE2, 0x82}})},
  };
  // The UTF-8 cases are a lone 0x80 after A, the overlong C0 AF in a padded PARAM name, ED A0 80
  // (surrogate 0xD800) in a unit, and a name whose declared five bytes are cut to E2 82, which
  // leaves a three-byte sequence incomplete.
  for (const Case& c : cases) {
    // Every id here has a decoder, so decode must throw and not return empty.
    EXPECT_THROW(M::decode(c.id, c.payload), DecodeError) << c.name;
  }
}

// Every decoder's first step reads a u8, so an empty payload fails on that first length check.
TEST(MessageDecode, EveryDecoderRefusesAnEmptyPayload) {
  for (const auto& [id, decoder] : M::inputParsers) {
    // Calls the table's function pointer directly, bypassing the lookup in decode.
    EXPECT_THROW(decoder(Payload{}), DecodeError) << int(id);
  }
}

TEST(MessageDecode, AcceptsValidUtf8) {
  // Mixes ASCII with two-, three- and four-byte sequences, all in shortest form, so the validator
  // must accept each length.
  const Bytes name = text("Gyro \xC2\xB0/s \xE2\x82\xAC \xF0\x9F\x9A\x81");
  // Ten zero bytes fill the fixed COMPONENT_INFO fields, followed by the name length byte and the
  // name.
  const auto r = M::decode(M::COMPONENT_INFO,
                           concat({Bytes(10, 0), {static_cast<std::uint8_t>(name.size())}, name}));
  ASSERT_TRUE(r);
  // The name comes back byte for byte.
  EXPECT_EQ(r->text("name"), std::string(name.begin(), name.end()));
}

TEST(MessageRoundTrip, FieldValuesOfEveryTypeSurviveEncodeAndDecode) {
  // Each case packs a sequence of the given element type into COMPONENT_FIELD and reads it back.
  struct Case {
    int type;
    Sequence value;
  };
  // Covers boolean, signed, unsigned, single and double element types. UINT64 1 << 63 sets the top
  // bit, and 0.25 and -8.0 are exact in single precision, so they survive packing unchanged.
  const Case cases[] = {
      {Protocol::BOOL, {Element(true), Element(false)}},
      {Protocol::INT8, {Element(std::int64_t{-5})}},
      {Protocol::INT32, {Element(std::int64_t{-70000}), Element(std::int64_t{70000})}},
      {Protocol::UINT64, {Element(std::uint64_t{1} << 63)}},
      {Protocol::FLOAT, {Element(0.25), Element(-8.0)}},
      {Protocol::DOUBLE, {Element(0.1)}},
  };
  for (const Case& c : cases) {
    const Record out = rec(M::COMPONENT_FIELD, {{"component", std::int64_t{1}},
                                                {"field", std::int64_t{2}},
                                                {"type", std::int64_t{c.type}},
                                                {"value", val(c.value)}});
    // The encoder's output goes straight into the decoder, so both directions must agree on the
    // layout, including the element count inferred from the bytes left.
    EXPECT_EQ(M::parseComponentField(M::makeComponentField(out)), out)
        << Protocol::typeToString(c.type);
  }
  // 0.10000000149011612 is 0.1 as a float, widened to double, so it passes through the f32 step
  // exactly. A plain 0.1 would come back changed.
  const Record param = rec(M::PARAM, {{"number", std::int64_t{17}},
                                      {"value", 0.10000000149011612},
                                      {"name", std::string("Offsets_accel_xOffset")}});
  EXPECT_EQ(M::parseParam(M::makeParam(param)), param);
}

// --------------------------------------------------------------- the tables

TEST(MessageTables, DirectionsOfTheCatalogue) {
  // Expected decoder ids. 7, 47 and 72 also appear among the encoder ids because those messages go
  // both ways.
  const std::set<int> in = {6,  7,  35, 42, 44, 45, 47, 48, 50, 51, 55,
                            56, 61, 62, 64, 66, 67, 72, 73, 74, 79};
  // Expected encoder ids. MEDIA_PASSPORT, id 68, is in neither set.
  const std::set<int> out = {5, 7, 34, 41, 43, 46, 47, 49, 54, 60, 63, 65, 72, 77};
  std::set<int> gotIn, gotOut;
  // Only the keys are compared; which function each id maps to is not checked here.
  for (const auto& entry : M::inputParsers) gotIn.insert(entry.first);
  for (const auto& entry : M::outputParsers) gotOut.insert(entry.first);
  EXPECT_EQ(gotIn, in);
  EXPECT_EQ(gotOut, out);
  // A name-only id and an outgoing-only id both decode to an empty optional, not to an error.
  EXPECT_EQ(M::decode(M::MEDIA_PASSPORT, Bytes{1, 2}), std::nullopt);
  EXPECT_EQ(M::decode(M::REQ_PARAM, Bytes{1}), std::nullopt);
}

TEST(MessageNames, NamesOfIds) {
  // Names are looked up through an instance, and the name-only MEDIA_PASSPORT has one too.
  EXPECT_EQ(M(47).text(), "COMPONENT_FIELD");
  EXPECT_EQ(M(74).text(), "COMPONENT_FIELD_INFO_EXT");
  EXPECT_EQ(M(68).text(), "MEDIA_PASSPORT");
  // -1 and 256 lie outside the uint8 ids and must not wrap onto 255 or 0. Each unknown id throws
  // from text and is absent from nameOf.
  for (int unknown : {0, 8, 69, 255, -1, 256}) {
    EXPECT_THROW(M(unknown).text(), ProtocolError) << unknown;
    EXPECT_EQ(M::nameOf(unknown), std::nullopt) << unknown;
  }
  // Every decoded record is named after its message.
  for (const auto& [id, decoder] : M::inputParsers) EXPECT_TRUE(M::nameOf(id)) << int(id);
}

TEST(MessageNames, UavTypeText) {
  // Code 1 is the first entry in the table. 0, 7 and 255 lie outside it and fall back to
  // Undefined.
  EXPECT_EQ(UavType(1).text(), "Quadcopter");
  for (int unknown : {0, 7, 255}) EXPECT_EQ(UavType(unknown).text(), "Undefined") << unknown;
}

}  // namespace
}  // namespace trov
