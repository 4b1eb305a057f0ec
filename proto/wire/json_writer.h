// The one-line JSON writing form of the component description documents:
// the whole document on one line, a blank after every comma and after every
// colon, no line break at the end, every character outside ASCII written as a
// \u escape (surrogate pairs above U+FFFF), floating-point numbers in the
// shortest form that reads back to the same double, and the non-finite
// values as the bare words NaN, Infinity and -Infinity.
//
// Finite numbers take the shortest round-trip form of trov::shortestDouble
// (strings.h): 1.0, 0.10000000149011612, 3.4028234663852886e+38.
//
// Reading is left to RapidJSON with kParseNanAndInfFlag |
// kParseFullPrecisionFlag, which accepts everything written here.
//
// Thread rules: a JsonWriter belongs to one thread; the free functions are
// pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// A JSON string literal (with its quotes) of UTF-8 text, plain ASCII: the
// quote, backslash and control characters escaped, every character outside
// ASCII as \uXXXX. Invalid UTF-8 bytes are written as U+FFFD.
std::string jsonString(std::string_view utf8);

// Builds one document in the writing form above. Separators are put in by
// the writer; the caller only says what comes next. Misuse (a value where a
// key is due, closing what is not open) throws std::logic_error.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsignedInteger(std::uint64_t value);
  JsonWriter& number(double value);
  JsonWriter& string(std::string_view utf8);

  // The document so far; complete once every object and array is closed.
  const std::string& text() const { return text_; }
  bool complete() const { return stack_.empty() && !text_.empty(); }

 private:
  enum class Frame : std::uint8_t { Object, Array };
  void beforeValue();
  void open(Frame frame, char bracket);
  void close(Frame frame, char bracket);

  std::string text_;
  std::vector<Frame> stack_;
  std::vector<bool> first_;  // per open frame: nothing written in it yet
  bool keyPending_ = false;
};

}  // namespace trov
