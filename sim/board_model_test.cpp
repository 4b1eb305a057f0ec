/*
 * Tests for the board model and the option parser. Models come from defaultModel() or from board
 * text through parseModelJson, parseModelText and loadModel, and the tests then check parameter
 * writes, the choice of bridge target, the reasons given for refused board files, the wire bytes
 * that field values are packed into, the description hash and the JSON that writeState emits. A
 * refusal is checked by catching std::runtime_error and finding an expected fragment in what(), so
 * the wording of the parsers' reasons is part of what is tested. The OptionParser tests record
 * each handler call into a string, so one expected string shows both the order of calls and the
 * error text.
 */
#include "sim/board_model.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "proto/wire/json_writer.h"
#include "proto/wire/protocol.h"
#include "base/digest.h"
#include "base/testing/scratch_dir.h"
#include "sim/options.h"

namespace sim {
namespace {

using trov::Bytes;
using trov::Protocol;

// The built-in board must keep the limits a board file is held to: fewer parameters than the 255
// that asks the count, unique names of at most 32 bytes, and every value inside its bounds.
TEST(BoardModelTest, BuiltInBoardLooksLikeARealOne) {
  BoardModel m = defaultModel();
  EXPECT_GE(m.parameters.size(), 240u);
  EXPECT_LE(m.parameters.size(), 255u);
  for (const char* name :
       {"Offsets_accel_xOffset", "Offsets_accel_yOffset", "Offsets_accel_zOffset",
        "Offsets_gyro_xOffset", "Offsets_gyro_yOffset", "Offsets_gyro_zOffset"}) {
    // ASSERT_TRUE ends the whole test on a missing name, so *i is never read when the lookup
    // failed.
    auto i = m.findParameter(name);
    ASSERT_TRUE(i.has_value()) << name;
    EXPECT_NE(m.parameters[*i].value, 0.0f) << name;
  }
  EXPECT_FALSE(m.bridgeTarget().has_value()) << "the board does not start bridged";
  // Values of many magnitudes, and unique names that fit the wire.
  float smallest = 1e9f, largest = 0;
  std::set<std::string> names;
  for (const auto& p : m.parameters) {
    EXPECT_TRUE(names.insert(p.name).second) << p.name;
    EXPECT_LE(p.name.size(), 32u);
    EXPECT_GE(p.value, p.min) << p.name;
    EXPECT_LE(p.value, p.max) << p.name;
    if (p.value != 0) smallest = std::min(smallest, std::fabs(p.value));
    largest = std::max(largest, std::fabs(p.value));
  }
  EXPECT_LE(smallest, 1e-4f);
  EXPECT_GE(largest, 1e6f);
}

// Each case starts from a fresh default board, applies its writes and expects the named target or
// none. The fourth case meets two of the three pairs of a set and gets none. The last case meets
// two sets at once and expects "tavik", because bridgeTarget() returns the first set that holds,
// so the built-in list puts that set before "tavik_mini".
TEST(BoardModelTest, BridgeTargetNeedsEveryParameterOfOneSet) {
  struct Case {
    std::vector<std::pair<std::string, float>> writes;
    std::optional<std::string> target;
  };
  for (const auto& c : std::vector<Case>{
           {{}, std::nullopt},
           {{{"BoardTavikMini_modules_uMux", 2}}, "tavik_mini"},
           {{{"BoardTavikMini_modules_uMux", 1}}, std::nullopt},
           {{{"BoardTavik_auxUMux", 2}, {"BoardTavik_modules_gnss", 0}}, std::nullopt},
           {{{"BoardTavik_auxUMux", 2},
             {"BoardTavik_modules_gnss", 0},
             {"BoardTavik_modules_esp32", 1}},
            "tavik"},
           {{{"BoardTavik_auxUMux", 2},
             {"BoardTavik_modules_gnss", 0},
             {"BoardTavik_modules_esp32", 1},
             {"BoardTavikMini_modules_uMux", 2}},
            "tavik"},
       }) {
    BoardModel m = defaultModel();
    // The optional from findParameter is dereferenced unchecked, so every name in the cases must
    // exist on the default board.
    for (const auto& [name, value] : c.writes) m.writeParameter(*m.findParameter(name), value);
    EXPECT_EQ(m.bridgeTarget(), c.target) << c.writes.size();
  }
}

// Each case writes into a parameter P that starts at 5. Traces: for an integer parameter in [1,
// 14], 4.6 rounds to 5, while 0.2 rounds to 0 and is then clamped up to 1, and NaN is refused so 5
// stays; for a plain parameter in [0, 10], INFINITY clamps to 10, -1e30 clamps to 0 and NaN is
// stored. The -0.0001 case shows that non-integer values are not rounded.
TEST(BoardModelTest, ParameterWritesAreClampedRoundedAndNaNKeptOutOfWholeNumbers) {
  struct Case {
    float min, max;
    bool integer;
    float written, stored;
  };
  const float nan = std::nanf("");
  for (const auto& c : std::vector<Case>{
           {0, 10, false, 3.25f, 3.25f},
           {0, 10, false, 11, 10},
           {0, 10, false, -1e30f, 0},
           {0, 10, false, INFINITY, 10},
           {0, 10, false, nan, nan},
           {1, 14, true, nan, 5},
           {1, 14, true, 4.6f, 5},
           {1, 14, true, 0.2f, 1},
           {-1, 1, false, -0.0001f, -0.0001f},
       }) {
    BoardModel m;
    // Aggregate order is name, value, min, max, integer, so every case starts from the value 5.
    m.parameters.push_back(Parameter{"P", 5, c.min, c.max, c.integer});
    m.writeParameter(0, c.written);
    // NaN never compares equal, even to itself, so a stored NaN is checked with isnan rather than
    // EXPECT_EQ.
    if (std::isnan(c.stored)) {
      EXPECT_TRUE(std::isnan(m.parameters[0].value)) << c.written;
    } else {
      EXPECT_EQ(m.parameters[0].value, c.stored) << c.written;
    }
  }
}

TEST(BoardModelTest, BoardFilesThatCannotBeUsedAreRefusedWithTheReason) {
  // 256 objects, named P0 to P255, is one more than the 255 parameters a board may have.
  std::string many = "{\"parameters\": [";
  for (int i = 0; i < 256; ++i)
    many += (i ? ", " : "") + std::string("{\"name\": \"P") + std::to_string(i) + "\"}";
  many += "]}";
  // comp wraps a single field in a single component. The form defaults to "ext"; the "info" form
  // is the one where a field's min must be a single element.
  auto comp = [](const std::string& field, const std::string& form = "ext") {
    return "{\"components\": [{\"name\": \"c\", \"form\": \"" + form + "\", \"fields\": [" + field +
           "]}]}";
  };
  struct Case {
    std::string text;
    const char* reason;
  };
  for (const auto& c : std::vector<Case>{
           {"{\"parameters\": [", "line 1, column 17: Invalid value. (offset 16)"},
           {"{\n  \"parameters\": [\n    {\"name\": \"Gr\u00fc\u00dfe\" \"value\": 1}\n  ]\n}\n",
            "board file: line 3, column 22: Missing a comma or '}' after an object member. (offset "
            "43)"},
           {"[1, 2]", "must be an object"},
           {"{\"parameters\": 5}", "\"parameters\" must be an array"},
           {"{\"parameters\": [{\"name\": \"\"}]}", "1 to 32 bytes"},
           {"{\"parameters\": [{\"name\": \"A\", \"value\": \"1\"}]}",
            "\"value\" must be a number"},
           {many, "at most 255 parameters"},
           {comp("{\"name\": \"f\", \"type\": \"uint9\", \"min\": 0, \"max\": 1, \"value\": 0}"),
            "unknown field type"},
           {comp("{\"name\": \"f\", \"type\": \"uint8\", \"min\": 0, \"max\": 1, \"value\": 300}"),
            "does not fit"},
           {comp("{\"name\": \"f\", \"type\": \"int8\", \"min\": 0, \"max\": 1, \"value\": 1.5}"),
            "does not suit"},
           {comp("{\"name\": \"f\", \"type\": 3, \"size\": 2, \"min\": 0, \"max\": 9, \"value\": "
                 "5}"),
            "wrong number of elements"},
           {comp("{\"name\": \"f\", \"type\": 3, \"size\": 2, \"min\": 0, \"max\": 9, \"value\": "
                 "[1, 2]}",
                 "info"),
            "one element only"},
           {comp("{\"name\": \"f\", \"type\": 3, \"max\": 9, \"value\": 1}"), "lacks \"min\""},
           {"{\"components\": [{\"name\": \"c\", \"files\": [{\"file\": 0, \"hex\": \"abc\"}]}]}",
            "odd number"},
           {"{\"bridge\": {\"t\": {\"A\": \"2\"}}}", "bridge values must be numbers"},
           // nested deeper than the stack could follow
           {std::string(300000, '[') + std::string(300000, ']'), "must be an object"},
           {"{\"parameters\": " + std::string(300000, '[') + std::string(300000, ']') + "}",
            "must be an object"},
       }) {
    try {
      parseModelJson(c.text);
      ADD_FAILURE() << "accepted: " << c.text.substr(0, 80);
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  for (const auto& c : std::vector<Case>{
           {"Foo 1\n", "line 1: expected name = value"},
           {"# fine\nFoo = x\n", "line 2: the value is not a number"},
           {"Foo = 1 0\n", "a minimum needs a maximum"},
           {"Foo = 1 0 2 maybe\n", "unexpected \"maybe\""},
       }) {
    try {
      parseModelText(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// Only a small regular file is read: a FIFO or a device would hang the board.
TEST(BoardModelTest, BoardFileThatIsNoRegularFileIsRefusedUnread) {
  const base::testing::ScratchDir scratch;
  const std::filesystem::path dir = scratch.path();
  const auto fifo = dir / "board.fifo";
  // Opening a FIFO for reading blocks until a writer appears, so a loadModel that opened this path
  // would hang without the watchdog.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  for (const auto& c : std::vector<Case>{{fifo.string(), "not a regular file"},
                                         {"/dev/zero", "not a regular file"},
                                         {dir.string(), "is a folder"},
                                         {(dir / "missing.json").string(), "no such file"}}) {
    // A reader stuck on the FIFO is let go after a while (and the test
    // fails), instead of hanging the test run.
    std::atomic<bool> done{false};
    std::atomic<bool> stuck{false};
    // The watchdog polls done every 50 ms for at most 100 rounds, about 5 seconds. Only in the
    // FIFO case does it then open the FIFO for writing without blocking. Under POSIX that open
    // succeeds only while a reader holds the FIFO open, so success both proves that loadModel
    // opened it and releases the blocked reader.
    std::thread watchdog([&] {
      for (int i = 0; i < 100 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (done || c.path != fifo.string()) return;
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        stuck = true;
        ::close(fd);
      }
    });
    try {
      loadModel(c.path);
      ADD_FAILURE() << "accepted: " << c.path;
    } catch (const std::runtime_error& e) {
      // The reason must directly follow the path and ": ", so the message names the file that was
      // refused.
      EXPECT_NE(std::string(e.what()).find(c.path + ": " + c.reason), std::string::npos)
          << e.what();
    }
    // done is set before the join so the watchdog leaves its loop at once instead of sleeping out
    // its full 5 seconds.
    done = true;
    watchdog.join();
    // stuck becomes true only in the FIFO case, and only when the path had been opened for
    // reading.
    EXPECT_FALSE(stuck) << c.path << " was opened for reading";
  }
}

// Each case gives the parser, the text and the expected reason, or nullptr when the text should be
// accepted. Names are checked for parameters, components and fields, and units for fields, in both
// formats. Well-formed multi-byte sequences are accepted, so the check is for valid UTF-8, not for
// ASCII only.
TEST(BoardModelTest, NamesTheBoardSendsMustBeUtf8Text) {
  // The client refuses a frame whose name or unit is not UTF-8, so such a
  // board could never be used.
  const std::string notUtf8 = "\xff\xfe", surrogate = "\xed\xa0\x80";
  auto field = [](const std::string& name, const std::string& unit) {
    return "{\"components\": [{\"name\": \"c\", \"fields\": [{\"name\": \"" + name +
           "\", \"type\": 3, \"unit\": \"" + unit + "\", \"min\": 0, \"max\": 9, \"value\": 1}]}]}";
  };
  struct Case {
    BoardModel (*parse)(const std::string&);
    std::string text;
    const char* reason;  // nullptr: accepted
  };
  for (const auto& c : std::vector<Case>{
           {parseModelJson, "{\"parameters\": [{\"name\": \"" + notUtf8 + "\"}]}",
            "\"name\" must be UTF-8 text"},
           {parseModelJson, "{\"parameters\": [{\"name\": \"" + surrogate + "\"}]}",
            "\"name\" must be UTF-8 text"},
           {parseModelJson, "{\"components\": [{\"name\": \"" + notUtf8 + "\"}]}",
            "\"name\" must be UTF-8 text"},
           {parseModelJson, field(notUtf8, "Hz"), "\"name\" must be UTF-8 text"},
           {parseModelJson, field("rate", "\xc0\xb0"), "\"unit\" must be UTF-8 text"},
           {parseModelJson,
            field("r\xc3\xa9",
                  "\xc2\xb0"
                  "C"),
            nullptr},
           {parseModelText, "\n\x90\x90\x90=1", "line 2: the name must be UTF-8 text"},
           {parseModelText, "Ok = 1\nTemp\xb0 = 2\n", "line 2: the name must be UTF-8 text"},
           {parseModelText, "Temp\xc2\xb0 = 2\n", nullptr},
       }) {
    try {
      c.parse(c.text);
      EXPECT_EQ(c.reason, nullptr) << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      // ASSERT_NE stops a case that was meant to be accepted before its what() is searched for a
      // null reason.
      ASSERT_NE(c.reason, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// The board sends a field's bounds whole; a bound of another length would
// make it send a description the client refuses.
TEST(BoardModelTest, FieldBoundsHaveOneElementOrOnePerElement) {
  auto field = [](const std::string& members) {
    return "{\"components\": [{\"name\": \"c\", \"fields\": [{\"name\": \"f\", " + members +
           "}]}]}";
  };
  struct Case {
    std::string members;
    bool accepted;
  };
  // A char bound is either one character or exactly size characters: "a"/"z" with size 8 pass,
  // "aaa"/"zzz" with size 3 pass, a two-character min with size 8 fails, and an empty max fails. A
  // numeric min of two elements fits size 2 but not size 4. Every refusal must mention "min and
  // max".
  for (const auto& c : std::vector<Case>{
           {"\"type\": \"char\", \"size\": 8, \"min\": \"a\", \"max\": \"z\", \"value\": \"abc\"",
            true},
           {"\"type\": \"char\", \"size\": 3, \"min\": \"aaa\", \"max\": \"zzz\", \"value\": "
            "\"abc\"",
            true},
           {"\"type\": \"char\", \"size\": 8, \"min\": \"( \", \"max\": \"z\", \"value\": \"abc\"",
            false},
           {"\"type\": \"char\", \"size\": 2, \"min\": \"a\", \"max\": \"\", \"value\": \"ab\"",
            false},
           {"\"type\": 3, \"size\": 2, \"min\": [0, 1], \"max\": 9, \"value\": [1, 2]", true},
           {"\"type\": 3, \"size\": 4, \"min\": [0, 1], \"max\": 9, \"value\": [1, 2, 3, 4]",
            false},
       }) {
    try {
      parseModelJson(field(c.members));
      EXPECT_TRUE(c.accepted) << "accepted: " << c.members;
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.accepted) << e.what();
      EXPECT_NE(std::string(e.what()).find("min and max"), std::string::npos) << e.what();
    }
  }
}

// Each number must fit the member it is stored in. uavNumber 4294967296 (2^32) is refused while
// 4294967295 passes; minor -2147483648 passes while a type of 2147483648 is refused; swRevision -1
// and maxSize -1 or 1e20 are refused, and maxSize 0 passes. The JSON reader accepts NaN and
// Infinity literals, since those cases reach the range check. A flags value of 2.5 is accepted.
TEST(BoardModelTest, NumbersMustFitWhereTheBoardKeepsThem) {
  auto file = [](const std::string& member) {
    return "{\"components\": [{\"name\": \"c\", \"files\": [{" + member + "}]}]}";
  };
  auto field = [](const std::string& member) {
    return "{\"components\": [{\"name\": \"c\", \"fields\": [{\"name\": \"f\", \"type\": 3, " +
           member + ", \"min\": 0, \"max\": 9, \"value\": 1}]}]}";
  };
  struct Case {
    std::string text;
    const char* refused;  // the member named in the reason; nullptr: accepted
  };
  for (const auto& c : std::vector<Case>{
           {"{\"protocol\": {\"major\": 1e300}}", "major"},
           {"{\"protocol\": {\"firmware\": -Infinity}}", "firmware"},
           {"{\"protocol\": {\"uavType\": NaN}}", "uavType"},
           {"{\"protocol\": {\"uavNumber\": 4294967296}}", "uavNumber"},
           {"{\"protocol\": {\"uavNumber\": 4294967295, \"minor\": -2147483648}}", nullptr},
           {"{\"components\": [{\"name\": \"c\", \"swRevision\": -1}]}", "swRevision"},
           {"{\"components\": [{\"name\": \"c\", \"type\": 2147483648}]}", "type"},
           {file("\"file\": 1e10"), "file"},
           {file("\"maxSize\": -1"), "maxSize"},
           {file("\"maxSize\": 1e20"), "maxSize"},
           {file("\"file\": 3, \"maxSize\": 0"), nullptr},
           {field("\"size\": 1e100"), "size"},
           {field("\"scale\": -3e9"), "scale"},
           {field("\"flags\": 2.5"), nullptr},
       }) {
    try {
      parseModelJson(c.text);
      EXPECT_EQ(c.refused, nullptr) << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      ASSERT_NE(c.refused, nullptr) << e.what();
      // The reason must quote the member name followed by "is out of range", so the error points
      // to the member that was refused.
      EXPECT_NE(std::string(e.what()).find("\"" + std::string(c.refused) + "\" is out of range"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(BoardModelTest, BoardFilesGiveTheirParametersComponentsAndBridgeSets) {
  // This text board shows that spaces around '=' are optional and that leading spaces, blank lines
  // and trailing "# ..." comments are ignored. "3 0 5 int" reads as value, min, max and the
  // whole-number flag, and "-2e-5 -1 1" reads as value, min and max.
  BoardModel text =
      parseModelText("# test\n  Alpha = 1.5\nBeta=3 0 5 int # whole\n\nGamma = -2e-5 -1 1\n");
  ASSERT_EQ(text.parameters.size(), 3u);
  EXPECT_EQ(text.parameters[0].name, "Alpha");
  EXPECT_EQ(text.parameters[1].max, 5.0f);
  EXPECT_TRUE(text.parameters[1].integer);
  EXPECT_EQ(text.parameters[2].value, -2e-5f);
  EXPECT_EQ(text.components.size(), defaultModel().components.size()) << "built-in components stay";

  BoardModel json = parseModelJson(R"({
    "protocol": {"firmware": 42, "uavNumber": 7},
    "parameters": [{"name": "A", "value": 1, "min": 0, "max": 2}, {"name": "B", "value": 1}],
    "bridge": {"only": {"B": 3}},
    "components": [{"name": "c", "form": "info", "type": 4, "fields": [
        {"name": "u", "type": "uint16", "min": 1, "max": 500, "value": 300, "unit": "Hz"}]},
      {"name": "d", "fields": [
        {"name": "v", "type": "float", "size": 3, "flags": 3, "min": -1, "max": [1, 2, 3], "value": [0.5, 1, 1.5]},
        {"name": "t", "type": "char", "size": 4, "min": " ", "max": "~", "value": "ab"}],
       "files": [{"file": 2, "writable": true, "hex": "00ff10"}]}]
  })");
  EXPECT_EQ(json.firmwareVersion, 42);
  EXPECT_EQ(json.uavNumber, 7u);
  ASSERT_EQ(json.components.size(), 2u);
  EXPECT_FALSE(json.components[0].ext);
  const auto& u = json.components[0].fields[0];
  // A uint16 value of 300 is 0x012C, kept little-endian as 2C 01; a min of 1 becomes 01 00.
  EXPECT_EQ(u.value, (Bytes{0x2C, 0x01}));
  EXPECT_EQ(u.min, (Bytes{0x01, 0x00}));
  const auto& v = json.components[1].fields[0];
  // A scalar min of -1 on a size-3 field is spread to three elements, while the array max [1, 2,
  // 3] is kept per element.
  EXPECT_EQ(v.min,
            Protocol::pack(Protocol::FLOAT, trov::Value(trov::Sequence(3, trov::Element(-1.0)))));
  EXPECT_EQ(v.max, Protocol::pack(Protocol::FLOAT, trov::Value(trov::Sequence{1.0, 2.0, 3.0})));
  const auto& t = json.components[1].fields[1];
  // A one-character char bound is widened to size characters, here four spaces, while the value
  // "ab" keeps only its two bytes, fewer than the size of 4.
  EXPECT_EQ(t.min, Bytes(4, ' '));
  EXPECT_EQ(t.value, (Bytes{'a', 'b'}));
  // The hex text "00ff10" becomes the three bytes 00 FF 10.
  EXPECT_EQ(json.components[1].files[0].content, (Bytes{0x00, 0xFF, 0x10}));
  // B starts at 1, so the set {B: 3} does not hold until writeParameter(1, 3) sets it.
  EXPECT_FALSE(json.bridgeTarget().has_value());
  json.writeParameter(1, 3);
  EXPECT_EQ(json.bridgeTarget(), std::optional<std::string>("only"));

  // The description hash follows the fields: a change of unit changes it.
  ComponentDef changed = json.components[0];
  changed.fields[0].unit = "HZ";
  EXPECT_NE(changed.hash(), json.components[0].hash());
}

TEST(BoardModelTest, StateHoldsParametersFieldValuesAndFiles) {
  BoardModel m = defaultModel();
  // 77 is written into parameter 0 so that a value differing from the built-in one can be looked
  // for in the state.
  m.writeParameter(0, 77);
  trov::JsonWriter w;
  w.beginObject();
  m.writeState(w);
  w.endObject();
  rapidjson::Document doc;
  // The parse accepts NaN and infinity literals and reads numbers at full precision, so the values
  // can be compared exactly.
  doc.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag>(w.text().c_str());
  ASSERT_FALSE(doc.HasParseError());
  ASSERT_EQ(doc["parameters"].Size(), m.parameters.size());
  EXPECT_EQ(doc["parameters"][0]["value"].GetDouble(), 77.0);
  EXPECT_EQ(std::string(doc["parameters"][0]["name"].GetString()), m.parameters[0].name);
  // Component 3 of the built-in board is "storage"; its file entry in the state carries hex
  // content and a crc32, and both must match the model's file.
  const auto& storage = doc["components"][3];
  EXPECT_STREQ(storage["name"].GetString(), "storage");
  const auto& config = storage["files"][1];
  EXPECT_EQ(base::bytesFromHex(config["hex"].GetString()), m.components[3].file(1)->content);
  EXPECT_EQ(config["crc32"].GetUint(), base::crc32Of(m.components[3].file(1)->content));
  EXPECT_STREQ(doc["components"][0]["fields"][2]["value"].GetString(), "zalt-board");
  // A three-element field value is written as a JSON array of three entries.
  EXPECT_EQ(doc["components"][2]["fields"][1]["value"].Size(), 3u);  // gnss position
}

// seen records every handler call in order; on an OptionError it is replaced by the error text. An
// exact name wins over a longer one (--apple is not ambiguous with --applesauce), a unique prefix
// (--al) resolves to its option, and a repeated option calls its handler again. A value after '='
// may begin with '-'. An error thrown by toInt inside a handler comes back as an OptionError that
// names the option.
TEST(OptionParserTest, NamesPrefixesValuesAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string result;  // the options seen, or "error: <text>"
  };
  for (const auto& c : std::vector<Case>{
           {{"--alpha", "1"}, "alpha=1;"},
           {{"--alpha=2"}, "alpha=2;"},
           {{"--al", "3"}, "alpha=3;"},
           {{"--alpha", "1", "--alpha", "4"}, "alpha=1;alpha=4;"},
           {{"--apple"}, "apple;"},
           {{"--applesauce=x"}, "applesauce=x;"},
           {{"--alpha=-5"}, "alpha=-5;"},
           {{"--a", "1"}, "error: ambiguous option --a could match --alpha, --apple, --applesauce"},
           {{"--app"}, "error: ambiguous option --app could match --apple, --applesauce"},
           {{"--alpha"}, "error: option --alpha needs a value"},
           {{"--apple=1"}, "error: option --apple takes no value"},
           {{"--zeta"}, "error: unrecognized option --zeta"},
           {{"alpha"}, "error: unrecognized argument alpha"},
           {{"--alpha", "x"}, "error: option --alpha: not a whole number: x"},
           {{"--alpha", "99"}, "error: option --alpha: 99 is outside -10..10"},
           {{"-p", "--alpha", "1"}, "apple;alpha=1;"},
           {{"-q"}, "error: unrecognized option -q"},
           {{"-"}, "error: unrecognized argument -"},
       }) {
    std::string seen;
    OptionParser p("prog");
    p.add("alpha", "N", "a number", [&](const std::string& v) {
      // toInt throws before seen is appended, so a refused value leaves no "alpha=" in the result.
      OptionParser::toInt(v, -10, 10);
      seen += "alpha=" + v + ";";
    });
    // 'p' gives the flag the short form -p, which the "-p --alpha 1" case uses.
    p.addFlag(
        "apple", "a flag", [&] { seen += "apple;"; }, 'p');
    p.add("applesauce", "TEXT", "a text",
          [&](const std::string& v) { seen += "applesauce=" + v + ";"; });
    try {
      p.parse(c.args);
    } catch (const OptionError& e) {
      seen = std::string("error: ") + e.what();
    }
    // Only the first argument labels a failure; the expected string tells the cases apart.
    EXPECT_EQ(seen, c.result) << c.args[0];
  }
}

// The help lists one option per line under its group's title, in the order
// the groups were opened; a long help text wraps under its column.
TEST(OptionParserTest, HelpGroupsTheOptionsOnePerLine) {
  // Option names are padded to column 28 ("  --tcp PORT" plus 16 spaces), and a continuation line
  // is indented by 28 spaces. The 61-character help text wraps at its only space. The short flag
  // adds "-h, " before the name and "[-h]" to the usage line.
  OptionParser p("prog");
  p.group("Links");
  p.add("tcp", "PORT", "serve on TCP", [](const std::string&) {});
  p.group("Faults");
  p.add("drop-rate", "P", std::string(40, 'x') + " " + std::string(20, 'y'),
        [](const std::string&) {});
  p.group("Program");
  p.addFlag(
      "help", "this text", [] {}, 'h');
  EXPECT_EQ(p.usage(), "usage: prog [-h] [--OPTION [VALUE]]...");
  EXPECT_EQ(p.help(),
            "usage: prog [-h] [--OPTION [VALUE]]...\n"
            "\nLinks:\n"
            "  --tcp PORT                serve on TCP\n"
            "\nFaults:\n"
            "  --drop-rate P             " +
                std::string(40, 'x') +
                "\n"
                "                            " +
                std::string(20, 'y') +
                "\n"
                "\nProgram:\n"
                "  -h, --help                this text\n");
}

// Bounds include their ends (0.25 in [0, 1] passes, 1.5 does not). NaN, trailing text such as
// "0.5s", an empty string, and a number too large for a 64-bit integer all throw
// std::invalid_argument, even when the allowed maximum is as high as 2^62. toBool accepts exactly
// four words for each answer and refuses anything else.
TEST(OptionParserTest, ValueReaders) {
  EXPECT_EQ(OptionParser::toDouble("0.25", 0, 1), 0.25);
  EXPECT_THROW(OptionParser::toDouble("1.5", 0, 1), std::invalid_argument);
  EXPECT_THROW(OptionParser::toDouble("nan", 0, 1), std::invalid_argument);
  EXPECT_THROW(OptionParser::toDouble("0.5s", 0, 1), std::invalid_argument);
  EXPECT_THROW(OptionParser::toInt("", 0, 1), std::invalid_argument);
  EXPECT_THROW(OptionParser::toInt("99999999999999999999", 0, 1LL << 62), std::invalid_argument);
  for (const char* on : {"on", "true", "yes", "1"}) EXPECT_TRUE(OptionParser::toBool(on));
  for (const char* off : {"off", "false", "no", "0"}) EXPECT_FALSE(OptionParser::toBool(off));
  EXPECT_THROW(OptionParser::toBool("maybe"), std::invalid_argument);
}

}  // namespace
}  // namespace sim
