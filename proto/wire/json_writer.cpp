/*
 * Writes JSON one token at a time. jsonString turns UTF-8 into an ASCII-only quoted literal.
 * JsonWriter keeps a stack of open objects and arrays, a matching "nothing written yet" flag for
 * each, and whether a key awaits its value. Every value passes through beforeValue, which places
 * the comma or consumes the pending key, and which rejects a second top-level value. key places
 * the commas inside objects.
 */
#include "proto/wire/json_writer.h"

#include "base/strings.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace trov {

namespace {

void appendEscape(std::string& out, unsigned unit) {
  char buffer[8];
  // The mask keeps four hex digits. Callers pass only values below 0x10000, surrogate halves
  // included.
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit & 0xFFFFu);
  out += buffer;
}

// Decodes one UTF-8 character starting at text[i]; returns its code point
// and advances i, or U+FFFD for a byte that does not start a valid sequence
// (advancing by one byte).
char32_t decodeUtf8(std::string_view text, std::size_t& i) {
  if (const auto code = base::decodeUtf8Char(text, i)) return *code;
  ++i;
  return 0xFFFD;
}

}  // namespace

std::string jsonString(std::string_view utf8) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char32_t code = decodeUtf8(utf8, i);
    // Each special character gets its short escape and continues the loop, skipping the general
    // handling below.
    switch (code) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (code < 0x20 || (code >= 0x80 && code < 0x10000)) {
      appendEscape(out, static_cast<unsigned>(code));
    } else if (code >= 0x10000) {
      // Above U+FFFF the code point is split into a surrogate pair. For U+1F600, v = 0xF600, so
      // the halves are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = code - 0x10000;
      appendEscape(out, 0xD800u + static_cast<unsigned>(v >> 10));
      appendEscape(out, 0xDC00u + static_cast<unsigned>(v & 0x3FF));
    } else {
      out += static_cast<char>(code);
    }
  }
  out += '"';
  return out;
}

void JsonWriter::beforeValue() {
  // With nothing open, a value is allowed only as the very first thing written, so one writer
  // holds exactly one document.
  if (stack_.empty()) {
    if (!text_.empty()) throw std::logic_error("JsonWriter: document already complete");
    return;
  }
  if (stack_.back() == Frame::Object) {
    if (!keyPending_) throw std::logic_error("JsonWriter: value without a key");
    keyPending_ = false;
    return;
  }
  // In an array a comma goes before every value but the first.
  if (!first_.back()) text_ += ", ";
  first_.back() = false;
}

void JsonWriter::open(Frame frame, char bracket) {
  beforeValue();
  text_ += bracket;
  stack_.push_back(frame);
  first_.push_back(true);
}

void JsonWriter::close(Frame frame, char bracket) {
  // Closing an object while a key still awaits its value is refused, so no object ends with a
  // dangling key.
  if (stack_.empty() || stack_.back() != frame || keyPending_) {
    throw std::logic_error("JsonWriter: nothing of that kind to close");
  }
  text_ += bracket;
  stack_.pop_back();
  first_.pop_back();
}

JsonWriter& JsonWriter::beginObject() {
  open(Frame::Object, '{');
  return *this;
}
JsonWriter& JsonWriter::endObject() {
  close(Frame::Object, '}');
  return *this;
}
JsonWriter& JsonWriter::beginArray() {
  open(Frame::Array, '[');
  return *this;
}
JsonWriter& JsonWriter::endArray() {
  close(Frame::Array, ']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (stack_.empty() || stack_.back() != Frame::Object || keyPending_) {
    throw std::logic_error("JsonWriter: key outside an object");
  }
  if (!first_.back()) text_ += ", ";
  first_.back() = false;
  text_ += jsonString(name);
  text_ += ": ";
  keyPending_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  text_ += "null";
  return *this;
}
JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  text_ += value ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::integer(std::int64_t value) {
  beforeValue();
  text_ += std::to_string(value);
  return *this;
}
JsonWriter& JsonWriter::unsignedInteger(std::uint64_t value) {
  beforeValue();
  text_ += std::to_string(value);
  return *this;
}
JsonWriter& JsonWriter::number(double value) {
  beforeValue();
  if (std::isnan(value)) {
    text_ += "NaN";
  } else if (std::isinf(value)) {
    text_ += value < 0 ? "-Infinity" : "Infinity";
  } else {
    text_ += base::shortestDouble(value);
  }
  return *this;
}
JsonWriter& JsonWriter::string(std::string_view utf8) {
  beforeValue();
  text_ += jsonString(utf8);
  return *this;
}

}  // namespace trov
