/*
 * Stores a Record's fields and turns records and typed values into the text that debug lines
 * print. A Record keeps its fields in a vector of name and value pairs that is searched linearly,
 * so fields stay in the order they were first set. The typed getters all use find and report a
 * missing or wrongly typed field through one throwing helper. Record::toString names the message
 * through Message::nameOf and prints each field with fieldText, which passes typed values on to
 * the free toString overloads.
 */
#include "proto/wire/value.h"

#include <stdexcept>

#include "proto/wire/message.h"
#include "base/strings.h"

namespace trov {

namespace {

// A text in double quotes with quotes, backslashes and control characters
// escaped, as the debug lines show it.
std::string quoted(std::string_view text) {
  // Control bytes 0x00-0x1F and DEL become lowercase \xNN escapes, so a newline prints as \x0a;
  // bytes from 0x80 up pass through unchanged, which leaves UTF-8 text readable.
  std::string out = "\"";
  for (char ch : text) {
    // The cast makes bytes 0x80 and above compare as large values; a plain char may be signed, and
    // those bytes would then be negative.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      out += base::format("\\x%02x", c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string bytesText(const Bytes& bytes) {
  // Only the first 32 bytes are printed, as uppercase hex pairs; a longer string also gets its
  // total length, so 100 bytes give 32 pairs followed by " ... (100 bytes)".
  constexpr std::size_t SHOWN = 32;
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size() && i < SHOWN; ++i) {
    if (i) out.push_back(' ');
    out += base::format("%02X", bytes[i]);
  }
  if (bytes.size() > SHOWN) out += base::format(" ... (%zu bytes)", bytes.size());
  out.push_back(']');
  return out;
}

std::string fieldText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return base::shortestDouble(v); }
    std::string operator()(const std::string& v) const { return quoted(v); }
    std::string operator()(const Bytes& v) const { return bytesText(v); }
    // An absent value prints as none. A text value is quoted here, whereas toString(Value) returns
    // text bare, so a field's text stays distinct from a number.
    std::string operator()(const std::optional<Value>& v) const {
      if (!v) return "none";
      if (const auto* text = std::get_if<std::string>(&*v)) return quoted(*text);
      return toString(*v);
    }
  };
  return std::visit(Visitor{}, value);
}

// Marked [[noreturn]] so that each typed getter can end with this call and needs no return
// statement after it.
[[noreturn]] void wrongField(std::string_view name, const char* what) {
  throw std::invalid_argument("message field '" + std::string(name) + "' " + what);
}

}  // namespace

// A linear search by name: an existing field is overwritten in its old position, and a new field
// is appended, so setting a field twice never creates a duplicate.
Record& Record::set(std::string_view name, FieldValue value) {
  for (auto& field : fields_) {
    if (field.first == name) {
      field.second = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
  return *this;
}

// The pointer refers into fields_, so a later set that appends a field may move the vector's
// storage and leave the pointer dangling.
const FieldValue* Record::find(std::string_view name) const {
  for (const auto& field : fields_) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}

std::int64_t Record::integer(std::string_view name) const {
  const FieldValue* v = find(name);
  if (!v) wrongField(name, "is missing");
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  wrongField(name, "is not a whole number");
}

double Record::number(std::string_view name) const {
  const FieldValue* v = find(name);
  if (!v) wrongField(name, "is missing");
  if (const auto* d = std::get_if<double>(v)) return *d;
  // A whole number is widened to double here; magnitudes above 2^53 may not convert exactly.
  if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
  wrongField(name, "is not a number");
}

// Returns a reference into the record; it stays valid only while the record lives and the field is
// neither replaced nor moved by a later append.
const std::string& Record::text(std::string_view name) const {
  const FieldValue* v = find(name);
  if (!v) wrongField(name, "is missing");
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  wrongField(name, "is not a text");
}

const Bytes& Record::bytes(std::string_view name) const {
  const FieldValue* v = find(name);
  if (!v) wrongField(name, "is missing");
  if (const auto* b = std::get_if<Bytes>(v)) return *b;
  wrongField(name, "is not a byte string");
}

const std::optional<Value>& Record::value(std::string_view name) const {
  const FieldValue* v = find(name);
  if (!v) wrongField(name, "is missing");
  if (const auto* o = std::get_if<std::optional<Value>>(v)) return *o;
  wrongField(name, "is not a typed value");
}

std::string Record::toString() const {
  const auto name = Message::nameOf(id);
  // unsigned{id} widens the uint8_t to match %u; an id without a name, such as 200, prints as
  // MESSAGE_200.
  std::string out = name ? std::string(*name) : base::format("MESSAGE_%u", unsigned{id});
  out.push_back('{');
  bool first = true;
  for (const auto& [fieldName, value] : fields_) {
    if (!first) out += ", ";
    first = false;
    out += fieldName;
    out += ": ";
    out += fieldText(value);
  }
  out.push_back('}');
  return out;
}

std::string toString(const Element& element) {
  struct Visitor {
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(char32_t v) const {
      std::string out;
      // A character code is written as UTF-8, so 0xE9 becomes the two bytes C3 A9.
      base::appendUtf8Char(out, v);
      return out;
    }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return base::shortestDouble(v); }
  };
  return std::visit(Visitor{}, element);
}

std::string toString(const Value& value) {
  if (const auto* e = std::get_if<Element>(&value)) return toString(*e);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  // The first two alternatives have returned already, so std::get can only find a Sequence here.
  const auto& seq = std::get<Sequence>(value);
  std::string out = "[";
  for (std::size_t i = 0; i < seq.size(); ++i) {
    if (i) out += ", ";
    // A Sequence holds only Elements, so the elements print flat without nested brackets.
    out += toString(seq[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace trov
