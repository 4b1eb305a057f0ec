// The autopilot device answered through the client's own codec: requests are
// encoded with the catalogue's encoders and the answers decoded with its
// decoders, so every layout is checked against the other side.
#include "sim/autopilot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "proto/wire/message.h"
#include "proto/wire/parser.h"
#include "proto/wire/protocol.h"
#include "proto/wire/result.h"
#include "base/digest.h"

namespace sim {
namespace {

using trov::Bytes;
using trov::Message;
using trov::Protocol;
using trov::Record;
using trov::Result;
using namespace std::chrono_literals;

// Builds a request or expected record with the given message id, setting each listed field by name
// in list order; an empty list gives a record with only its id, as the count request uses.
Record rec(std::uint8_t id,
           std::initializer_list<std::pair<std::string, trov::FieldValue>> fields) {
  Record r(id);
  for (const auto& [name, value] : fields) r.set(name, value);
  return r;
}

// Converts any integer argument (size_t counts, uint8 indices, int results) to std::int64_t, so
// every integer field in these records is set with the same type.
std::int64_t I(std::int64_t v) { return v; }

// Each test starts from a fresh default model, a fixed boot time t0 and an autopilot with default
// options serving that model; the device keeps the model by reference, so what its handlers change
// shows directly in model.
class AutopilotTest : public ::testing::Test {
 protected:
  BoardModel model = defaultModel();
  Clock::time_point t0 = Clock::now();
  Autopilot::Options options;
  // Declared after model and t0 because members are built in declaration order and the device
  // needs both when it is constructed.
  std::unique_ptr<Autopilot> ap = std::make_unique<Autopilot>(model, options, t0);

  // Replaces the device with one built on new options but the same model and boot time, so values
  // already written to the model survive the swap.
  void restartWith(Autopilot::Options o) {
    options = o;
    ap = std::make_unique<Autopilot>(model, options, t0);
  }

  // Frames and encodes the request the same way a client would and feeds all its bytes in one
  // call; a default time means t0. Returns every frame sent in answer, which may be several (file
  // reads) or none (frame limit).
  std::vector<Record> ask(const Record& request, Clock::time_point at = {}) {
    Bytes frame = trov::Parser::create(request.id, Message::encode(request));
    ap->receive(frame.data(), frame.size(), at == Clock::time_point{} ? t0 : at);
    return answers();
  }

  // Decodes everything the device has sent; every frame must be good and
  // decodable.
  std::vector<Record> answers() {
    // Only frames written to the output buffer appear here; a frame sink set on the device would
    // take them instead.
    Bytes out = ap->takeOutput();
    trov::Parser parser;
    std::vector<Record> records;
    std::size_t at = 0;
    // Each pass feeds the rest of the buffer and advances by what process reports as consumed; the
    // state is checked after every call, so a frame is decoded as soon as it completes.
    while (at < out.size()) {
      at += parser.process(out.data() + at, out.size() - at);
      if (parser.state() == trov::Parser::State::DONE) {
        auto r = Message::decode(parser.packet().id, parser.packet().data);
        EXPECT_TRUE(r.has_value()) << "undecodable id " << int(parser.packet().id);
        if (r) records.push_back(*r);
      }
    }
    // Besides each frame decoding, no bytes from the device may fail the parser's checks.
    EXPECT_EQ(parser.counter().errors.load(), 0u);
    return records;
  }

  // Expects exactly one answer; with none it returns an empty Record so the caller's check on the
  // id fails instead of reading past the end.
  Record one(const Record& request) {
    auto r = ask(request);
    EXPECT_EQ(r.size(), 1u) << request.toString();
    return r.empty() ? Record() : r.front();
  }

  // Index of a named parameter in model; an unknown name records a failure and falls back to 0 so
  // the test can go on.
  std::size_t param(const std::string& name) {
    auto i = model.findParameter(name);
    EXPECT_TRUE(i.has_value()) << name;
    return i.value_or(0);
  }

  // Component and field indices as uint8, the width the requests carry; the first component with
  // that name is searched, and a miss records a failure and gives {0, 0}.
  std::pair<std::uint8_t, std::uint8_t> field(const std::string& comp, const std::string& name) {
    for (std::size_t c = 0; c < model.components.size(); ++c) {
      if (model.components[c].name != comp) continue;
      for (std::size_t f = 0; f < model.components[c].fields.size(); ++f) {
        if (model.components[c].fields[f].name == name) return {std::uint8_t(c), std::uint8_t(f)};
      }
    }
    ADD_FAILURE() << comp << "." << name;
    return {0, 0};
  }

  // Index of the first component with that name, or 0 after recording a failure.
  std::size_t component(const std::string& name) {
    for (std::size_t c = 0; c < model.components.size(); ++c) {
      if (model.components[c].name == name) return c;
    }
    ADD_FAILURE() << name;
    return 0;
  }
};

// The number defaults to 0 and is used only when the name is empty; a write by number passes an
// empty name.
Record paramWrite(const std::string& name, double value, std::int64_t number = 0) {
  return rec(Message::PARAM, {{"number", number}, {"value", value}, {"name", name}});
}

TEST_F(AutopilotTest, ParameterRequestsAnswerWithTheStoredOrClampedValue) {
  // The count must stay at or below 255, the number that asks for the count, so count itself is a
  // number past the end and answers PARAM_INFO.
  const std::size_t count = model.parameters.size();
  ASSERT_GE(count, 240u);
  ASSERT_LE(count, 255u);
  const std::size_t ax = param("Offsets_accel_xOffset");  // range -2..2
  const std::size_t cells = param("Batt_cells");          // whole numbers 1..14
  struct Case {
    const char* what;
    Record request;
    std::uint8_t answer;
    std::int64_t number;  // PARAM: number; PARAM_INFO: count
    double value;         // PARAM only
    const char* name;     // PARAM only
  };
  // A float NaN, since parameter values are stored as float.
  const float nan = std::nanf("");
  // The cases run in order against one model, so later ones see earlier writes: 7.5 clamps to 2.0
  // and -1e30 to -2.0, leaving ax at -2; Batt_cells rounds 5.6 to 6.0, ignores the NaN write and
  // keeps its 4.0, and ends at 3.0 after the write by number.
  std::vector<Case> cases = {
      {"count", rec(Message::REQ_PARAM, {{"number", I(255)}}), Message::PARAM_INFO, I(count), 0,
       ""},
      {"read", rec(Message::REQ_PARAM, {{"number", I(ax)}}), Message::PARAM, I(ax), 0.0125f,
       "Offsets_accel_xOffset"},
      {"read past the end", rec(Message::REQ_PARAM, {{"number", I(count)}}), Message::PARAM_INFO,
       I(count), 0, ""},
      {"set by name", paramWrite("Offsets_accel_xOffset", 0.5), Message::PARAM, I(ax), 0.5,
       "Offsets_accel_xOffset"},
      {"above the range", paramWrite("Offsets_accel_xOffset", 7.5), Message::PARAM, I(ax), 2.0,
       "Offsets_accel_xOffset"},
      {"below the range", paramWrite("Offsets_accel_xOffset", -1e30), Message::PARAM, I(ax), -2.0,
       "Offsets_accel_xOffset"},
      {"NaN keeps a whole number's value", paramWrite("Batt_cells", nan), Message::PARAM, I(cells),
       4.0, "Batt_cells"},
      {"whole-number parameter", paramWrite("Batt_cells", 5.6), Message::PARAM, I(cells), 6.0,
       "Batt_cells"},
      {"set by number", paramWrite("", 3.0, I(cells)), Message::PARAM, I(cells), 3.0, "Batt_cells"},
      {"unknown name", paramWrite("No_such_parameter", 1.0), Message::PARAM_INFO, I(count), 0, ""},
      {"unknown number", paramWrite("", 1.0, I(count + 1)), Message::PARAM_INFO, I(count), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case expects exactly one answer frame, either PARAM or PARAM_INFO.
    Record answer = one(c.request);
    ASSERT_EQ(answer.id, c.answer);
    // A PARAM_INFO answer carries only the count; number, value and name are checked only for
    // PARAM.
    if (c.answer == Message::PARAM_INFO) {
      EXPECT_EQ(answer.integer("count"), c.number);
    } else {
      EXPECT_EQ(answer.integer("number"), c.number);
      // Both sides go through float, so an expected value such as 0.0125f, which is not exact as a
      // double, compares equal to what the device stored and echoed.
      EXPECT_EQ(answer.number("value"), static_cast<double>(static_cast<float>(c.value)));
      EXPECT_EQ(answer.text("name"), c.name);
    }
  }
  // The model holds what was echoed.
  EXPECT_EQ(model.parameters[ax].value, -2.0f);
  // 3.0 from the write by number replaced the 6.0 left by the whole-number case.
  EXPECT_EQ(model.parameters[cells].value, 3.0f);
  // Any other parameter can hold NaN (a value not set), as a board file can
  // give it: a NaN written is stored and echoed.
  Record unset = one(paramWrite("Offsets_accel_xOffset", nan));
  // Unlike Batt_cells, this parameter takes the NaN as written: nothing clamps it, and ax goes
  // from -2 to NaN in the model.
  ASSERT_EQ(unset.id, Message::PARAM);
  EXPECT_TRUE(std::isnan(unset.number("value")));
  EXPECT_TRUE(std::isnan(model.parameters[ax].value));
}

TEST_F(AutopilotTest, EveryComponentAndFieldIsDescribedInItsForm) {
  // A count request with no fields; the answer's count must equal the number of components in the
  // model.
  Record count = one(rec(Message::COMPONENT_COUNT_REQUEST, {}));
  ASSERT_EQ(count.integer("count"), static_cast<std::int64_t>(model.components.size()));
  std::set<int> types;
  // Together with types, these prove the default model covers every case the loop checks: a field
  // named flags and components in both forms.
  bool flags = false, olderForm = false, extForm = false;
  for (std::size_t c = 0; c < model.components.size(); ++c) {
    const auto& expected = model.components[c];
    SCOPED_TRACE(expected.name);
    Record info = one(rec(Message::COMPONENT_INFO_REQUEST, {{"component", I(c)}}));
    // The component's ext flag alone picks the answer: COMPONENT_INFO_EXT for ext components,
    // COMPONENT_INFO otherwise.
    ASSERT_EQ(info.id, expected.ext ? Message::COMPONENT_INFO_EXT : Message::COMPONENT_INFO);
    EXPECT_EQ(info.text("name"), expected.name);
    // The field count travels as count in the ext form and as size in the older form.
    EXPECT_EQ(info.integer(expected.ext ? "count" : "size"),
              static_cast<std::int64_t>(expected.fields.size()));
    EXPECT_EQ(info.integer("hash"), static_cast<std::int64_t>(expected.hash()));
    (expected.ext ? extForm : olderForm) = true;
    for (std::size_t f = 0; f < expected.fields.size(); ++f) {
      const auto& fs = expected.fields[f];
      SCOPED_TRACE(fs.name);
      Record d =
          one(rec(Message::COMPONENT_FIELD_DESCRIBE, {{"component", I(c)}, {"field", I(f)}}));
      // Field descriptions follow the component's form as well, and only the ext form carries a
      // per-field size.
      ASSERT_EQ(d.id,
                expected.ext ? Message::COMPONENT_FIELD_INFO_EXT : Message::COMPONENT_FIELD_INFO);
      EXPECT_EQ(d.text("name"), fs.name);
      EXPECT_EQ(d.integer("type"), fs.type);
      EXPECT_EQ(d.text("unit"), fs.unit);
      if (expected.ext) {
        EXPECT_EQ(d.integer("size"), fs.size);
      }
      ASSERT_TRUE(d.value("min").has_value());
      ASSERT_TRUE(d.value("max").has_value());
      types.insert(fs.type);
      flags = flags || fs.name == "flags";
      // In the older form every field is read back; in the ext form only fields whose flags have
      // bit 0 set are.
      if (fs.flags & 1 || !expected.ext) {
        Record v =
            one(rec(Message::COMPONENT_FIELD_REQUEST, {{"component", I(c)}, {"field", I(f)}}));
        ASSERT_EQ(v.id, Message::COMPONENT_FIELD);
        ASSERT_TRUE(v.value("value").has_value());
        // Apart from CHAR fields, the read value is a sequence of exactly size elements.
        if (fs.type != Protocol::CHAR) {
          EXPECT_EQ(std::get<trov::Sequence>(*v.value("value")).size(),
                    static_cast<std::size_t>(fs.size));
        }
      }
    }
  }
  // Every value type must appear on at least one field of the default model.
  EXPECT_EQ(types.size(), 12u) << "fields of all twelve value types";
  EXPECT_TRUE(flags);
  EXPECT_TRUE(olderForm);
  EXPECT_TRUE(extForm);

  struct Miss {
    Record request;
    std::uint8_t answer;
    int result;
  };
  // The first component number past the last one.
  std::uint8_t n = static_cast<std::uint8_t>(model.components.size());
  // A missing component answers COMPONENT_NOT_FOUND and a missing field FIELD_NOT_FOUND; a failed
  // describe answers COMPONENT_FIELD_ERROR while a failed read answers COMPONENT_FIELD_RESPONSE.
  for (const auto& m : std::vector<Miss>{
           {rec(Message::COMPONENT_INFO_REQUEST, {{"component", I(n)}}),
            Message::COMPONENT_INFO_ERROR, Result::COMPONENT_NOT_FOUND},
           {rec(Message::COMPONENT_FIELD_DESCRIBE, {{"component", I(n)}, {"field", I(0)}}),
            Message::COMPONENT_FIELD_ERROR, Result::COMPONENT_NOT_FOUND},
           {rec(Message::COMPONENT_FIELD_DESCRIBE, {{"component", I(0)}, {"field", I(200)}}),
            Message::COMPONENT_FIELD_ERROR, Result::FIELD_NOT_FOUND},
           {rec(Message::COMPONENT_FIELD_REQUEST, {{"component", I(0)}, {"field", I(200)}}),
            Message::COMPONENT_FIELD_RESPONSE, Result::FIELD_NOT_FOUND},
       }) {
    Record a = one(m.request);
    EXPECT_EQ(a.id, m.answer);
    EXPECT_EQ(a.integer("result"), m.result);
  }
}

TEST_F(AutopilotTest, FieldWritesAreCheckedForTypeAccessSizeAndRange) {
  struct Case {
    const char* comp;
    const char* name;
    int type;  // the type the write claims
    trov::Value value;
    int result;
  };
  using trov::Element;
  using trov::Sequence;
  const double nan = std::nan("");
  // The cases run in order and successful writes stay in the model. gnss.rate takes 10 but refuses
  // 21, and a UINT8 claim for it is a type mismatch; antenna_offset takes -100 but not -101; the
  // 7-character label fits and the 17-character one does not; led_color takes three elements, and
  // two is a FIELD_ERROR; uptime is read-only; a NaN energy is out of range.
  std::vector<Case> cases = {
      {"gnss", "rate", Protocol::UINT16, Element(std::uint64_t(10)), Result::SUCCESS},
      {"gnss", "rate", Protocol::UINT16, Element(std::uint64_t(21)), Result::FIELD_RANGE_ERROR},
      {"gnss", "rate", Protocol::UINT8, Element(std::uint64_t(10)), Result::FIELD_TYPE_MISMATCH},
      {"gnss", "antenna_offset", Protocol::INT8, Element(std::int64_t(-100)), Result::SUCCESS},
      {"gnss", "antenna_offset", Protocol::INT8, Element(std::int64_t(-101)),
       Result::FIELD_RANGE_ERROR},
      {"system", "uptime", Protocol::UINT64, Element(std::uint64_t(5)), Result::FIELD_READ_ONLY},
      {"system", "label", Protocol::CHAR, std::string("bench-7"), Result::SUCCESS},
      {"system", "label", Protocol::CHAR, std::string("seventeen chars!!"),
       Result::FIELD_RANGE_ERROR},
      {"system", "led_color", Protocol::UINT8,
       Sequence{std::uint64_t(1), std::uint64_t(2), std::uint64_t(3)}, Result::SUCCESS},
      {"system", "led_color", Protocol::UINT8, Sequence{std::uint64_t(1), std::uint64_t(2)},
       Result::FIELD_ERROR},
      {"imu", "gyro_range", Protocol::INT16, Element(std::int64_t(-5)), Result::FIELD_RANGE_ERROR},
      {"imu", "gyro_range", Protocol::INT16, Element(std::int64_t(500)), Result::SUCCESS},
      {"power", "energy", Protocol::DOUBLE, Element(nan), Result::FIELD_RANGE_ERROR},
      {"power", "energy", Protocol::DOUBLE, Element(12.75), Result::SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.comp) + "." + c.name + " = " + trov::toString(c.value));
    auto [comp, index] = field(c.comp, c.name);
    // A snapshot of the raw bytes, so a refused write can be shown to leave the stored value
    // untouched.
    Bytes before = model.components[comp].fields[index].value;
    Record a = one(rec(
        Message::COMPONENT_FIELD,
        {{"component", I(comp)}, {"field", I(index)}, {"type", I(c.type)}, {"value", c.value}}));
    ASSERT_EQ(a.id, Message::COMPONENT_FIELD_RESPONSE);
    EXPECT_EQ(a.integer("result"), c.result);
    Bytes after = model.components[comp].fields[index].value;
    if (c.result == Result::SUCCESS) {
      // On success the stored bytes are exactly what pack gives for the claimed type and value.
      EXPECT_EQ(after, Protocol::pack(c.type, c.value));
      Record read =
          one(rec(Message::COMPONENT_FIELD_REQUEST, {{"component", I(comp)}, {"field", I(index)}}));
      ASSERT_EQ(read.id, Message::COMPONENT_FIELD);
      const auto& got = std::get<trov::Sequence>(*read.value("value"));
      Bytes readBack;
      // CHAR read-back elements come as char32_t and are narrowed back to bytes; other types are
      // repacked from the returned sequence.
      if (c.type == Protocol::CHAR) {
        for (const auto& e : got)
          readBack.push_back(static_cast<std::uint8_t>(std::get<char32_t>(e)));
      } else {
        readBack = Protocol::pack(c.type, trov::Value(got));
      }
      EXPECT_EQ(readBack, after);
    } else {
      EXPECT_EQ(after, before);
    }
  }
  // Component 99 does not exist in the default model, and a write to it is refused before the
  // field is looked at.
  Record missing =
      one(rec(Message::COMPONENT_FIELD, {{"component", I(99)},
                                         {"field", I(0)},
                                         {"type", I(Protocol::UINT8)},
                                         {"value", trov::Value(trov::Element(std::uint64_t(1)))}}));
  EXPECT_EQ(missing.integer("result"), Result::COMPONENT_NOT_FOUND);
}

TEST_F(AutopilotTest, FileReadsComeInFragmentsOfTheWindow) {
  const std::size_t storage = component("storage");
  const Bytes& log = model.components[storage].file(0)->content;
  ASSERT_GT(log.size(), 1000u);
  // Describing file 0 of the storage component: status 1, the content size, and a CRC-32 of the
  // whole content.
  Record info = one(rec(Message::COMPONENT_FILE_DESCRIBE,
                        {{"component", I(storage)}, {"file", I(0)}, {"flags", I(3)}}));
  ASSERT_EQ(info.id, Message::COMPONENT_FILE_INFO);
  EXPECT_EQ(info.integer("status"), 1);
  EXPECT_EQ(info.integer("size"), static_cast<std::int64_t>(log.size()));
  EXPECT_EQ(info.integer("checksum"), static_cast<std::int64_t>(base::crc32Of(log)));

  struct Case {
    std::size_t position, length, fragment;
    std::vector<std::size_t> sizes;  // data bytes per answer
  };
  const std::size_t end = log.size();
  // A read of length bytes at position comes back as frames of at most fragment data bytes. 100
  // bytes from 96 give 48, 48 and 4; 192 bytes from 40 before the end give only 40; a read at the
  // end gives one empty frame; a fragment of 255 carries at most 249 data bytes, so 600 bytes come
  // as 249, 249 and 102.
  for (const auto& c : std::vector<Case>{
           {0, 192, 48, {48, 48, 48, 48}},
           {96, 100, 48, {48, 48, 4}},
           {end - 40, 192, 48, {40}},
           {end, 48, 48, {0}},
           {0, 10, 255, {10}},
           {0, 600, 255, {249, 249, 102}},
       }) {
    SCOPED_TRACE(c.position);
    auto frames = ask(rec(Message::COMPONENT_FILE_READ, {{"component", I(storage)},
                                                         {"file", I(0)},
                                                         {"position", I(c.position)},
                                                         {"length", I(c.length)},
                                                         {"fragment", I(c.fragment)}}));
    ASSERT_EQ(frames.size(), c.sizes.size());
    // Each answer must start where the previous one's data ended and match the file content at
    // that position.
    std::size_t at = c.position;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].id, Message::COMPONENT_FILE_READ_RESPONSE);
      EXPECT_EQ(frames[i].integer("position"), static_cast<std::int64_t>(at));
      const Bytes& data = frames[i].bytes("data");
      ASSERT_EQ(data.size(), c.sizes[i]);
      EXPECT_TRUE(
          std::equal(data.begin(), data.end(), log.begin() + static_cast<std::ptrdiff_t>(at)));
      at += data.size();
    }
  }

  struct Refusal {
    std::size_t file, position, fragment;
    int result;
  };
  // A position one past the end is refused, though the end itself gave an empty answer; a fragment
  // of 0 is a FILE_ERROR; file 3 exists but cannot be read; file 5 does not exist.
  for (const auto& r : std::vector<Refusal>{
           {0, end + 1, 48, Result::FILE_POSITION_ERROR},
           {0, 0, 0, Result::FILE_ERROR},
           {3, 0, 48, Result::FILE_ACCESS_ERROR},
           {5, 0, 48, Result::FILE_NOT_FOUND},
       }) {
    Record a = one(rec(Message::COMPONENT_FILE_READ, {{"component", I(storage)},
                                                      {"file", I(r.file)},
                                                      {"position", I(r.position)},
                                                      {"length", I(48)},
                                                      {"fragment", I(r.fragment)}}));
    ASSERT_EQ(a.id, Message::COMPONENT_FILE_READ_ERROR);
    EXPECT_EQ(a.integer("result"), r.result) << r.file << " " << r.position;
  }
}

TEST_F(AutopilotTest, FileWritesRestartAppendAndFinalize) {
  const std::size_t storage = component("storage");
  // Every write answer echoes the position it was given, whether or not it succeeded.
  auto write = [&](std::size_t file, std::uint32_t position, const Bytes& data) {
    Record a = one(rec(
        Message::COMPONENT_FILE_WRITE,
        {{"component", I(storage)}, {"file", I(file)}, {"position", I(position)}, {"data", data}}));
    EXPECT_EQ(a.id, Message::COMPONENT_FILE_WRITE_RESPONSE);
    EXPECT_EQ(a.integer("position"), static_cast<std::int64_t>(position));
    return a.integer("result");
  };
  auto describe = [&](std::size_t file) {
    Record a = one(rec(Message::COMPONENT_FILE_DESCRIBE,
                       {{"component", I(storage)}, {"file", I(file)}, {"flags", I(3)}}));
    return std::pair<std::int64_t, std::int64_t>(a.integer("size"), a.integer("checksum"));
  };
  Bytes data(100);
  // A known pattern of 100 bytes (i * 7 + 3, wrapping at 256) whose CRC is checked after the
  // rewrite.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);

  // A complete rewrite: restart, chunks (the second resent), finalize.
  EXPECT_EQ(write(1, 0, {}), Result::SUCCESS);
  // Chunks follow the restart at position 0; the second chunk is sent twice at 48, and the repeat
  // is accepted too. The empty write at 100, the end of the data, finalizes.
  EXPECT_EQ(write(1, 0, Bytes(data.begin(), data.begin() + 48)), Result::SUCCESS);
  EXPECT_EQ(write(1, 48, Bytes(data.begin() + 48, data.begin() + 96)), Result::SUCCESS);
  EXPECT_EQ(write(1, 48, Bytes(data.begin() + 48, data.begin() + 96)), Result::SUCCESS);
  EXPECT_EQ(write(1, 96, Bytes(data.begin() + 96, data.end())), Result::SUCCESS);
  EXPECT_EQ(write(1, 100, {}), Result::SUCCESS);
  // After finalizing, the size is 100 and the checksum is the CRC-32 of exactly the bytes written.
  EXPECT_EQ(describe(1), std::make_pair(std::int64_t(100), std::int64_t(base::crc32Of(data))));

  // Appending continues the checksum of what is there.
  Bytes tail{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // A chunk at the current size, 100, appends without a restart.
  EXPECT_EQ(write(1, 100, tail), Result::SUCCESS);
  // The checksum equals the CRC of the tail seeded with the CRC of the first 100 bytes, that is,
  // the CRC of all 110 bytes.
  EXPECT_EQ(describe(1), std::make_pair(std::int64_t(110),
                                        std::int64_t(base::crc32Of(tail, base::crc32Of(data)))));

  // A chunk beyond the end leaves a gap: refused, nothing changes.
  EXPECT_EQ(write(1, 200, tail), Result::FILE_POSITION_ERROR);
  // The refused chunk at 200 left the size at 110.
  EXPECT_EQ(describe(1).first, 110);

  // An empty file: restart, then finalize at 0xFFFFFFFF.
  EXPECT_EQ(write(3, 0, {}), Result::SUCCESS);
  EXPECT_EQ(write(3, 0xFFFFFFFFu, {}), Result::SUCCESS);
  // An empty finalized file reports a size of 0 and a checksum of 0.
  EXPECT_EQ(describe(3), std::make_pair(std::int64_t(0), std::int64_t(0)));

  // Read-only and missing files.
  EXPECT_EQ(write(0, 0, tail), Result::FILE_ACCESS_ERROR);
  EXPECT_EQ(write(7, 0, tail), Result::FILE_NOT_FOUND);
}

TEST_F(AutopilotTest, SystemCommandsAnswerAtOnceOrQueuedThenFinal) {
  struct Case {
    int command;
    int result;
    std::optional<std::string> mode;
  };
  // Each case answers at once, and the mode request is taken right after it, so 18 and 19 leave
  // their mode and the other commands leave none; 2 and 200 are both unsupported.
  for (const auto& c : std::vector<Case>{
           {9, Result::SUCCESS, std::nullopt},
           {2, Result::COMMAND_UNSUPPORTED, std::nullopt},
           {200, Result::COMMAND_UNSUPPORTED, std::nullopt},
           {18, Result::SUCCESS, "restart"},
           {19, Result::SUCCESS, "bootloader"},
       }) {
    SCOPED_TRACE(c.command);
    Record a = one(rec(Message::SYSTEM_COMMAND, {{"command", I(c.command)}}));
    EXPECT_EQ(a.integer("command"), c.command);
    EXPECT_EQ(a.integer("result"), c.result);
    EXPECT_EQ(ap->takeModeRequest(), c.mode);
  }

  // A gyro calibration: queued, refused while it runs, final answer after the
  // calibration time with new non-zero gyro offsets.
  const std::size_t gx = param("Offsets_gyro_xOffset");
  const float before = model.parameters[gx].value;
  // With the default calibration time of 0.5 s, command 3 answers COMMAND_QUEUED and its final
  // answer is due at t0 + 500 ms.
  Record queued = one(rec(Message::SYSTEM_COMMAND, {{"command", I(3)}}));
  EXPECT_EQ(queued.integer("result"), Result::COMMAND_QUEUED);
  // While the queued command runs, sending it again is refused with COMMAND_ERROR.
  EXPECT_EQ(one(rec(Message::SYSTEM_COMMAND, {{"command", I(3)}})).integer("result"),
            Result::COMMAND_ERROR);
  // At 400 ms nothing is due; at exactly 500 ms the final answer arrives, so a poll at the due
  // time itself completes the command.
  ap->poll(t0 + 400ms);
  EXPECT_TRUE(answers().empty());
  ap->poll(t0 + 500ms);
  auto final = answers();
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(final[0].integer("command"), 3);
  EXPECT_EQ(final[0].integer("result"), Result::SUCCESS);
  // The final answer comes after the calibration has replaced the gyro x offset with a new
  // non-zero value.
  EXPECT_NE(model.parameters[gx].value, before);
  EXPECT_NE(model.parameters[gx].value, 0.0f);
}

TEST_F(AutopilotTest, StandaloneFlasherFramesAskForTheBootloaderOnce) {
  // The wake-up burst fails its checksum; the restart frame that follows is
  // a good SYSTEM_COMMAND 19. Fed one byte at a time.
  Bytes raw = {0x74, 0x72};
  for (int i = 0; i < 6; ++i) raw.insert(raw.end(), {0x36, 0x01, 0x11});
  raw.insert(raw.end(), {0xB0, 0xE6, 0x74, 0x72, 0x36, 0x01, 0x13, 0x4A, 0xB7});
  // Feeding single bytes makes the parser recover from the failed burst and then assemble the good
  // frame across many calls.
  for (std::uint8_t b : raw) ap->receive(&b, 1, t0);
  auto a = answers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].integer("command"), 19);
  EXPECT_EQ(ap->takeModeRequest(), std::optional<std::string>("bootloader"));
  // The whole burst before the good frame counts as one bad frame.
  EXPECT_EQ(ap->badFrames(), 1u);
}

TEST_F(AutopilotTest, TelemetryCarriesOneElementPerKnownField) {
  Autopilot::Options o;
  // Ten messages per second per telemetry component, so a period of 100 ms.
  o.telemetryRate = 10;
  restartWith(o);
  // The first poll sends one message for each component that has telemetry fields.
  ap->poll(t0 + 1500ms);
  auto first = answers();
  ASSERT_FALSE(first.empty());
  std::set<std::int64_t> components;
  for (const auto& m : first) {
    ASSERT_EQ(m.id, Message::COMPONENT_MESSAGE);
    const auto& expected = model.components.at(static_cast<std::size_t>(m.integer("component")));
    components.insert(m.integer("component"));
    const Bytes& payload = m.bytes("payload");
    std::size_t at = 0, entries = 0;
    while (at < payload.size()) {  // entries: field index, one element
      ASSERT_LT(payload[at], expected.fields.size());
      const auto& f = expected.fields[payload[at]];
      EXPECT_TRUE(f.telemetry) << f.name;
      if (f.name == "uptime") {
        auto v = Protocol::unpack(f.type, Bytes(payload.begin() + at + 1, payload.end()));
        // The uptime element reads 1500, the milliseconds between t0 and this poll.
        EXPECT_EQ(std::get<std::uint64_t>(v->front()), 1500u);
      }
      // Each entry is one field-index byte followed by a single element of that field's type.
      at += 1 + Protocol::typeToSize(f.type);
      ++entries;
    }
    // The entries must fill the payload exactly, with no bytes left over.
    EXPECT_EQ(at, payload.size());
    EXPECT_GT(entries, 0u);
  }
  EXPECT_GE(components.size(), 3u);
  // 50 ms after the burst is within the 100 ms period, so nothing is sent; at 100 ms the same
  // number of messages follows.
  ap->poll(t0 + 1550ms);
  EXPECT_TRUE(answers().empty()) << "not before the period has passed";
  ap->poll(t0 + 1600ms);
  EXPECT_EQ(answers().size(), first.size());
}

TEST_F(AutopilotTest, FrameLimitSilencesTheDevice) {
  // With a limit of two, the third and fourth answers are swallowed, while all four requests are
  // still counted as received.
  ap->setFrameLimit(2);
  for (int i = 0; i < 4; ++i) ask(rec(Message::REQ_PARAM, {{"number", I(i)}}));
  EXPECT_EQ(ap->framesSent(), 2u);
  EXPECT_EQ(ap->framesReceived(), 4u);
}

}  // namespace
}  // namespace sim
