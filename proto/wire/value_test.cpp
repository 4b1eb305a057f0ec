/*
 * Tests Record's field order, its replace-in-place rule, its typed getters and its text form,
 * along with the free toString overloads for elements and values. It also pins down the number and
 * format helpers from base/strings.h that those text forms use. Number cases check the exact text
 * and also that parsing the text back yields the same double or float.
 */
#include "proto/wire/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/wire/message.h"
#include "base/strings.h"

namespace trov {
namespace {

TEST(Record, SetKeepsOrderAndReplacesInPlace) {
  Record r(Message::PARAM);
  // set returns the record itself, so calls can be chained.
  r.set("number", std::int64_t{3}).set("value", 1.0).set("name", std::string("A"));
  // Replacing "value" leaves it at index 1 instead of moving it to the end.
  r.set("value", 2.5);
  ASSERT_EQ(r.fields().size(), 3u);
  EXPECT_EQ(r.fields()[0].first, "number");
  EXPECT_EQ(r.fields()[1].first, "value");
  EXPECT_EQ(r.number("value"), 2.5);
  EXPECT_TRUE(r.has("name"));
  EXPECT_FALSE(r.has("unit"));
  EXPECT_EQ(r.find("unit"), nullptr);
}

TEST(Record, TypedAccessRefusesMissingAndOtherKinds) {
  Record r(1);
  r.set("i", std::int64_t{-4}).set("d", 0.5).set("t", std::string("x")).set("b", Bytes{1});
  r.set("v", std::optional<Value>(Value(Element(true))));
  EXPECT_EQ(r.integer("i"), -4);
  // number() widens a stored whole number, whereas integer() refuses a double.
  EXPECT_EQ(r.number("i"), -4.0);  // number() takes a whole number too
  EXPECT_EQ(r.number("d"), 0.5);
  EXPECT_EQ(r.text("t"), "x");
  EXPECT_EQ(r.bytes("b"), Bytes{1});
  EXPECT_TRUE(r.value("v").has_value());

  EXPECT_THROW(r.integer("d"), std::invalid_argument);
  EXPECT_THROW(r.number("t"), std::invalid_argument);
  EXPECT_THROW(r.text("b"), std::invalid_argument);
  EXPECT_THROW(r.bytes("t"), std::invalid_argument);
  EXPECT_THROW(r.value("i"), std::invalid_argument);
  try {
    // Looks up a name that was never set, so integer() throws instead of returning.
    r.integer("missing");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
  }
}

TEST(Record, TextForm) {
  Record param(Message::PARAM);
  param.set("number", std::int64_t{3}).set("value", 1.0).set("name", std::string("ABC"));
  // The double 1.0 keeps its ".0", and text fields are quoted.
  EXPECT_EQ(param.toString(), "PARAM{number: 3, value: 1.0, name: \"ABC\"}");

  Record field(Message::COMPONENT_FIELD);
  field.set("value",
            std::optional<Value>(Value(Sequence{Element(std::uint64_t{1}), Element(2.5)})));
  field.set("none", std::optional<Value>());
  field.set("data", Bytes{0x0A, 0xFF});
  field.set("q", std::string("a\"b\n"));
  EXPECT_EQ(field.toString(),
            "COMPONENT_FIELD{value: [1, 2.5], none: none, data: [0A FF], q: \"a\\\"b\\x0a\"}");

  // An id that has no message name falls back to MESSAGE_<id>, and a record with no fields prints
  // as empty braces.
  EXPECT_EQ(Record(200).toString(), "MESSAGE_200{}");
  Record big(Message::COMPONENT_FILE_READ_RESPONSE);
  big.set("data", Bytes(100, 0));
  // 100 bytes exceed the 32 that are printed, so the total count is appended.
  EXPECT_NE(big.toString().find("(100 bytes)"), std::string::npos);
}

TEST(ValueText, ElementsAndValues) {
  // A float widened to double keeps the float's binary value, so it prints all seventeen digits,
  // not 0.1.
  const std::pair<Value, const char*> cases[] = {
      {Element(true), "True"},
      {Element(false), "False"},
      {Element(char32_t{'A'}), "A"},
      {Element(char32_t{0xE9}), "\xC3\xA9"},
      {Element(std::int64_t{-7}), "-7"},
      {Element(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Element(0.1f * 1.0), "0.10000000149011612"},
      {Sequence{}, "[]"},
      {Sequence{Element(std::int64_t{1}), Element(true), Element(char32_t{'x'})}, "[1, True, x]"},
      {std::string("text"), "text"},
  };
  // Each case goes through toString(Value), which sends elements on to toString(Element).
  for (const auto& [value, text] : cases) EXPECT_EQ(toString(value), text);
}

TEST(ShortestDouble, ReadsBackAndFollowsTheNotationRules) {
  const double inf = std::numeric_limits<double>::infinity();
  // Double text always shows either a fraction or an exponent, so 1.0 prints with ".0". The
  // exponent form starts below 0.0001 (1e-05) and at 1e16 (1e+16) and has at least two exponent
  // digits; 9999999999999998.0 still prints in full.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.012500000186264515, "0.012500000186264515"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {-1.5e-07, "-1.5e-07"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789.125, "123456789.125"},
      {3.4028234663852886e+38, "3.4028234663852886e+38"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(base::shortestDouble(value), text);
    if (std::isfinite(value)) {
      // The read-back check runs only for finite values; strtod does not parse "nan" back to an
      // equal value, since NaN never compares equal.
      EXPECT_EQ(std::strtod(text, nullptr), value) << text;
    }
  }
}

// Parameters are 32-bit floats held as doubles: shown as a person wrote
// them, and the text reads back to the very same float.
TEST(ShortestFloat, ReadsBackToTheSameFloat) {
  const float inf = std::numeric_limits<float>::infinity();
  // Float text omits ".0" for whole numbers (1402, 0). 100000 needs one digit and prints as 1e+05,
  // while 123456 needs six and prints plainly. 16777217 is not a float and rounds to 16777216, and
  // the smallest subnormal reads back from the single digit in 1e-45.
  const std::pair<float, const char*> cases[] = {
      {1e-05f, "1e-05"},
      {2.7f, "2.7"},
      {1402.0f, "1402"},
      {0.1f, "0.1"},
      {-0.5f, "-0.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {100000.0f, "1e+05"},
      {123456.0f, "123456"},
      {16777217.0f, "16777216"},
      {3.4028235e+38f, "3.4028235e+38"},
      {1.4e-45f, "1e-45"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(base::shortestFloat(static_cast<double>(value)), text);
    if (std::isfinite(value)) EXPECT_EQ(std::strtof(text, nullptr), value) << text;
  }
  // A double between two floats is shown as the float it rounds to.
  EXPECT_EQ(base::shortestFloat(0.1), "0.1");
}

TEST(Format, PrintfStyle) {
  // %08X zero-pads to eight uppercase hex digits.
  EXPECT_EQ(base::format("Component %d \"%s\": hash %08X", 3, "GPS", 0xBEEFu),
            "Component 3 \"GPS\": hash 0000BEEF");
  EXPECT_EQ(base::format("%s", ""), "");
  const std::string longText(1000, 'z');
  // A 1000-character argument shows that the output length is not capped.
  EXPECT_EQ(base::format("<%s>", longText.c_str()), "<" + longText + ">");
}

}  // namespace
}  // namespace trov
