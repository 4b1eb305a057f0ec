/*
 * Converts component field values between their Element, Sequence and text forms and the
 * little-endian wire bytes of the twelve type codes. Packing runs pack → packElement → wholeBits
 * or floating, which throw ProtocolError for an element that does not fit. Unpacking runs unpack →
 * unpackElement → getLE and never throws. Text runs stringToValue → parseWhole or parseFloating,
 * which do not check a number against the type's range, so an oversized number is refused only
 * when it is packed. The TYPES table, indexed by type code, gives all of them sizes and names.
 */
#include "proto/wire/protocol.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace trov {

// Codes 2, 16 and 17 have no entry, so at() throws for them; test with count or find first.
const std::map<int, std::string_view> Protocol::SYSTEM_COMMANDS = {
    {1, "Start baro calibration"}, {3, "Start gyro calibration"},  {4, "Start mag calibration"},
    {5, "Stop mag calibration"},   {6, "Start accel calibration"}, {7, "Stop accel calibration"},
    {8, "Make accel sample"},      {9, "Reset board alignment"},   {10, "Align board"},
    {11, "Start mag check"},       {12, "Stop mag check"},         {13, "Recalc mag declination"},
    {14, "Format memory"},         {15, "Start gyro check"},       {18, "Restart"},
    {19, "Restart to bootloader"}, {20, "Run IMU self-test"},
};

namespace {

struct TypeInfo {
  std::string_view name;
  std::size_t size;
};

// Indexed directly by type code, so the row order must stay BOOL=0 through DOUBLE=11 as declared
// in Protocol; typeToSize, typeToString and unpack use no other mapping.
constexpr std::array<TypeInfo, Protocol::TYPE_COUNT> TYPES{{
    {"bool", 1},
    {"char", 1},
    {"int8", 1},
    {"int16", 2},
    {"int32", 4},
    {"int64", 8},
    {"uint8", 1},
    {"uint16", 2},
    {"uint32", 4},
    {"uint64", 8},
    {"float", 4},
    {"double", 8},
}};

[[noreturn]] void unknownType(int type) {
  throw ProtocolError("unknown value type code " + std::to_string(type));
}

[[noreturn]] void misfit(int type, const Element& e) {
  throw ProtocolError("value " + toString(e) + " does not fit type " +
                      std::string(Protocol::typeToString(type)));
}

// Writes the low size bytes of bits, least significant first: int16 -2 has the pattern 0xFFFF…FFFE
// and becomes FE FF. Higher bytes are dropped, so the caller must have range-checked the value.
void putLE(Bytes& out, std::uint64_t bits, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

// Inverse of putLE: p must point at size readable bytes, and the upper bits of the result stay
// zero.
std::uint64_t getLE(const std::uint8_t* p, std::size_t size) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits |= std::uint64_t{p[i]} << (8 * i);
  return bits;
}

// The element as a whole number in [lo, hi] (hi as unsigned), or throws.
// Returns the two's-complement bit pattern.
std::uint64_t wholeBits(int type, const Element& e) {
  const bool isSigned = Protocol::isSignedType(type);
  const unsigned bits = static_cast<unsigned>(Protocol::typeToSize(type) * 8);
  // The 64-bit cases are spelled out because shifting a 64-bit one by 64 is undefined; int8 gets
  // lo -128 and hi 127, and uint16 gets lo 0 and hi 65535.
  const std::int64_t lo = isSigned ? (bits == 64 ? std::numeric_limits<std::int64_t>::min()
                                                 : -(std::int64_t{1} << (bits - 1)))
                                   : 0;
  const std::uint64_t hi =
      isSigned ? (bits == 64 ? std::uint64_t{INT64_MAX} : (std::uint64_t{1} << (bits - 1)) - 1)
               : (bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1);
  // A bool packs as 0 or 1, which fits every whole type, so it needs no range check.
  if (const auto* b = std::get_if<bool>(&e)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&e)) {
    // The >= 0 guard keeps a negative value from being compared with hi as a huge unsigned number;
    // the cast then yields its two's-complement pattern for putLE to truncate.
    if (*i < lo || (*i >= 0 && static_cast<std::uint64_t>(*i) > hi)) misfit(type, e);
    return static_cast<std::uint64_t>(*i);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&e)) {
    if (*u > hi) misfit(type, e);
    return *u;
  }
  if (const auto* d = std::get_if<double>(&e)) {
    const double v = *d;
    // NaN, the infinities and fractions such as 1.5 never fit a whole type.
    if (!std::isfinite(v) || std::trunc(v) != v) misfit(type, e);
    // 2^63 and 2^64 are exact doubles; compare in double before converting.
    if (v < 0) {
      // For an unsigned type lo is 0, so every negative double is refused; inside [lo, 0) the
      // conversion to int64 is defined.
      if (v < static_cast<double>(lo) || v < -9223372036854775808.0) misfit(type, e);
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
    // The 2^64 test must come first because converting a larger double to uint64 is undefined;
    // 2^63 for int64 passes it, converts to 0x8000000000000000 and is refused as above INT64_MAX.
    if (v >= 18446744073709551616.0 || static_cast<std::uint64_t>(v) > hi) misfit(type, e);
    return static_cast<std::uint64_t>(v);
  }
  misfit(type, e);  // a character is not a number
}

// Integers above 2^53 may round when widened; a character throws.
double floating(int type, const Element& e) {
  if (const auto* b = std::get_if<bool>(&e)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&e)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&e)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&e)) return *d;
  misfit(type, e);
}

// Any nonzero element is true, including a character and a NaN, which compares unequal to 0.0.
bool truthy(const Element& e) {
  if (const auto* b = std::get_if<bool>(&e)) return *b;
  if (const auto* c = std::get_if<char32_t>(&e)) return *c != 0;
  if (const auto* i = std::get_if<std::int64_t>(&e)) return *i != 0;
  if (const auto* u = std::get_if<std::uint64_t>(&e)) return *u != 0;
  return std::get<double>(e) != 0.0;
}

void packElement(Bytes& out, int type, const Element& e) {
  switch (type) {
    case Protocol::BOOL:
      // Bool never fails: any element, even a character, becomes byte 1 or 0.
      out.push_back(truthy(e) ? 1 : 0);
      return;
    case Protocol::FLOAT: {
      const double v = floating(type, e);
      const float f = static_cast<float>(v);
      // A finite double beyond float range, such as 3.5e38, converts to an infinity and is
      // refused; an infinite input packs as infinity.
      if (std::isinf(f) && !std::isinf(v)) misfit(type, e);
      putLE(out, std::bit_cast<std::uint32_t>(f), 4);
      return;
    }
    case Protocol::DOUBLE:
      putLE(out, std::bit_cast<std::uint64_t>(floating(type, e)), 8);
      return;
    default:  // whole numbers; "char" never comes here
      // pack handles CHAR before calling here, so only the eight integer types arrive.
      putLE(out, wholeBits(type, e), Protocol::typeToSize(type));
      return;
  }
}

Element unpackElement(int type, const std::uint8_t* p) {
  switch (type) {
    case Protocol::BOOL:
      return *p != 0;
    case Protocol::CHAR:
      return static_cast<char32_t>(*p);
    case Protocol::FLOAT:
      // Widening float to double is exact, so a FLOAT round trip keeps the float's value.
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(getLE(p, 4))));
    case Protocol::DOUBLE:
      return std::bit_cast<double>(getLE(p, 8));
    default: {
      const std::size_t size = Protocol::typeToSize(type);
      const std::uint64_t bits = getLE(p, size);
      // Unsigned types give uint64 and signed ones int64, which fixes the Element alternative that
      // callers compare against.
      if (Protocol::isUnsignedType(type)) return bits;
      // Moving the sign bit up to bit 63 and back with an arithmetic right shift sign-extends it:
      // int16 bytes 00 80 give 0x8000, shifted by 48 to 0x8000000000000000 and back to -32768.
      const unsigned shift = static_cast<unsigned>(64 - 8 * size);
      // Sign-extend from the type's width.
      return static_cast<std::int64_t>(bits << shift) >> shift;
    }
  }
}

// The alternative is int64 for negatives, and for signed types up to INT64_MAX; otherwise it is
// uint64, so "300" for uint8 reads as uint64 300.
std::optional<Element> parseWhole(int type, std::string_view piece) {
  // Hex needs a lowercase "0x" with at least one digit after it, and takes no sign; "-0x10" goes
  // the decimal way, stops at the x and is refused.
  const bool hex = piece.size() > 2 && piece[0] == '0' && piece[1] == 'x';
  bool negative = false;
  std::string_view digits = piece;
  int base = 10;
  if (hex) {
    digits = piece.substr(2);
    base = 16;
  } else if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // std::from_chars takes no sign for an unsigned target, so "--12" fails here, and
  // 18446744073709551616 reports out of range.
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    if (magnitude > std::uint64_t{INT64_MAX} + 1) return std::nullopt;
    // The magnitude may be 2^63, whose unsigned negation is exactly INT64_MIN's pattern.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (Protocol::isUnsignedType(type) || magnitude > std::uint64_t{INT64_MAX}) {
    return magnitude;
  }
  return static_cast<std::int64_t>(magnitude);
}

std::optional<Element> parseFloating(std::string_view piece) {
  std::string_view body = piece;
  // std::from_chars rejects a leading '+', so one is stripped; "+-1" must then be refused
  // explicitly because "-1" would read.
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body[0] == '-') return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double v = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), v);
  // Trailing text such as the x in "1.5x" leaves ptr short of the end, and "0x10" stops after the
  // 0.
  if (res.ptr != body.data() + body.size()) return std::nullopt;
  // On out of range std::from_chars leaves v unchanged, so strtod rereads the body to get the
  // overflow or underflow value; "1e400" gives infinity.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity, underflow as zero (or the nearest
    // subnormal), as a decimal reader does.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::size_t Protocol::typeToSize(int type) {
  if (!isValidType(type)) unknownType(type);
  return TYPES[static_cast<std::size_t>(type)].size;
}

std::string_view Protocol::typeToString(int type) {
  if (!isValidType(type)) unknownType(type);
  return TYPES[static_cast<std::size_t>(type)].name;
}

Protocol::Format Protocol::typeToFormat(int type) {
  switch (type) {
    case CHAR:
    case INT8:
      return Format::INT8;
    case INT16:
      return Format::INT16;
    case INT32:
      return Format::INT32;
    case INT64:
      return Format::INT64;
    case UINT8:
      return Format::UINT8;
    case UINT16:
      return Format::UINT16;
    case UINT32:
      return Format::UINT32;
    case UINT64:
      return Format::UINT64;
    case FLOAT:
      return Format::FLOAT;
    case DOUBLE:
      return Format::DOUBLE;
    case BOOL:
      throw ProtocolError("type bool has no element encoding");
    default:
      unknownType(type);
  }
}

// The third parameter is unnamed; the value alone decides how many elements are written.
Bytes Protocol::pack(int type, const Value& value, std::optional<std::size_t>) {
  if (!isValidType(type)) unknownType(type);
  Bytes out;
  // Char copies the text byte for byte, so UTF-8 stays encoded; a number Element or Sequence is
  // refused.
  if (type == CHAR) {
    const auto* text = std::get_if<std::string>(&value);
    if (!text) throw ProtocolError("a char value must be a text");
    out.assign(text->begin(), text->end());
    return out;
  }
  if (const auto* e = std::get_if<Element>(&value)) {
    packElement(out, type, *e);
  } else if (const auto* seq = std::get_if<Sequence>(&value)) {
    // An empty Sequence yields no bytes; the first misfitting element throws, and the partly
    // filled buffer is discarded.
    out.reserve(seq->size() * typeToSize(type));
    for (const Element& item : *seq) packElement(out, type, item);
  } else {
    throw ProtocolError("a text does not fit type " + std::string(typeToString(type)));
  }
  return out;
}

std::optional<Sequence> Protocol::unpack(int type, std::span<const std::uint8_t> bytes,
                                         std::size_t count) {
  if (!isValidType(type)) return std::nullopt;
  const std::size_t size = TYPES[static_cast<std::size_t>(type)].size;
  // Dividing instead of multiplying count by size keeps a huge count from overflowing; bytes past
  // count elements are ignored.
  if (count > bytes.size() / size) return std::nullopt;
  Sequence out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(unpackElement(type, bytes.data() + i * size));
  return out;
}

std::optional<Value> Protocol::stringToValue(int type, std::size_t count, std::string_view text) {
  // Char returns before the validity check and ignores count; the whole text, spaces included, is
  // the value.
  if (type == CHAR) return Value(std::string(text));
  if (!isValidType(type)) return std::nullopt;
  Sequence values;
  std::size_t start = 0;
  // Splits at single spaces only: runs of spaces and leading or trailing ones give empty pieces,
  // which are skipped, and a tab stays inside a piece. The <= lets the last piece, which ends at
  // text.size(), be read.
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Checked before parsing, so with count 2 a third piece is refused unread.
    if (values.size() == count) return std::nullopt;  // too many pieces
    std::optional<Element> element;
    if (type == BOOL) {
      // Only these four spellings are true; any other piece, such as "TRUE" or "yes", reads as
      // false instead of failing.
      element = piece == "True" || piece == "true" || piece == "1" || piece == "on";
    } else if (isFloatType(type)) {
      element = parseFloating(piece);
    } else {
      element = parseWhole(type, piece);
    }
    if (!element) return std::nullopt;
    values.push_back(*element);
  }
  if (values.size() != count) return std::nullopt;
  // Exactly one piece gives a plain Element; count 0 with blank text gives an empty Sequence.
  if (values.size() == 1) return Value(values.front());
  return Value(std::move(values));
}

}  // namespace trov
