/*
 * Holds a device component's identity and its field and file tables. The tables are filled either
 * by querying the device one index at a time or by loading a JSON description in the form
 * makeComponentDescription writes. readInfo sets the identity from an info reply and then
 * subscribes to telemetry. Each COMPONENT_MESSAGE payload then updates field values in place and
 * notifies onFieldsChanged. The mutex guards fields, files and flagField, while subscriberMutex_
 * guards the subscriber and the weak link the destructor uses to unregister it.
 */
#include "proto/device/component.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "proto/wire/diagnostics.h"
#include "proto/wire/json_writer.h"
#include "proto/wire/message.h"
#include "proto/wire/protocol.h"
#include "base/strings.h"
#include "base/digest.h"

namespace trov {

namespace {

// Bit 26 of the flags word; parseFlags takes the mode from bits 27–29 and the health from bits
// 30–31 beside it.
constexpr std::uint32_t FLAG_RESTART = 0x04000000u;

std::uint8_t u8(std::int64_t v) { return static_cast<std::uint8_t>(v); }

// --- description document: writing -------------------------------------

void writeElement(JsonWriter& w, int type, const Element& element) {
  // The JSON form follows the stored alternative, except that an integer element of a
  // floating-point field type is written as a number.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, bool>) {
          w.boolean(e);
        } else if constexpr (std::is_same_v<T, char32_t>) {
          std::string text;
          base::appendUtf8Char(text, e);
          w.string(text);
        } else if constexpr (std::is_same_v<T, double>) {
          w.number(e);
        } else if (Protocol::isFloatType(type)) {
          w.number(static_cast<double>(e));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.integer(e);
        } else {
          w.unsignedInteger(e);
        }
      },
      element);
}

// An absent bound becomes JSON null, which readBound reads back as nullopt.
void writeValue(JsonWriter& w, int type, const std::optional<Value>& value) {
  if (!value) {
    w.null();
    return;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Element>) {
          writeElement(w, type, v);
        } else if constexpr (std::is_same_v<T, Sequence>) {
          w.beginArray();
          for (const auto& e : v) writeElement(w, type, e);
          w.endArray();
        } else {
          w.string(v);
        }
      },
      *value);
}

// --- description document: reading -------------------------------------

[[noreturn]] void badDocument(const std::string& what) {
  throw std::runtime_error("component description: " + what);
}

// Returns the member or throws, so callers never see a missing key or a non-object entry.
const rapidjson::Value& member(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) badDocument("an entry is not an object");
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) badDocument(std::string("missing \"") + key + "\"");
  return it->value;
}

// Both bounds are inclusive: a scale of 128 against -128..127 is rejected, as is any value
// RapidJSON cannot hold as int64, such as 1.5.
std::int64_t integerMember(const rapidjson::Value& object, const char* key, std::int64_t lo,
                           std::int64_t hi) {
  const auto& v = member(object, key);
  if (!v.IsInt64()) badDocument(std::string("\"") + key + "\" is not an integer");
  const auto n = v.GetInt64();
  if (n < lo || n > hi) badDocument(std::string("\"") + key + "\" out of range");
  return n;
}

std::string textMember(const rapidjson::Value& object, const char* key) {
  const auto& v = member(object, key);
  if (!v.IsString()) badDocument(std::string("\"") + key + "\" is not a string");
  return std::string(v.GetString(), v.GetStringLength());
}

Element readElement(int type, const rapidjson::Value& v) {
  if (type == Protocol::BOOL) {
    if (!v.IsBool()) badDocument("a bool bound is not true or false");
    return Element(v.GetBool());
  }
  if (type == Protocol::CHAR) {
    if (!v.IsString()) badDocument("a char bound is not a string");
    const std::string_view text(v.GetString(), v.GetStringLength());
    // Exactly one UTF-8 character.
    const auto lead = text.empty() ? 0u : static_cast<unsigned char>(text[0]);
    // The lead byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, anything
    // else four. An empty string has lead 0 and length 1, so its size 0 fails the check below.
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                                                 : 4;
    if (text.size() != length) badDocument("a char bound is not one character");
    // The mask keeps the lead's payload bits. For "é" (C3 A9) the length is 2 and mask 0x1F gives
    // 0x03, then (0x03 << 6) | (0xA9 & 0x3F) gives 0xE9.
    char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
      code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    return Element(code);
  }
  // Float types are tested before signed ones; anything neither bool, char, float nor signed must
  // be a non-negative integer.
  if (Protocol::isFloatType(type)) {
    if (!v.IsNumber()) badDocument("a floating-point bound is not a number");
    return Element(v.GetDouble());
  }
  if (Protocol::isSignedType(type)) {
    if (!v.IsInt64()) badDocument("an integer bound is not a signed integer");
    return Element(v.GetInt64());
  }
  if (!v.IsUint64()) badDocument("an integer bound is not an unsigned integer");
  return Element(v.GetUint64());
}

// The document with the exponent of every number that has no non-zero digit
// blanked out ("0e91" reads "0.0 ", "0.0e-30" reads "0.0    ",
// "Infinitye9" reads "Infinity  ", "Infe9" reads "Inf  "): RapidJSON 1.1
// reads before its digit buffer when it converts such a number at full
// precision. The value (a double, with its sign) and every offset stay the
// same.
std::string withoutZeroExponents(std::string_view text) {
  std::string out(text);
  auto digit = [&](std::size_t k) { return k < out.size() && out[k] >= '0' && out[k] <= '9'; };
  bool inString = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    // Inside a string a backslash skips the next character, so an escaped quote does not end it
    // and no digit within a string is touched.
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    // Only '-', 'I', 'N' or a digit can start a number or a NaN/Infinity literal.
    if (c != '-' && c != 'I' && c != 'N' && !digit(i)) continue;
    std::size_t end = i + (c == '-' ? 1 : 0);
    bool zero = true, literal = false;
    // "Infinity" is tried before "Inf", so the longer word is consumed whole.
    for (const std::string_view word : {"Infinity", "Inf", "NaN"}) {
      if (out.compare(end, word.size(), word) == 0) {
        end += word.size();
        literal = true;
        break;
      }
    }
    // The mantissa runs over digits and dots and stays zero only while every character is '0' or
    // '.'. A literal keeps zero set, so its exponent is blanked too.
    while (!literal && (digit(end) || (end < out.size() && out[end] == '.'))) {
      zero = zero && (out[end] == '0' || out[end] == '.');
      ++end;
    }
    std::size_t next = end;
    if (end > i && end < out.size() && (out[end] == 'e' || out[end] == 'E')) {
      next = end + 1;
      while (digit(next) || (next < out.size() && (out[next] == '+' || out[next] == '-'))) ++next;
      if (zero) {
        // A number with an exponent is a double: a whole zero keeps that
        // as ".0" (and so "-0e5" stays -0.0).
        const bool whole = !literal && out.find('.', i) >= end;
        out.replace(end, next - end, next - end, ' ');
        if (whole) out.replace(end, 2, ".0");
      }
    }
    // Resumes just past the number. The max guarantees progress when nothing was consumed, and the
    // minus one offsets the loop's own increment.
    i = std::max(next, i + 1) - 1;
  }
  return out;
}

std::optional<Value> readBound(int type, const rapidjson::Value& v) {
  // A null means no bound. An array becomes a Sequence whose elements are each checked against the
  // field type.
  if (v.IsNull()) return std::nullopt;
  if (v.IsArray()) {
    Sequence sequence;
    for (const auto& e : v.GetArray()) sequence.push_back(readElement(type, e));
    return Value(std::move(sequence));
  }
  return Value(readElement(type, v));
}

}  // namespace

// Accepts an optional sign followed only by decimal digits. "+12" gives 12, while "", "-", " 1",
// "1e3" and any value that overflows long long give nullopt.
std::optional<long long> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long value = 0;
  // from_chars takes a leading minus but not a plus, so the plus is skipped here.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// ===========================================================================
// Component

Component::Component(Messenger& owner, std::uint8_t componentAddress)
    : messenger(owner), address(componentAddress) {}

Component::~Component() {
  Subscriber telemetry;
  std::weak_ptr<StreamHandler> link;
  {
    // The subscriber is moved out and the link copied under the lock, so forget runs without
    // subscriberMutex_ held.
    base::Lock lock(subscriberMutex_);
    telemetry = std::move(telemetry_);
    link = link_;
  }
  // The Messenger may be gone already; its stream handler then is too, or
  // is kept alive here for the moment the subscriber is forgotten.
  if (telemetry) {
    if (auto handler = link.lock()) handler->forget(telemetry);
  }
}

// Null when the component is not owned by a shared_ptr. readInfo captures the result so the
// component stays alive while its request is pending.
std::shared_ptr<const void> Component::keepAlive() const { return weak_from_this().lock(); }

std::shared_ptr<Field> Component::findField(std::uint8_t fieldIndex) const {
  std::lock_guard lock(mutex);
  const auto* field = fields.find(fieldIndex);
  return field ? *field : nullptr;
}

std::shared_ptr<Field> Component::operator[](long long fieldIndex) const {
  // Indices outside 0..255 miss instead of wrapping; the cast would otherwise send 256 to field 0.
  if (fieldIndex < 0 || fieldIndex > 255) return nullptr;
  return findField(static_cast<std::uint8_t>(fieldIndex));
}

std::shared_ptr<Field> Component::operator[](std::string_view item) const {
  // Text that parses as a decimal is always taken as an index, never as a name, so "300" returns
  // null without any name search.
  if (auto number = parseDecimal(item)) return (*this)[*number];
  std::lock_guard lock(mutex);
  for (const auto& [fieldIndex, field] : fields) {
    if (field->name == item) return field;
  }
  return nullptr;
}

std::shared_ptr<File> Component::file(std::uint8_t fileIndex) const {
  std::lock_guard lock(mutex);
  const auto* found = files.find(fileIndex);
  return found ? *found : nullptr;
}

std::string Component::uid() const {
  const std::string key = name + std::to_string(count) + std::to_string(hash) +
                          std::to_string(swVersion[0]) + std::to_string(swVersion[1]) +
                          std::to_string(swVersion[2]) + std::to_string(hwVersion[0]) +
                          std::to_string(hwVersion[1]);
  return base::md5Hex(key);
}

std::optional<Component::Flags> Component::parseFlags(std::optional<std::uint32_t> word) {
  if (!word) return std::nullopt;
  // For 0x4C000000: mode (word >> 27) & 7 = 1, health (word >> 30) & 3 = 1, and bit 26 sets
  // restart.
  return Flags{static_cast<int>((*word >> 27) & 0x7), static_cast<int>((*word >> 30) & 0x3),
               (*word & FLAG_RESTART) != 0};
}

std::optional<Component::Status> Component::getStatus() const {
  std::lock_guard lock(mutex);
  // No status exists until a field named flags is attached and has received a value.
  if (!flagField || !flagField->value) return std::nullopt;
  // The flags word: one unsigned element (or the first of a sequence).
  const Value& v = *flagField->value;
  const Element* element = std::get_if<Element>(&v);
  if (const auto* sequence = std::get_if<Sequence>(&v); sequence && !sequence->empty()) {
    element = &sequence->front();
  }
  if (element == nullptr) return std::nullopt;
  std::optional<std::uint32_t> word;
  // A signed element is reinterpreted by the cast. A double, bool or char element leaves word
  // empty, so there is no status.
  if (const auto* u = std::get_if<std::uint64_t>(element)) word = static_cast<std::uint32_t>(*u);
  if (const auto* i = std::get_if<std::int64_t>(element)) word = static_cast<std::uint32_t>(*i);
  const auto flags = parseFlags(word);
  if (!flags) return std::nullopt;
  return Status{flags->mode, flags->health};
}

void Component::onFieldAttached(const std::shared_ptr<Field>& field) {
  std::lock_guard lock(mutex);
  if (!flagField && field->name == "flags") flagField = field;
}

void Component::subscribeTelemetry() {
  base::Lock lock(subscriberMutex_);
  if (telemetry_) return;
  std::weak_ptr<Component> weak = weak_from_this();
  if (weak.expired()) return;  // not shared: no telemetry
  // The callback holds only a weak pointer, so the subscription does not keep the component alive
  // and does nothing once the component is gone.
  telemetry_ = makeSubscriber([weak](const Record& record) {
    if (auto self = weak.lock()) self->componentMessageCallback(record);
    return false;
  });
  // Kept weak so the destructor unregisters the subscriber only while the handler still exists.
  link_ = messenger.handler;
  messenger.subscribe(telemetry_);
}

void Component::readInfo(InfoCallback callback, bool blocking) {
  Record packet(Message::COMPONENT_INFO_REQUEST);
  packet.set("component", std::int64_t{address});
  auto owner = keepAlive();
  Predicate predicate = [this, owner, callback](const Record& record) {
    return listen(
        {Message::COMPONENT_INFO, Message::COMPONENT_INFO_EXT, Message::COMPONENT_INFO_ERROR},
        record, [&](const Record& r) {
          if (r.integer("component") != address) return false;
          if (r.id == Message::COMPONENT_INFO_ERROR) {
            // An error reply only passes its result code to the callback; the identity fields keep
            // their earlier values.
            if (callback) callback(*this, Result(static_cast<int>(r.integer("result"))));
            return true;
          }
          type = u8(r.integer("type"));
          hash = static_cast<std::uint32_t>(r.integer("hash"));
          name = r.text("name");
          if (r.id == Message::COMPONENT_INFO_EXT) {
            count = static_cast<std::uint32_t>(r.integer("count"));
            swVersion = {static_cast<std::uint32_t>(r.integer("swMajor")),
                         static_cast<std::uint32_t>(r.integer("swMinor")),
                         static_cast<std::uint32_t>(r.integer("swRevision"))};
            hwVersion = {static_cast<std::uint32_t>(r.integer("hwMajor")),
                         static_cast<std::uint32_t>(r.integer("hwMinor"))};
          } else {
            // The basic reply has no version fields of its own: count comes from size, the
            // software version from type, minor and revision, and the hardware version is fixed at
            // 1.0.
            count = static_cast<std::uint32_t>(r.integer("size"));
            swVersion = {static_cast<std::uint32_t>(r.integer("type")),
                         static_cast<std::uint32_t>(r.integer("minor")),
                         static_cast<std::uint32_t>(r.integer("revision"))};
            hwVersion = {1, 0};
          }
          subscribeTelemetry();
          if (callback) callback(*this, Result(Result::SUCCESS));
          return true;
        });
  };
  deviceRequest(messenger, packet, predicate, !blocking || callback, Message::COMPONENT_INFO_ERROR);
}

bool Component::readFieldInfo() {
  // At most 256 fields are read, whatever count says. The first timeout or error stops the scan
  // with false, and the fields read before it stay attached.
  for (std::uint32_t i = 0; i < count && i < 256; ++i) {
    auto field = std::make_shared<Field>(*this, static_cast<std::uint8_t>(i));
    try {
      // The device query runs before the lock is taken, so mutex is not held across I/O.
      field->readInfo();
    } catch (const CommandTimeout&) {
      verbose(base::format("\tField %3u read info timeout", i));
      return false;
    } catch (const CommandError& e) {
      verbose(base::format("\tField %3u read info failed: %s", i, e.what()));
      return false;
    }
    if (verboseEnabled) verbose(field->describeLine());
    {
      std::lock_guard lock(mutex);
      fields.put(field->index, field);
    }
    onFieldAttached(field);
  }
  return true;
}

void Component::readFileInfo(int first, int last) {
  // Indices are clamped to 0..255. A timeout ends the scan, while a command error only skips that
  // index, so files holds just the indices that answered.
  for (int i = std::max(first, 0); i <= last && i <= 255; ++i) {
    auto f = std::make_shared<File>(*this, static_cast<std::uint8_t>(i));
    try {
      f->readFileInfo(false);
    } catch (const CommandTimeout&) {
      return;
    } catch (const CommandError&) {
      continue;
    }
    verbose(base::format("\tFile %d: flags %s", i, File::flagsToString(f->status).c_str()));
    std::lock_guard lock(mutex);
    files.put(f->index, f);
  }
}

std::string Component::makeComponentDescription() const {
  std::lock_guard lock(mutex);
  JsonWriter w;
  w.beginObject().key("fields").beginArray();
  for (const auto& [fieldIndex, field] : fields) {
    // A field with no type writes null for its type, and its bounds are written as type 0 would
    // write them.
    const int fieldType = field->type.value_or(0);
    w.beginObject().key("field").integer(field->index).key("type");
    if (field->type) {
      w.integer(*field->type);
    } else {
      w.null();
    }
    w.key("size")
        .unsignedInteger(field->size)
        .key("flags")
        .integer(field->flags)
        .key("name")
        .string(field->name)
        .key("scale")
        .integer(field->scale)
        .key("unit")
        .string(field->unit)
        .key("min");
    writeValue(w, fieldType, field->min);
    w.key("max");
    writeValue(w, fieldType, field->max);
    w.endObject();
  }
  w.endArray().key("files").beginArray();
  for (const auto& [fileIndex, f] : files) {
    w.beginObject().key("file").integer(f->index).key("status").integer(f->status).endObject();
  }
  w.endArray().endObject();
  return w.text();
}

void Component::loadComponentDescription(std::string_view document) {
  const std::string text = withoutZeroExponents(document);
  // The parse accepts NaN and Infinity literals and converts numbers at full precision.
  rapidjson::Document doc;
  // Iterative: a deeply nested document cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
            rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  // These top-level checks run before the lock is taken, so a malformed document changes no table.
  if (doc.HasParseError()) badDocument("not valid JSON");
  if (!doc.IsObject()) badDocument("not an object");
  const auto& fieldArray = member(doc, "fields");
  const auto& fileArray = member(doc, "files");
  if (!fieldArray.IsArray() || !fileArray.IsArray())
    badDocument("\"fields\" or \"files\" is not an array");

  std::lock_guard lock(mutex);
  // The tables and flagField are copied first. Any exception from a bad entry restores all three
  // and rethrows, so a document is applied whole or not at all. Entries are added to the current
  // tables, which are not cleared first.
  auto savedFields = fields;
  auto savedFiles = files;
  auto savedFlagField = flagField;
  try {
    for (const auto& object : fieldArray.GetArray()) {
      // Each range check throws on a bad entry: index, size and flags must lie in 0..255, type
      // below TYPE_COUNT so the Protocol type tests see a known type, and scale in -128..127.
      auto field = std::make_shared<Field>(
          *this, static_cast<std::uint8_t>(integerMember(object, "field", 0, 255)));
      const int fieldType =
          static_cast<int>(integerMember(object, "type", 0, Protocol::TYPE_COUNT - 1));
      field->type = fieldType;
      field->size = static_cast<std::size_t>(integerMember(object, "size", 0, 255));
      field->flags = static_cast<int>(integerMember(object, "flags", 0, 255));
      field->name = textMember(object, "name");
      field->scale = static_cast<int>(integerMember(object, "scale", -128, 127));
      field->unit = textMember(object, "unit");
      // Bounds are read against the field's own type, so a bound of the wrong JSON kind rejects
      // the whole document.
      field->min = readBound(fieldType, member(object, "min"));
      field->max = readBound(fieldType, member(object, "max"));
      if (verboseEnabled) verbose(field->describeLine());
      fields.put(field->index, field);
      onFieldAttached(field);
    }
    for (const auto& object : fileArray.GetArray()) {
      auto f = std::make_shared<File>(
          *this, static_cast<std::uint8_t>(integerMember(object, "file", 0, 255)),
          static_cast<int>(integerMember(object, "status", 0, 255)));
      verbose(
          base::format("\tFile %d: flags %s", f->index, File::flagsToString(f->status).c_str()));
      files.put(f->index, f);
    }
  } catch (...) {
    fields = std::move(savedFields);
    files = std::move(savedFiles);
    flagField = std::move(savedFlagField);
    throw;
  }
}

// The payload is a run of entries, each a field index byte followed by one element of that field's
// type. For a 4-byte field 5, the bytes 05 a b c d update field 5 and yield {5}.
std::vector<std::uint8_t> Component::parseComponentMessagePayload(const Bytes& payload) {
  // Telemetry runs for every message: its text is built only for an open
  // channel.
  const bool chatty = verboseEnabled;
  if (chatty) verbose(base::format("Message from component %d \"%s\"", address, name.c_str()));
  std::vector<std::uint8_t> updated;
  {
    std::lock_guard lock(mutex);
    std::size_t offset = 0;
    while (offset < payload.size()) {
      const std::uint8_t fieldIndex = payload[offset];
      auto* found = fields.find(fieldIndex);
      // Entries carry no length, so an unknown or untyped field makes the rest unreadable. Parsing
      // stops there and keeps the fields already updated.
      if (found == nullptr || !(*found)->type || !Protocol::isValidType(*(*found)->type)) {
        if (chatty) verbose(base::format("\tField %3d not found", fieldIndex));
        break;
      }
      Field& field = **found;
      const std::size_t elementSize = Protocol::typeToSize(*field.type);
      const auto rest = std::span<const std::uint8_t>(payload).subspan(offset + 1);
      if (rest.size() < elementSize) break;
      auto element = Protocol::unpack(*field.type, rest, 1);
      if (!element || element->empty()) break;
      // Telemetry carries one element; a field whose size is above one holds it as a one-element
      // sequence.
      field.value = field.size <= 1 ? Value(element->front()) : Value(Sequence{element->front()});
      if (chatty) {
        verbose(base::format("\tField %3d \"%s\": %s", fieldIndex, field.name.c_str(),
                             toString(*field.value).c_str()));
      }
      offset += 1 + elementSize;
      updated.push_back(fieldIndex);
    }
  }
  // The observer is copied under the lock and called outside it, even when nothing was updated.
  FieldsChanged observer;
  {
    std::lock_guard lock(mutex);
    observer = onFieldsChanged;
  }
  if (observer) observer(address, updated);
  return updated;
}

bool Component::componentMessageCallback(const Record& record) {
  // Always returns false, whether or not the record belonged to this component.
  if (record.id != Message::COMPONENT_MESSAGE) return false;
  if (record.integer("component") != address) return false;
  parseComponentMessagePayload(record.bytes("payload"));
  return false;
}

void Component::readFields(std::function<void()> callback, bool blocking) {
  std::vector<std::shared_ptr<Field>> all;
  {
    std::lock_guard lock(mutex);
    for (const auto& [fieldIndex, field] : fields) all.push_back(field);
  }
  if (all.empty()) {
    if (callback) callback();
    return;
  }
  // All but the last field are read without callbacks. Only the last read carries the completion,
  // so the callback or the blocking wait follows that read alone. An empty table calls the
  // callback at once.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) all[i]->read({}, false);
  auto& last = *all.back();
  if (callback) {
    last.read([callback](Field&, Result, std::optional<Value>) { callback(); }, false);
  } else if (!blocking) {
    last.read([](Field&, Result, std::optional<Value>) {}, false);
  } else {
    last.read();
  }
}

}  // namespace trov
