/*
 * Tests the JSON writer. It checks exact number and string forms, the exact one-line layout of a
 * nested document, empty and nested containers, and the refusal of misuse. It also checks that
 * NaN, the infinities, extreme doubles and escaped text read back the same through RapidJSON. Each
 * case uses a fresh writer, so no state carries between them.
 */
#include "proto/wire/json_writer.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace trov {
namespace {

TEST(JsonWriter, NumbersTakeTheShortestRoundTripFormAndBareNonFiniteWords) {
  const double inf = std::numeric_limits<double>::infinity();
  // The cases cover a widened float (0.1f needs 17 digits), signed zero, exponent forms at both
  // small and large magnitudes, and the three non-finite words.
  struct Case {
    double value;
    const char* text;
  } const cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {static_cast<double>(std::numeric_limits<float>::max()), "3.4028234663852886e+38"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
  };
  for (const auto& c : cases) {
    // A fresh writer per case, since a writer takes only one top-level value.
    JsonWriter w;
    w.number(c.value);
    EXPECT_EQ(w.text(), c.text);
  }
}

TEST(JsonString, EscapesEverythingOutsideAsciiAndTheSpecialCharacters) {
  // DEL (0x7F) stays as is. Bad bytes become U+FFFD: a cut-short lead byte gives one, and the
  // overlong C0 AF gives two.
  struct Case {
    const char* input;
    const char* written;
  } const cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnew", "\"tab\\there\\nnew\""},
      {"\x01", "\"\\u0001\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9t\xc3\xa9", "\"\\u00e9t\\u00e9\""},  // été
      {"\xe2\x82\xac", "\"\\u20ac\""},               // euro sign
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},    // U+1F600
      {"bad\xff", "\"bad\\ufffd\""},                 // invalid byte
      {"\xc3", "\"\\ufffd\""},                       // cut short
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},            // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.input), c.written) << c.input;
  }
}

TEST(JsonWriter, WritesTheOneLineFormExactly) {
  JsonWriter w;
  w.beginObject()
      .key("fields")
      .beginArray()
      .beginObject()
      .key("field")
      .integer(0)
      .key("type")
      .integer(8)
      .key("size")
      .integer(1)
      .key("flags")
      .integer(7)
      .key("name")
      .string("flags")
      .key("scale")
      .integer(0)
      .key("unit")
      .string("")
      .key("min")
      .integer(0)
      .key("max")
      .unsignedInteger(4294967295u)
      .endObject()
      .endArray()
      .key("files")
      .beginArray()
      .beginObject()
      .key("file")
      .integer(0)
      .key("status")
      .integer(3)
      .endObject()
      .endArray()
      .endObject();
  // complete() turns true only once the outer object is closed.
  EXPECT_TRUE(w.complete());
  // unsignedInteger writes 4294967295 in full, and every comma and colon is followed by one blank.
  EXPECT_EQ(w.text(),
            "{\"fields\": [{\"field\": 0, \"type\": 8, \"size\": 1, \"flags\": 7, "
            "\"name\": \"flags\", \"scale\": 0, \"unit\": \"\", \"min\": 0, \"max\": "
            "4294967295}], \"files\": [{\"file\": 0, \"status\": 3}]}");
}

TEST(JsonWriter, EmptyContainersAndNestedArrays) {
  JsonWriter w;
  // Key b opens an array whose first element is itself an array, which checks the comma rules of
  // nested arrays.
  w.beginObject().key("a").beginArray().endArray().key("b").beginArray();
  w.beginArray().boolean(true).null().endArray().number(0.5).endArray();
  w.key("c").beginObject().endObject().endObject();
  EXPECT_EQ(w.text(), "{\"a\": [], \"b\": [[true, null], 0.5], \"c\": {}}");
}

TEST(JsonWriter, RefusesMisuse) {
  {
    JsonWriter w;
    w.beginObject();
    EXPECT_THROW(w.integer(1), std::logic_error);  // value without key
  }
  {
    JsonWriter w;
    w.beginArray();
    EXPECT_THROW(w.key("x"), std::logic_error);  // key inside array
    // Closing an object while only an array is open is refused too.
    EXPECT_THROW(w.endObject(), std::logic_error);
  }
  {
    JsonWriter w;
    w.beginObject().key("x");
    EXPECT_THROW(w.endObject(), std::logic_error);  // key without value
  }
  {
    JsonWriter w;
    w.integer(1);
    EXPECT_THROW(w.integer(2), std::logic_error);  // second top-level value
  }
}

TEST(JsonWriter, NonFiniteAndExtremeNumbersReadBackThroughRapidJson) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           inf,
                           -inf,
                           static_cast<double>(0.1f),
                           static_cast<double>(std::numeric_limits<float>::max()),
                           -static_cast<double>(std::numeric_limits<float>::lowest()),
                           5e-324,
                           1.0};
  JsonWriter w;
  w.beginArray();
  for (double v : values) w.number(v);
  w.endArray();
  // The first 28 characters reach the leading 0 of 0.10000000149011612, showing that the
  // non-finite words come out bare.
  EXPECT_EQ(w.text().substr(0, 28), "[NaN, Infinity, -Infinity, 0");

  rapidjson::Document doc;
  // The NaN/Inf flag lets the bare words parse, and full precision makes each double read back
  // exactly.
  doc.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag>(w.text().c_str());
  ASSERT_FALSE(doc.HasParseError()) << w.text();
  ASSERT_TRUE(doc.IsArray());
  ASSERT_EQ(doc.Size(), std::size(values));
  // NaN is checked separately, since it never compares equal to itself.
  EXPECT_TRUE(std::isnan(doc[0].GetDouble()));
  for (rapidjson::SizeType i = 1; i < doc.Size(); ++i) {
    EXPECT_EQ(doc[i].GetDouble(), values[i]) << i;
  }
}

TEST(JsonWriter, EscapedTextReadsBackAsTheOriginalUtf8) {
  const std::string text =
      "Temp \xc2\xb0"
      "C \xe2\x82\xac \xf0\x9f\x98\x80 \"q\" \\";
  JsonWriter w;
  w.beginObject().key("unit").string(text).endObject();
  // Every output byte is ASCII, so all non-ASCII text went out as escapes.
  for (unsigned char c : w.text()) EXPECT_LT(c, 0x80);
  rapidjson::Document doc;
  doc.Parse(w.text().c_str());
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(std::string(doc["unit"].GetString()), text);
}

}  // namespace
}  // namespace trov
