/*
 * Checks Protocol with GoogleTest tables: the type table and its classifiers, exact wire bytes
 * from pack, values pack refuses, unpack of raw bytes, pack-then-unpack round trips, text parsing
 * and the system command names. Each table is run in a loop, with a trace or message naming the
 * type so a failing row can be found. Element is compared as a variant, where different
 * alternatives never compare equal, so expected values are built with u, i and d to pin uint64,
 * int64 or double.
 */
#include "proto/wire/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trov {
namespace {

using P = Protocol;

// Each helper fixes one alternative: unpack of a uint16 must equal u(0x1234), and i(0x1234) would
// not match.
Element u(std::uint64_t v) { return Element(v); }
Element i(std::int64_t v) { return Element(v); }
Element d(double v) { return Element(v); }

TEST(ProtocolTypes, SizeNameAndClassOfEveryCode) {
  struct Case {
    int type;
    std::size_t size;
    const char* name;
    bool isInt, isSigned, isUnsigned, isFloat;
  };
  // One row per code 0..11 with its size, name and four class flags; bool and char belong to no
  // class.
  const Case cases[] = {
      {0, 1, "bool", false, false, false, false},  {1, 1, "char", false, false, false, false},
      {2, 1, "int8", true, true, false, false},    {3, 2, "int16", true, true, false, false},
      {4, 4, "int32", true, true, false, false},   {5, 8, "int64", true, true, false, false},
      {6, 1, "uint8", true, false, true, false},   {7, 2, "uint16", true, false, true, false},
      {8, 4, "uint32", true, false, true, false},  {9, 8, "uint64", true, false, true, false},
      {10, 4, "float", false, false, false, true}, {11, 8, "double", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(P::typeToSize(c.type), c.size);
    EXPECT_EQ(P::typeToString(c.type), c.name);
    EXPECT_EQ(P::isIntType(c.type), c.isInt);
    EXPECT_EQ(P::isSignedType(c.type), c.isSigned);
    EXPECT_EQ(P::isUnsignedType(c.type), c.isUnsigned);
    EXPECT_EQ(P::isFloatType(c.type), c.isFloat);
  }
  // -1 and 12 sit just outside 0..11, and 255 is the largest u8 code; every lookup must throw
  // instead of indexing the table.
  for (int bad : {-1, 12, 255}) {
    EXPECT_THROW(P::typeToSize(bad), ProtocolError) << bad;
    EXPECT_THROW(P::typeToString(bad), ProtocolError) << bad;
    EXPECT_THROW(P::typeToFormat(bad), ProtocolError) << bad;
    EXPECT_FALSE(P::isIntType(bad) || P::isFloatType(bad)) << bad;
  }
}

TEST(ProtocolTypes, FormatOfEachType) {
  // Char shares int8's encoding, and bool has none.
  EXPECT_EQ(P::typeToFormat(P::CHAR), P::Format::INT8);
  EXPECT_EQ(P::typeToFormat(P::INT8), P::Format::INT8);
  EXPECT_EQ(P::typeToFormat(P::UINT16), P::Format::UINT16);
  EXPECT_EQ(P::typeToFormat(P::INT64), P::Format::INT64);
  EXPECT_EQ(P::typeToFormat(P::FLOAT), P::Format::FLOAT);
  EXPECT_EQ(P::typeToFormat(P::DOUBLE), P::Format::DOUBLE);
  EXPECT_THROW(P::typeToFormat(P::BOOL), ProtocolError);
}

TEST(ProtocolPack, WireForms) {
  struct Case {
    int type;
    Value value;
    Bytes bytes;
  };
  // Expected bytes are little-endian: int16 -2 is 0xFFFE → FE FF, float 1.0 is 0x3F800000 → 00 00
  // 80 3F, double -0.5 is 0xBFE0000000000000, and a whole double 513.0 for uint16 is 0x0201 → 01
  // 02. 2^24 is exact in float (0x4B800000), and an infinite double packs as float infinity
  // instead of being refused.
  const Case cases[] = {
      {P::INT16, i(-2), {0xFE, 0xFF}},
      {P::UINT32, Sequence{i(1), i(2)}, {1, 0, 0, 0, 2, 0, 0, 0}},
      {P::FLOAT, d(1.0), {0x00, 0x00, 0x80, 0x3F}},
      {P::DOUBLE, d(-0.5), {0, 0, 0, 0, 0, 0, 0xE0, 0xBF}},
      {P::BOOL, Sequence{Element(true), Element(false), Element(true)}, {1, 0, 1}},
      {P::CHAR, std::string("abc"), {0x61, 0x62, 0x63}},
      {P::CHAR, std::string("\xC3\xA9"), {0xC3, 0xA9}},  // UTF-8 bytes as they are
      {P::INT8, i(-128), {0x80}},
      {P::UINT8, u(255), {0xFF}},
      {P::INT64, i(std::numeric_limits<std::int64_t>::min()), {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {P::UINT64, u(UINT64_MAX), Bytes(8, 0xFF)},
      {P::UINT16, d(513.0), {0x01, 0x02}},  // a whole double fits
      {P::INT32, Element(true), {1, 0, 0, 0}},
      {P::UINT16, Sequence{}, {}},
      {P::FLOAT, d(std::numeric_limits<double>::infinity()), {0x00, 0x00, 0x80, 0x7F}},
      {P::FLOAT, u(16777216), {0x00, 0x00, 0x80, 0x4B}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(P::pack(c.type, c.value), c.bytes)
        << P::typeToString(c.type) << " " << toString(c.value);
  }
  // The count argument has no effect.
  EXPECT_EQ(P::pack(P::UINT8, Sequence{u(1), u(2)}, 5), (Bytes{1, 2}));
}

TEST(ProtocolPack, RefusesValuesThatDoNotFit) {
  struct Case {
    int type;
    Value value;
  };
  // Each row crosses a limit by one or breaks a kind rule: 256 and -1 for uint8, 128 and -129 for
  // int8, 2^32 for uint32, 2^63 for int64 as uint64 and as double, 2^64 for uint64, 1.5, NaN,
  // 3.5e38 above float's largest, a character or text for a number type, a number or sequence for
  // char, and codes 12 and -1.
  const Case cases[] = {
      {P::UINT8, i(256)},
      {P::UINT8, i(-1)},
      {P::INT8, i(128)},
      {P::INT8, i(-129)},
      {P::INT16, i(32768)},
      {P::UINT32, i(0x100000000LL)},
      {P::INT64, u(0x8000000000000000ULL)},
      {P::INT32, d(1.5)},
      {P::INT32, d(std::nan(""))},
      {P::UINT64, d(18446744073709551616.0)},
      {P::INT64, d(9223372036854775808.0)},
      {P::UINT8, Sequence{u(1), u(300)}},
      {P::FLOAT, d(3.5e38)},
      {P::INT16, Element(char32_t{'a'})},
      {P::INT16, std::string("12")},
      {P::CHAR, i(65)},
      {P::CHAR, Sequence{Element(char32_t{'a'})}},
      {12, i(0)},
      {-1, i(0)},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(P::pack(c.type, c.value), ProtocolError) << c.type << " " << toString(c.value);
  }
}

TEST(ProtocolUnpack, ElementsFromBytes) {
  struct Case {
    int type;
    Bytes bytes;
    std::size_t count;
    std::optional<Sequence> result;
  };
  // The byte after 34 12 is ignored, three bytes are too few for one int32, a nonzero byte such as
  // 02 reads true, char gives one code point per byte, and signed widths sign-extend (int16 00 80
  // is -32768). Count 0 gives an empty sequence, while count 1 from no bytes is absent.
  const Case cases[] = {
      {P::UINT16, {0x34, 0x12, 0xFF}, 1, Sequence{u(0x1234)}},
      {P::INT32, {1, 2, 3}, 1, std::nullopt},
      {P::BOOL, {0x00, 0x02, 0x01}, 3, Sequence{Element(false), Element(true), Element(true)}},
      {P::BOOL, {0x00, 0x02}, 3, std::nullopt},
      {P::CHAR, {0x41, 0xE9}, 2, Sequence{Element(char32_t{0x41}), Element(char32_t{0xE9})}},
      {P::INT8, {0xFF}, 1, Sequence{i(-1)}},
      {P::INT16, {0x00, 0x80, 0xFF, 0x7F}, 2, Sequence{i(-32768), i(32767)}},
      {P::INT32, {0x00, 0x00, 0x00, 0x80}, 1, Sequence{i(INT32_MIN)}},
      {P::INT64, Bytes(8, 0xFF), 1, Sequence{i(-1)}},
      {P::UINT64, Bytes(8, 0xFF), 1, Sequence{u(UINT64_MAX)}},
      {P::UINT32, {0xFF, 0xFF, 0xFF, 0xFF}, 1, Sequence{u(0xFFFFFFFF)}},
      {P::FLOAT, {0x00, 0x00, 0x80, 0x3F}, 1, Sequence{d(1.0)}},
      {P::DOUBLE, {0, 0, 0, 0, 0, 0, 0xE0, 0xBF}, 1, Sequence{d(-0.5)}},
      {P::UINT8, {1, 2, 3}, 0, Sequence{}},
      {P::UINT8, {}, 1, std::nullopt},
      {12, {1, 2, 3}, 1, std::nullopt},
      {-5, {1}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(P::unpack(c.type, c.bytes, c.count), c.result) << "type " << c.type;
  }
}

// This count times 8 exceeds size_t's range; unpack must answer absent instead of reserving for it
// or reading past the 16 bytes.
TEST(ProtocolUnpack, HugeCountIsAbsentNotAnOverflow) {
  EXPECT_EQ(P::unpack(P::UINT64, Bytes(16, 0), std::numeric_limits<std::size_t>::max() / 4),
            std::nullopt);
}

TEST(ProtocolPack, NumbersSurvivePackAndUnpack) {
  struct Case {
    int type;
    Sequence values;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Extreme values must come back unchanged and in the same alternative; 3.4028234663852886e+38
  // and 1.401298464324817e-45 are float's largest and smallest positive values, both exact in
  // float.
  const Case cases[] = {
      {P::INT8, {i(-128), i(0), i(127)}},
      {P::INT16, {i(-32768), i(-1), i(32767)}},
      {P::INT32, {i(INT32_MIN), i(INT32_MAX)}},
      {P::INT64, {i(INT64_MIN), i(INT64_MAX)}},
      {P::UINT8, {u(0), u(255)}},
      {P::UINT16, {u(0), u(65535)}},
      {P::UINT32, {u(0), u(0xFFFFFFFF)}},
      {P::UINT64, {u(0), u(UINT64_MAX)}},
      {P::FLOAT, {d(0.5), d(-inf), d(3.4028234663852886e+38), d(1.401298464324817e-45)}},
      {P::DOUBLE, {d(0.1), d(inf), d(-1e-300), d(std::numeric_limits<double>::max())}},
      {P::BOOL, {Element(true), Element(false)}},
  };
  for (const Case& c : cases) {
    const Bytes packed = P::pack(c.type, c.values);
    EXPECT_EQ(packed.size(), c.values.size() * P::typeToSize(c.type));
    EXPECT_EQ(P::unpack(c.type, packed, c.values.size()), c.values) << P::typeToString(c.type);
  }
  // ASCII text survives; other text does not (one character per byte).
  EXPECT_EQ(P::unpack(P::CHAR, P::pack(P::CHAR, std::string("Hi!")), 3),
            (Sequence{Element(U'H'), Element(U'i'), Element(U'!')}));
  // A two-byte UTF-8 text comes back as two separate characters 0xC3 and 0xA9, since unpack does
  // no decoding.
  EXPECT_EQ(P::unpack(P::CHAR, P::pack(P::CHAR, std::string("\xC3\xA9")), 2),
            (Sequence{Element(char32_t{0xC3}), Element(char32_t{0xA9})}));
}

TEST(ProtocolStringToValue, ParsesPiecesPerType) {
  struct Case {
    int type;
    std::size_t count;
    std::string text;
    std::optional<Value> result;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Only a lowercase 0x marks hex, so 0X1F fails. 300 and -1 read for uint8 because range is
  // checked only at pack, and -1 reads as int64. Extra spaces are skipped, but a tab is no
  // separator. TRUE and yes read false, char ignores count and keeps spaces, 1e400 is infinity and
  // a double refuses hex. Count 0 with empty text gives an empty Sequence, while count 1 with
  // empty text is absent.
  const Case cases[] = {
      {P::UINT8, 1, "0x1F", Value(u(31))},
      {P::UINT8, 1, "0X1F", std::nullopt},
      {P::UINT8, 1, "-0x10", std::nullopt},
      {P::UINT8, 1, "0x", std::nullopt},
      {P::UINT8, 1, "  7 ", Value(u(7))},
      {P::UINT8, 1, "300", Value(u(300))},
      {P::UINT8, 1, "-1", Value(i(-1))},
      {P::UINT8, 1, "", std::nullopt},
      {P::UINT8, 1, "1.5", std::nullopt},
      {P::UINT8, 1, "7\t", std::nullopt},  // only spaces separate
      {P::INT16, 2, "1 2", Value(Sequence{i(1), i(2)})},
      {P::INT16, 2, "1", std::nullopt},
      {P::INT16, 2, "1 2 3", std::nullopt},
      {P::INT16, 1, "+12", Value(i(12))},
      {P::INT16, 1, "--12", std::nullopt},
      {P::INT64, 1, "-9223372036854775808", Value(i(INT64_MIN))},
      {P::UINT64, 1, "18446744073709551615", Value(u(UINT64_MAX))},
      {P::UINT64, 1, "18446744073709551616", std::nullopt},
      {P::UINT32, 1, "0xffffffff", Value(u(0xFFFFFFFF))},
      {P::BOOL, 1, "on", Value(Element(true))},
      {P::BOOL, 1, "yes", Value(Element(false))},
      {P::BOOL, 4, "True true 1 TRUE",
       Value(Sequence{Element(true), Element(true), Element(true), Element(false)})},
      {P::CHAR, 5, "hi", Value(std::string("hi"))},
      {P::CHAR, 1, " a  b ", Value(std::string(" a  b "))},
      {P::FLOAT, 1, "1.5", Value(d(1.5))},
      {P::DOUBLE, 3, "-2.5e3 +.5 7", Value(Sequence{d(-2500), d(0.5), d(7)})},
      {P::DOUBLE, 1, "1e400", Value(d(inf))},
      {P::DOUBLE, 1, "abc", std::nullopt},
      {P::DOUBLE, 1, "1.5x", std::nullopt},
      {P::DOUBLE, 1, "+-1", std::nullopt},
      {P::DOUBLE, 1, "0x10", std::nullopt},
      {P::UINT8, 0, "", Value(Sequence{})},
      {12, 1, "1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(P::stringToValue(c.type, c.count, c.text), c.result)
        << "type " << c.type << " count " << c.count << " text '" << c.text << "'";
  }
}

TEST(ProtocolSystemCommands, NamesKnownCodesOnly) {
  // 18 and 19 are the header's RESTART and RESTART_TO_BOOTLOADER.
  EXPECT_EQ(P::SYSTEM_COMMANDS.at(18), "Restart");
  EXPECT_EQ(P::SYSTEM_COMMANDS.at(19), "Restart to bootloader");
  EXPECT_EQ(P::SYSTEM_COMMANDS.at(20), "Run IMU self-test");
  // 17 names cover codes 1..20 except 2, 16 and 17, which the next line checks with 0, 21 and 255.
  EXPECT_EQ(P::SYSTEM_COMMANDS.size(), 17u);
  for (int unnamed : {0, 2, 16, 17, 21, 255}) EXPECT_EQ(P::SYSTEM_COMMANDS.count(unnamed), 0u);
}

}  // namespace
}  // namespace trov
