// zalt-board end to end: the real program on its pseudo-terminal, driven by
// the real clients (Trovlink messenger and hub, the bootloader writer, the
// ESP32 flasher) or by hand-made frames where the wire itself is the point.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>

#include "espflash/espflash.h"
#include "miniloader/firmware_writer.h"
#include "miniloader/serial_stream.h"
#include "proto/device/hub.h"
#include "proto/wire/message.h"
#include "proto/link/messenger.h"
#include "proto/wire/parser.h"
#include "proto/wire/result.h"
#include "proto/transport/serial_port.h"
#include "proto/transport/streams.h"
#include "sim/board_model.h"
#include "base/testing/scratch_dir.h"
#include "sim/testing/board_process.h"
#include "base/digest.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BoardProcess;
using trov::Bytes;
using trov::Message;

// Fixture shared by every test here. Each test gets its own scratch directory, so state files,
// logs and port links from one test never meet another's. The board itself is started inside each
// test, with the arguments that test needs.
class ZaltBoardTest : public ::testing::Test {
 protected:

  // Joins a bare file name onto the scratch directory. Tests pass this path to the board and later
  // read the same file back.
  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Parses a state file the board writes on exit or on SIGUSR1. NaN/Inf and full precision are
  // accepted, so parameter values compare exactly against doubles. A parse failure is reported
  // with the first 200 characters of the text, and the document is still returned.
  static rapidjson::Document readState(const std::string& file) {
    rapidjson::Document doc;
    std::string text = testing::readText(file);
    doc.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag>(text.c_str());
    EXPECT_FALSE(doc.HasParseError()) << file << ": " << text.substr(0, 200);
    return doc;
  }

  // Lists the "mode" string of each entry of the state's "modes" array in file order. The tests
  // treat that order as the sequence of modes the board went through, for example autopilot,
  // bootloader, booting, autopilot.
  static std::vector<std::string> modes(const rapidjson::Document& state) {
    std::vector<std::string> out;
    for (const auto& m : state["modes"].GetArray()) out.push_back(m["mode"].GetString());
    return out;
  }

  // Puts `image` (written to fw.bin) on the board through the bootloader
  // writer, erasing first when `erase`; the writer's lines go to `console`.
  bool upload(const std::string& port, const Bytes& image, bool erase, std::ostream& console);

  // Declared before `dir` on purpose. `dir` is initialised from `scratch`, and members are
  // initialised in declaration order.
  const base::testing::ScratchDir scratch;
  const fs::path dir = scratch.path();
};

// Trovlink frames on a raw port: send a request, collect decoded answers.
struct RawLink {
  // Always opens the port at 115200. The rate-sensitive test opens its own SerialPort instead.
  explicit RawLink(const std::string& port) : serial(port, 115200) {}
  // False when the port failed (the board went away).
  bool send(const trov::Record& r) {
    // Encodes the record's fields and wraps them in a Trovlink frame carrying the record's id. A
    // SerialError is caught rather than thrown, so a test can go on after an unplug and check
    // `failed`.
    try {
      serial.write(trov::Parser::create(r.id, Message::encode(r)));
      return true;
    } catch (const trov::SerialError&) {
      failed = true;
      return false;
    }
  }
  // Answers arriving within `window` (until `count` arrived).
  std::vector<trov::Record> receive(std::size_t count, std::chrono::milliseconds window = 500ms) {
    std::vector<trov::Record> out;
    // Stops at `count` answers or at the deadline, whichever comes first. A quiet port therefore
    // costs the whole window; this is how the tests show that nothing was answered.
    auto deadline = std::chrono::steady_clock::now() + window;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::uint8_t buffer[512];
      std::size_t n = 0;
      try {
        // The short 20 ms read timeout lets the loop look at the deadline again while the port
        // stays silent.
        n = serial.read(buffer, sizeof buffer, 20ms);
      } catch (const trov::SerialError&) {
        failed = true;  // the board went away
        break;
      }
      // Every byte read is counted, whether or not it becomes a valid frame. This is what
      // separates "corrupted answers arrived" from "nothing arrived".
      rawBytes += n;
      std::size_t at = 0;
      // `process` returns how many bytes it consumed, so one buffer may hold several frames, or
      // the tail of one and the head of the next. The loop keeps feeding the rest until the buffer
      // is used up.
      while (at < n) {
        at += parser.process(buffer + at, n - at);
        if (parser.state() == trov::Parser::State::DONE) {
          // A frame that completes but does not decode to a known message is skipped and not
          // counted. With full corruption this gives zero answers even though bytes arrived.
          if (auto r = Message::decode(parser.packet().id, parser.packet().data)) out.push_back(*r);
        }
      }
    }
    return out;
  }
  // Opened in the constructor and closed with the object. Tests that want one burst of
  // concatenated frames write to it directly.
  trov::SerialPort serial;
  // Kept across `receive` calls, so a frame split over two calls is still assembled.
  trov::Parser parser;
  // Running total over the RawLink's life, not per call.
  std::size_t rawBytes = 0;
  // Set by either `send` or `receive` once the port throws SerialError. It never goes back to
  // false.
  bool failed = false;
};

// Builds a REQ_PARAM for one parameter index. The tests use 255 to ask for the parameter count,
// which the board answers with PARAM_INFO.
trov::Record reqParam(int number) {
  trov::Record r(Message::REQ_PARAM);
  r.set("number", std::int64_t(number));
  return r;
}

// Produces deterministic test data: the same n and seed always give the same bytes, so a failing
// upload can be reproduced. When `compressible`, values stay in 0..9 and change slowly with i
// (blocks of 64), giving low-entropy data. Otherwise each byte is bits 16..23 of the generator
// state.
Bytes pseudoRandom(std::size_t n, std::uint32_t seed, bool compressible) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A linear congruential step, with the multiplication wrapping mod 2^32. Example: seed 7 gives
    // 7*1103515245+12345 = 7724619060, which wraps to 3429651764. Its top two bits (>>30) are 3,
    // so byte 0 in compressible mode is 0%7+3 = 3.
    seed = seed * 1103515245u + 12345u;
    out[i] = compressible ? static_cast<std::uint8_t>((i / 64) % 7 + (seed >> 30))
                          : static_cast<std::uint8_t>(seed >> 16);
  }
  return out;
}

// Binary mode and truncation: each call replaces the whole file, so a second upload never sees
// bytes left from the first.
void writeFile(const std::string& file, const Bytes& data) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Always stages the image as fw.bin in the scratch directory, then runs the real bootloader writer
// at 115200. Returns the writer's own success flag; failure details are only in `console`.
bool ZaltBoardTest::upload(const std::string& port, const Bytes& image, bool erase,
                           std::ostream& console) {
  writeFile(path("fw.bin"), image);
  miniloader::WriterSettings settings;
  settings.console = &console;
  return miniloader::fw_write(port, 115200, path("fw.bin"), erase, settings);
}

// One real client session over the named link. It covers discovery of components, the full
// parameter list, an out-of-range write and an in-range write by index. It then checks that the
// state file and the JSONL traffic log reflect that session after a clean exit.
TEST_F(ZaltBoardTest, ClientDiscoversTheBoardListsParametersAndSeesTheClampedWrite) {
  BoardProcess board(
      {"--state", path("state.json"), "--link", path("ttyBOARD"), "--log", path("traffic.jsonl")});
  // The --link path must be a symlink to the pseudo-terminal the board reports, so clients can use
  // a stable name.
  EXPECT_EQ(fs::read_symlink(path("ttyBOARD")).string(), board.port());
  const BoardModel model = defaultModel();
  // The index is taken from the model, not hard-coded, so reordering parameters in the default
  // model does not break the test.
  const std::size_t ax = *model.findParameter("Offsets_accel_xOffset");
  {
    trov::Messenger messenger(std::make_shared<trov::SerialStream>(path("ttyBOARD"), 115200),
                              dir / "cache");
    // The cache directory given to the messenger lies in the scratch directory, so no earlier
    // run's cached component data can satisfy discovery.
    messenger.connect();
    auto components = messenger.hub->components();
    ASSERT_EQ(components.size(), model.components.size());
    EXPECT_EQ(components[0]->name, "system");
    EXPECT_EQ(components[0]->fields.size(), model.components[0].fields.size());
    ASSERT_NE((*messenger.hub)["storage"], nullptr);
    // The storage component of the default model exposes three files.
    EXPECT_EQ((*messenger.hub)["storage"]->files.size(), 3u);

    // Fetches every parameter. Names and values must match the default model index by index, so
    // the board must send them in model order and unchanged.
    messenger.hub->getParamList();
    auto params = messenger.hub->parameters();
    ASSERT_EQ(params.size(), model.parameters.size());
    for (std::size_t i = 0; i < model.parameters.size(); ++i) {
      EXPECT_EQ(params[int(i)].first, model.parameters[i].name);
      EXPECT_EQ(params[int(i)].second, static_cast<double>(model.parameters[i].value));
    }
    // 5.0 is beyond the offset's range: the echo (2.0) is not close, and a
    // read-back shows the clamped value.
    EXPECT_FALSE(messenger.hub->setParam(5.0, "Offsets_accel_xOffset").has_value());
    // Reads back by index. The expected 2.0 is both the echo and the stored value, which suggests
    // it is the range limit that 5.0 was clamped to.
    auto back = messenger.hub->getParam(int(ax));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second, 2.0);
    // Empty name with an explicit index, so the write addresses the parameter by number. The echo
    // must be exactly 0.25, which a float holds without rounding.
    EXPECT_EQ(messenger.hub->setParam(0.25, "", int(ax)), std::optional<double>(0.25));
    messenger.stop();
  }
  // Exit status 0 means a clean shutdown. Only after it is the state file read, since the final
  // state is written on exit.
  EXPECT_EQ(board.stop(), 0);
  auto state = readState(path("state.json"));
  // The last write, 0.25, is the value the board saved, not the clamped 2.0.
  EXPECT_EQ(state["parameters"][unsigned(ax)]["value"].GetDouble(), 0.25);
  // `symlink_status` is used so a dangling link still counts as existing. The check therefore
  // proves the link itself was removed, not just its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("ttyBOARD")))) << "the link goes with the board";

  // Every log line is a JSON object; the frames of the exchange are there.
  std::istringstream log(testing::readText(path("traffic.jsonl")));
  std::string line;
  std::size_t lines = 0, requests = 0, answers = 0;
  // Every line, framed or not, must be a JSON object with a "t" member. Only lines with a "frame"
  // member are counted as traffic.
  while (std::getline(log, line)) {
    ++lines;
    rapidjson::Document entry;
    entry.Parse(line.c_str());
    ASSERT_TRUE(!entry.HasParseError() && entry.IsObject() && entry.HasMember("t")) << line;
    if (!entry.HasMember("frame")) continue;
    // The local `dir` shadows the fixture member inside this loop; here it is the frame direction,
    // "rx" or "tx".
    std::string frame = entry["frame"].GetString(), dir = entry["dir"].GetString();
    requests += frame == "REQ_PARAM" && dir == "rx";
    answers += frame == "PARAM" && dir == "tx";
  }
  EXPECT_GT(lines, 0u);
  // Lower bounds only, since the connect and discovery may add more frames. One REQ_PARAM per
  // listed parameter plus the read-back, and on the answer side additionally the two write echoes.
  EXPECT_GE(requests, model.parameters.size() + 1);
  EXPECT_GE(answers, model.parameters.size() + 3);
}

// A parameter write plus system command 18 must send the board through booting into bridge mode
// toward the target the parameter selects. The real ESP32 flasher then writes through the same
// port at a higher rate. Afterwards the image, the final rate and the absence of rate mismatches
// are checked.
TEST_F(ZaltBoardTest, RestartWithBridgeParametersHandsThePortToTheEsp32) {
  // --check-baud on makes the board count bytes sent at the wrong line rate. This is what the
  // final rate_mismatch_bytes check relies on.
  BoardProcess board({"--state", path("state.json"), "--boot-time", "0.1", "--check-baud", "on"});
  {
    trov::Messenger messenger(std::make_shared<trov::SerialStream>(board.port(), 115200));
    // The echo equals the write, so 2 is inside this parameter's range.
    ASSERT_EQ(messenger.hub->setParam(2, "BoardTavikMini_modules_uMux"),
              std::optional<double>(2.0));
    // The board answers the command with SUCCESS before it switches modes.
    EXPECT_EQ(messenger.hub->sendCommand(18).value, trov::Result::SUCCESS);
    messenger.stop();
  }
  // 200 ms exceeds the 0.1 s boot time, so the flasher starts only after the board has reached
  // bridge mode.
  std::this_thread::sleep_for(200ms);
  Bytes image = pseudoRandom(20000, 7, true);
  writeFile(path("app.bin"), image);
  std::ostringstream console;
  espflash::Options options;
  options.out = &console;
  // An empty port list is supplied, so the flasher is given no ports besides the one named with
  // -p.
  options.listPorts = [] { return std::vector<trov::PortEntry>{}; };
  // The compressible 20000-byte image goes to offset 0x10000 at 460800 baud. The flasher's console
  // output is attached only if the run throws.
  ASSERT_NO_THROW(espflash::run(
      {"-p", board.port(), "-b", "460800", "write_flash", "0x10000", path("app.bin")}, options))
      << console.str();
  EXPECT_EQ(board.stop(), 0);

  auto state = readState(path("state.json"));
  auto history = modes(state);
  // Index 0 is the start mode. Indexes 1 and 2 must be booting then bridge, in that order.
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(history[1], "booting");
  EXPECT_EQ(history[2], "bridge");
  EXPECT_STREQ(state["modes"][2]["target"].GetString(), "tavik_mini");
  EXPECT_TRUE(state["esp32"]["synced"].GetBool());
  // The board's ESP32 ends at 115200 although the write ran at 460800, so the flasher switched the
  // rate back when it finished.
  EXPECT_EQ(state["esp32"]["baud"].GetInt(), 115200) << "written at 460800, then switched back";
  bool found = false;
  // Regions other than the one at 0x10000 are ignored. The one there must match the image in
  // length and MD5, so it landed byte-exact.
  for (const auto& r : state["esp32"]["regions"].GetArray()) {
    if (r["offset"].GetUint() != 0x10000) continue;
    found = true;
    EXPECT_EQ(r["length"].GetUint(), image.size());
    EXPECT_EQ(std::string(r["md5"].GetString()), base::md5Hex(image));
  }
  EXPECT_TRUE(found) << "no region at 0x10000";
  // Zero mismatched bytes means every rate change on the board side matched the flasher's.
  EXPECT_EQ(state["link"]["rate_mismatch_bytes"].GetUint(), 0u)
      << "the flasher followed the rate change";
}

// Runs the same hand-made sync frame at two host rates against an ESP32-only board. Only the
// matching rate is answered, the sync is recorded in the state, and the wrong rate shows up as
// mismatched bytes.
TEST_F(ZaltBoardTest, RomLoaderHearsOnlyAHostAtItsLineRate) {
  // SYNC: direction 0, op 8, 36 data bytes, checksum 0, 07 07 12 20, 32 x 0x55.
  Bytes sync = {0xC0, 0x00, 0x08, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x07, 0x12, 0x20};
  sync.insert(sync.end(), 32, 0x55);
  sync.push_back(0xC0);
  // The expected start of the ROM loader's reply to that sync, compared byte for byte.
  const Bytes reply = {0xC0, 0x01, 0x08, 0x04, 0x00, 0x07, 0x07,
                       0x12, 0x20, 0x00, 0x00, 0x00, 0x00, 0xC0};
  struct Case {
    int rate;
    bool answered;
  };
  // Each case starts a fresh board, so a sync at the wrong rate cannot leave state behind for the
  // right one.
  for (const auto& c : std::vector<Case>{{57600, false}, {115200, true}}) {
    SCOPED_TRACE(c.rate);
    BoardProcess board(
        {"--esp-only", "--esp-banner", "off", "--check-baud", "on", "--state", path("state.json")});
    {
      // The host opens the pseudo-terminal at the case's rate. The board, with --check-baud on,
      // judges the bytes by that rate.
      trov::SerialPort port(board.port(), c.rate);
      port.write(sync);
      // Asks for up to eight replies' worth of bytes within 300 ms. More than one reply may come
      // back, and only the first reply's bytes are compared.
      Bytes got = port.readExact(reply.size() * 8, 300ms);
      // The comparison only holds when at least a whole reply arrived and it starts the answer, so
      // a partial or shifted reply counts as unanswered.
      EXPECT_EQ(got.size() >= reply.size() && std::equal(reply.begin(), reply.end(), got.begin()),
                c.answered);
    }
    EXPECT_EQ(board.stop(), 0);
    auto state = readState(path("state.json"));
    EXPECT_EQ(state["esp32"]["synced"].GetBool(), c.answered);
    // Exactly one of the two holds per case. An answered sync means no mismatched bytes; an
    // unanswered one means some bytes were counted as mismatched.
    EXPECT_EQ(state["link"]["rate_mismatch_bytes"].GetUint() > 0, !c.answered);
  }
}

// With --esp-only, Trovlink frames get no answer, while the ESP32 flasher can still read the
// chip's MAC. The mode history holds just the single esp32 entry.
TEST_F(ZaltBoardTest, EspOnlyBoardIsJustTheRomLoader) {
  BoardProcess board({"--esp-only", "--state", path("state.json")});
  {
    RawLink link(board.port());  // no autopilot here: a Trovlink request gets no frame
    // 255 is the count request, which a board with an autopilot always answers. Silence here
    // therefore comes from the mode, not from the request.
    link.send(reqParam(255));
    EXPECT_TRUE(link.receive(1, 200ms).empty());
  }
  std::ostringstream console;
  espflash::Options options;
  options.out = &console;
  options.listPorts = [] { return std::vector<trov::PortEntry>{}; };
  // read_mac must print the same default MAC that the counted-boards test expects for board 1.
  ASSERT_NO_THROW(espflash::run({"-p", board.port(), "read_mac"}, options)) << console.str();
  EXPECT_NE(console.str().find("24:0a:c4:12:34:56"), std::string::npos) << console.str();
  EXPECT_EQ(board.stop(), 0);
  auto state = readState(path("state.json"));
  // No mode change happened, so the history is a single entry.
  EXPECT_EQ(modes(state), std::vector<std::string>{"esp32"});
  EXPECT_TRUE(state["esp32"]["synced"].GetBool());
}

// Hand-written frames move the board into its bootloader, the real writer erases and uploads, and
// the board boots the image and answers as an autopilot again. The stored firmware file and its
// MD5 must match the image, with exactly one erase.
TEST_F(ZaltBoardTest, BootloaderUploadLandsByteExactAndTheAutopilotComesBack) {
  BoardProcess board({"--state", path("state.json"), "--boot-time", "0.1", "--erase-time", "0.05"});
  {
    // The standalone flasher's two raw frames.
    trov::SerialPort port(board.port(), 115200);
    // Raw bytes as they appear on the wire. The burst and the following frame are sent exactly as
    // given.
    Bytes burst = {0x74, 0x72};
    for (int i = 0; i < 6; ++i) burst.insert(burst.end(), {0x36, 0x01, 0x11});
    burst.insert(burst.end(), {0xB0, 0xE6});
    port.write(burst);
    port.write(Bytes{0x74, 0x72, 0x36, 0x01, 0x13, 0x4A, 0xB7});
    // The only answer expected is one SYSTEM_COMMAND_RESPONSE frame with payload {19, 0}, eight
    // bytes in all.
    auto answer = port.readExact(8, 1000ms);
    EXPECT_EQ(answer, trov::Parser::create(Message::SYSTEM_COMMAND_RESPONSE, Bytes{19, 0}));
  }
  // Longer than the 0.1 s boot time, so the bootloader is ready before the writer starts.
  std::this_thread::sleep_for(200ms);
  Bytes image = pseudoRandom(3001, 11, false);
  std::ostringstream console;
  // 3001 bytes of high-entropy data; the odd length means the image does not fill a round number
  // of blocks. `true` asks the writer to erase first, which the erase count checks.
  ASSERT_TRUE(upload(board.port(), image, true, console)) << console.str();

  // Back in the autopilot after the boot time.
  std::this_thread::sleep_for(250ms);
  {
    RawLink link(board.port());
    // The count request gets PARAM_INFO only from the autopilot, so this answer proves the board
    // left the bootloader.
    link.send(reqParam(255));
    auto answers = link.receive(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].id, Message::PARAM_INFO);
  }
  EXPECT_EQ(board.stop(), 0);
  auto state = readState(path("state.json"));
  // Four entries in this order: the normal start, the bootloader entered by the raw command,
  // booting after the upload's restart, and the autopilot again.
  EXPECT_EQ(modes(state),
            (std::vector<std::string>{"autopilot", "bootloader", "booting", "autopilot"}));
  EXPECT_EQ(std::string(state["ap_firmware"]["md5"].GetString()), base::md5Hex(image));
  // The state names the file the board kept the image in. Reading it back proves the exact bytes
  // were stored, not just a matching digest.
  std::string kept = testing::readText(state["ap_firmware"]["path"].GetString());
  EXPECT_EQ(Bytes(kept.begin(), kept.end()), image);
  // The writer erased once, and no other step erased.
  EXPECT_EQ(state["bootloader"]["erases"].GetUint(), 1u);
}

// Erases the flash through the bootloader writer's own stream and restarts with nothing written.
// The board boots, finds no firmware and falls back to its bootloader, which still answers a
// write-restart.
TEST_F(ZaltBoardTest, ErasedFirmwareKeepsTheBoardInItsBootloader) {
  BoardProcess board({"--state", path("state.json"), "--boot-time", "0.1", "--erase-time", "0.05"});
  std::ostringstream console;
  miniloader::WriterSettings settings;
  settings.console = &console;
  {
    // The bootloader link's own stream: its reply waits take one byte per read.
    miniloader::SerialStream stream(board.port(), 115200, console);
    // The same system command frame with payload {19} that the raw test sends. The state history
    // confirms it enters the bootloader.
    stream.write(trov::Parser::create(Message::SYSTEM_COMMAND, Bytes{19}));
    // 250 ms covers the 0.1 s boot time before the erase request is sent.
    std::this_thread::sleep_for(250ms);
    miniloader::Parser parser;
    // The erase takes the configured 0.05 s erase time. The parser object is shared with the later
    // write-restart.
    ASSERT_TRUE(miniloader::erase(stream, parser, settings)) << console.str();
    miniloader::restart(stream);  // nothing written: no firmware to start
    std::this_thread::sleep_for(300ms);
    // Still the bootloader: it answers a write-restart.
    EXPECT_TRUE(miniloader::writeRestart(stream, parser, settings));
  }
  EXPECT_EQ(board.stop(), 0);
  auto state = readState(path("state.json"));
  // The last entry is bootloader, not autopilot: booting found no image and went back.
  EXPECT_EQ(modes(state),
            (std::vector<std::string>{"autopilot", "bootloader", "booting", "bootloader"}));
  // After the erase the stored firmware is empty.
  EXPECT_EQ(state["ap_firmware"]["size"].GetUint(), 0u);
}

// Eight requests sent at once: a board that holds K requests answers the
// first K and drops the rest; one with jitter answers each after its own
// turnaround, so some answers overtake earlier ones; without either every
// request is answered in order.
TEST_F(ZaltBoardTest, RequestsInFlightMeetTheBoardsLimitAndTurnaround) {
  // `answered` is how many of the eight requests get any answer. `inOrder` is whether those
  // answers arrive sorted by parameter number.
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::size_t answered;
    bool inOrder;
  } const cases[] = {
      {"plain", {"--latency", "0.001"}, 8, true},
      {"holds two", {"--latency", "0.02", "--max-pending", "2"}, 2, true},
      {"jitter", {"--latency", "0.001", "--jitter", "0.05", "--seed", "3"}, 8, false},
  };
  // A fresh board per case, so pending requests from one case never reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BoardProcess board(c.options);
    RawLink link(board.port());
    Bytes burst;
    for (int n = 0; n < 8; ++n) {
      const auto r = reqParam(n);
      const Bytes frame = trov::Parser::create(r.id, Message::encode(r));
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // All eight frames go out in one write, so the board sees them together instead of one at a
    // time.
    link.serial.write(burst);
    // Waits up to 1 s for eight answers. The "holds two" case uses the whole second waiting for
    // answers that never come.
    const auto answers = link.receive(8, 1s);
    ASSERT_EQ(answers.size(), c.answered);
    std::vector<std::int64_t> numbers;
    for (const auto& a : answers) numbers.push_back(a.integer("number"));
    // In the jitter case a sorted arrival would fail the test. The fixed seed 3 makes the
    // reordering repeatable.
    EXPECT_EQ(std::is_sorted(numbers.begin(), numbers.end()), c.inOrder);
    std::sort(numbers.begin(), numbers.end());
    // After sorting the numbers must be exactly 0..answered-1. Duplicates or gaps fail, and with a
    // limit of two only requests 0 and 1 may be answered.
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], std::int64_t(i));
  }
}

// Three separate board processes, each loaded from its own board file, answer on separate ports. A
// write on one is invisible to the others.
TEST_F(ZaltBoardTest, SeveralBoardsWorkSideBySide) {
  const int n = 3;
  std::vector<std::unique_ptr<BoardProcess>> boards;
  for (int i = 0; i < n; ++i) {
    std::string file = path("board" + std::to_string(i) + ".txt");
    // Parameter 0 is Board_id with value 100+i, and parameter 1 is Shared with value 1.5. The
    // reads below rely on this order.
    std::ofstream(file) << "# board " << i << "\nBoard_id = " << (100 + i)
                        << "\nShared = 1.5 0 10\n";
    boards.push_back(std::make_unique<BoardProcess>(std::vector<std::string>{"--board", file}));
  }
  std::vector<std::unique_ptr<RawLink>> links;
  for (auto& b : boards) links.push_back(std::make_unique<RawLink>(b->port()));
  // Distinct ports; only the first two are compared.
  EXPECT_NE(boards[0]->port(), boards[1]->port());
  // Interleaved: everyone asks, then everyone reads; then a write on one.
  for (auto& l : links) l->send(reqParam(0));
  for (int i = 0; i < n; ++i) {
    // Each board answers its own Board_id, so no answer crossed between ports even though all
    // requests were sent before any read.
    auto a = links[i]->receive(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].number("value"), 100 + i);
  }
  trov::Record set(Message::PARAM);
  // The write gives number 0 but names Shared, and Shared's value on board 1 is what changes
  // below. The board must therefore go by the name when one is given.
  set.set("number", std::int64_t(0)).set("value", 7.0).set("name", std::string("Shared"));
  links[1]->send(set);
  // The board echoes the write. Reading it here keeps the echo from being mistaken for the answer
  // to the next request.
  ASSERT_EQ(links[1]->receive(1).size(), 1u);
  for (auto& l : links) l->send(reqParam(1));
  for (int i = 0; i < n; ++i) {
    auto a = links[i]->receive(1);
    ASSERT_EQ(a.size(), 1u);
    // Only board 1 reads 7.0; the others keep 1.5 from their files.
    EXPECT_EQ(a[0].number("value"), i == 1 ? 7.0 : 1.5) << "board " << i;
  }
}

// One process runs n boards. Each board gets its own port, link, state file, firmware file and
// log, named by inserting -1..-n before the extension. The names given on the command line
// themselves are never created.
TEST_F(ZaltBoardTest, CountPlaysIndependentBoardsEachWithItsOwnFiles) {
  const int n = 3;
  // The trailing arguments are a start-up timeout and the number of ports to wait for.
  BoardProcess process({"--count", std::to_string(n), "--state", path("b.json"), "--log",
                        path("t.jsonl"), "--link", path("zb")},
                       5s, n);
  const auto& ports = process.ports();
  // All n ports must differ.
  ASSERT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), std::size_t(n));
  for (int i = 0; i < n; ++i) {
    // Board i+1's link is zb-(i+1). Its target must equal the i-th reported port, so ports() is in
    // board order.
    EXPECT_EQ(fs::read_symlink(path("zb-" + std::to_string(i + 1))).string(), ports[i])
        << "PORT lines in board order";
  }
  std::vector<std::unique_ptr<RawLink>> links;
  for (const auto& port : ports) links.push_back(std::make_unique<RawLink>(port));
  // Every board answers the count request, so each one is reachable.
  for (auto& l : links) l->send(reqParam(255));  // the count: every board answers
  for (int i = 0; i < n; ++i) EXPECT_EQ(links[i]->receive(1).size(), 1u) << "board " << i + 1;
  // A write through board 2 lands in board 2 alone.
  const BoardModel model = defaultModel();
  // The index comes from the model, and the default must differ from 9.0, or the write would
  // change nothing visible.
  const unsigned cells = unsigned(*model.findParameter("Batt_cells"));
  ASSERT_NE(model.parameters[cells].value, 9.0);
  trov::Record set(Message::PARAM);
  set.set("number", std::int64_t(cells)).set("value", 9.0).set("name", std::string("Batt_cells"));
  links[1]->send(set);
  ASSERT_EQ(links[1]->receive(1).size(), 1u);
  // Closes the host side of every port before the signal and the shutdown.
  links.clear();

  // SIGUSR1 writes every board's state file.
  process.signal(SIGUSR1);
  // True only once the state files of all n boards exist.
  auto allWritten = [&] {
    for (int i = 1; i <= n; ++i) {
      if (!fs::exists(path("b-" + std::to_string(i) + ".json"))) return false;
    }
    return true;
  };
  // Polls for up to about 2 s, 200 times 10 ms.
  for (int i = 0; i < 200 && !allWritten(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(allWritten());

  EXPECT_EQ(process.stop(), 0);
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    const std::string number = std::to_string(i);
    auto state = readState(path("b-" + number + ".json"));
    // Only board 2 carries the write; the others keep the model default.
    EXPECT_EQ(state["parameters"][cells]["value"].GetDouble(),
              i == 2 ? 9.0 : static_cast<double>(model.parameters[cells].value));
    // Each state file has a companion .ap.bin firmware file named after it.
    EXPECT_TRUE(fs::exists(path("b-" + number + ".json.ap.bin")));
    EXPECT_GT(fs::file_size(path("t-" + number + ".jsonl")), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("zb-" + number)))) << "links go with boards";
  }
  // No file was made under the unsuffixed names, and nothing was made for a fourth board.
  for (const char* shared : {"b.json", "t.jsonl", "zb", "b-4.json"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(shared)))) << shared;
  }
}

// Boards of one process that differ: each starts with its own --set values
// (read back through the client and the state files) and its own ESP32 MAC
// (read by the flasher once a restart has bridged the port to the ESP32).
TEST_F(ZaltBoardTest, CountedBoardsStartWithTheirOwnValuesAndTheirOwnMacs) {
  // --set without a prefix applies to every board; "2:" applies to board 2 only. The two settings
  // of Offsets_accel_xOffset must leave board 1 at 0.111 and board 2 at 0.222. Boot time 0 lets
  // the flasher reach the ESP32 right after the command.
  BoardProcess process({"--count", "2", "--state", path("b.json"), "--boot-time", "0", "--set",
                        "Offsets_accel_xOffset=0.111", "--set", "2:Offsets_accel_xOffset=0.222",
                        "--set", "2:Batt_cells=6", "--set", "BoardTavikMini_modules_uMux=2"},
                       5s, 2);
  const BoardModel model = defaultModel();
  const int ax = int(*model.findParameter("Offsets_accel_xOffset"));
  // The float literals are widened to double, giving the exact values a float board returns
  // (0.111f is not 0.111). The equality checks then compare exactly.
  const std::vector<double> offsets{0.111f, 0.222f};  // as the board keeps them (float)
  std::vector<std::string> macs;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i + 1);
    const std::string& port = process.ports()[i];
    {
      trov::Messenger messenger(std::make_shared<trov::SerialStream>(port, 115200));
      // The client reads the offset before the restart, while the board is still an autopilot.
      const auto offset = messenger.hub->getParam(ax);
      ASSERT_TRUE(offset.has_value());
      EXPECT_EQ(offset->second, offsets[i]);
      // With the bridge parameter set for every board, command 18 moves each board to bridge mode
      // toward its ESP32.
      EXPECT_EQ(messenger.hub->sendCommand(18).value, trov::Result::SUCCESS);
      messenger.stop();
    }
    std::ostringstream console;
    espflash::Options options;
    options.out = &console;
    options.listPorts = [] { return std::vector<trov::PortEntry>{}; };
    // The flasher reports the chip MAC through this callback. MACs are collected in board order
    // because the loop runs in board order.
    options.chipMac = [&](const std::string& mac) { macs.push_back(mac); };
    ASSERT_NO_THROW(espflash::run({"-p", port, "read_mac"}, options)) << console.str();
  }
  ASSERT_EQ(macs.size(), 2u);
  // The MACs of the two boards differ only in the last byte, one higher for board 2.
  EXPECT_EQ(macs[0], "24:0a:c4:12:34:56") << "board 1 keeps the MAC a single board has";
  EXPECT_EQ(macs[1], "24:0a:c4:12:34:57");
  EXPECT_EQ(process.stop(), 0);

  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i + 1);
    auto state = readState(path("b-" + std::to_string(i + 1) + ".json"));
    std::map<std::string, double> values;
    for (const auto& p : state["parameters"].GetArray()) {
      values[p["name"].GetString()] = p["value"].GetDouble();
    }
    // After shutdown each state file holds its board's own offset, so --set values persist to the
    // state.
    EXPECT_EQ(values.at("Offsets_accel_xOffset"), offsets[i]);
    EXPECT_EQ(values.at("Batt_cells"),
              i == 1 ? 6.0 : double(model.parameters[*model.findParameter("Batt_cells")].value));
    EXPECT_EQ(values.at("Offsets_gyro_xOffset"),
              double(model.parameters[*model.findParameter("Offsets_gyro_xOffset")].value));
    // The last mode is bridge, and the MAC in the state is the one the flasher read.
    EXPECT_EQ(modes(state).back(), "bridge");
    EXPECT_EQ(std::string(state["esp32"]["mac"].GetString()), macs[i]);
  }
}

// A board started in its bootloader (flash erased) takes an upload at once:
// no reset, no erase, and no boot time first (the long boot time would make
// the first write request go unanswered); its restart boots the image.
TEST_F(ZaltBoardTest, BoardStartedInItsBootloaderTakesAnUploadAtOnce) {
  // The 30 s boot time is far longer than the test. A board that tried to boot first would not
  // answer the upload in time.
  BoardProcess board(
      {"--start-in", "bootloader", "--state", path("state.json"), "--boot-time", "30"});
  // Asks for a state file now, without stopping the board.
  board.signal(SIGUSR1);
  // Waits up to about 2 s for the file to appear.
  for (int i = 0; i < 200 && !fs::exists(path("state.json")); ++i)
    std::this_thread::sleep_for(10ms);
  {
    auto erased = readState(path("state.json"));
    EXPECT_STREQ(erased["mode"].GetString(), "bootloader");
    EXPECT_EQ(erased["ap_firmware"]["size"].GetUint(), 0u);
    EXPECT_FALSE(erased["bootloader"]["image_complete"].GetBool());
  }
  Bytes image = pseudoRandom(2000, 5, false);
  std::ostringstream console;
  // `false`: no erase request, since the flash starts erased.
  ASSERT_TRUE(upload(board.port(), image, false, console)) << console.str();
  EXPECT_EQ(board.stop(), 0);
  auto state = readState(path("state.json"));
  // Only two entries. The board was stopped during the 30 s boot after the upload's restart, so it
  // never reached the autopilot.
  EXPECT_EQ(modes(state), (std::vector<std::string>{"bootloader", "booting"}));
  // No erase happened, yet the image is complete.
  EXPECT_EQ(state["bootloader"]["erases"].GetUint(), 0u);
  EXPECT_TRUE(state["bootloader"]["image_complete"].GetBool());
  EXPECT_EQ(std::string(state["ap_firmware"]["md5"].GetString()), base::md5Hex(image))
      << "the image the board boots";
}

TEST_F(ZaltBoardTest, CountedBoardsWithTheSameFaultsDoNotFailInLockStep) {
  // Two boards in one process, with answers corrupted at a rate of 0.5. The same request is sent
  // to each, and the first 24 bytes of the answers must differ.
  BoardProcess process({"--count", "2", "--corrupt-rate", "0.5", "--fault-direction", "tx"}, 5s, 2);
  const Bytes request = trov::Parser::create(Message::REQ_PARAM, Message::encode(reqParam(0)));
  std::vector<Bytes> answers;
  for (const auto& port : process.ports()) {
    trov::SerialPort serial(port, 115200);
    serial.write(request);
    // Each answer must still supply 24 bytes, so the corruption changes bytes without cutting the
    // answer short.
    answers.push_back(serial.readExact(24, 500ms));
    ASSERT_EQ(answers.back().size(), 24u);
  }
  // Equal answers would mean both boards draw the same fault sequence.
  EXPECT_NE(answers[0], answers[1]) << "the same request, corrupted the same way on both boards";
}

// Each fault option is checked against what the host sees for four requests: good answers, whether
// raw bytes arrive at all, and whether the port fails as if unplugged. The state file must record
// the unplug.
TEST_F(ZaltBoardTest, LinkFaultsSilenceCorruptOrUnplugTheBoard) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t answers;  // good frames out of 4 requests
    bool bytesArrive;
    bool unplugged;
  };
  for (const auto& c : std::vector<Case>{
           {"silent after 2 frames", {"--silent-after", "2"}, 2, true, false},
           {"unplugged after 2 frames", {"--hangup-after", "2"}, 2, true, true},
           {"requests lost", {"--drop-rate", "1", "--fault-direction", "rx"}, 0, false, false},
           {"answers corrupted",
            {"--corrupt-rate", "1", "--fault-direction", "tx"},
            0,
            true,
            false},
           {"a sound link", {"--drop-rate", "0"}, 4, true, false},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    // Every case also writes a state file and a link, so the link's removal on unplug can be
    // checked.
    args.insert(args.end(), {"--state", path("state.json"), "--link", path("ttyF")});
    BoardProcess board(args);
    RawLink link(board.port());
    for (int i = 0; i < 4; ++i) link.send(reqParam(i));
    // Four requests, 400 ms. A silent or unplugged board yields exactly the first two answers.
    auto answers = link.receive(4, 400ms);
    EXPECT_EQ(answers.size(), c.answers);
    // Separates dropped requests, where no bytes come back at all, from corrupted answers, where
    // bytes arrive but no frame decodes.
    EXPECT_EQ(link.rawBytes > 0, c.bytesArrive);
    if (c.unplugged) {
      // The host's port fails like an unplugged adapter's, and the node is gone.
      if (!link.failed) link.receive(1, 1000ms);
      // The unplug may come after the four answers were collected. The extra receive of up to 1 s
      // waits for the port to fail before this check.
      EXPECT_TRUE(link.failed);
      EXPECT_FALSE(fs::exists(fs::symlink_status(path("ttyF"))));
    } else {
      // A board that is silent, dropping or corrupting still accepts writes; only an unplug makes
      // the port fail.
      EXPECT_TRUE(link.send(reqParam(0)));
      EXPECT_FALSE(link.failed);
    }
    EXPECT_EQ(board.stop(), 0);
    auto state = readState(path("state.json"));
    // The state file records the unplug even though the host port is gone.
    EXPECT_EQ(state["link"]["unplugged"].GetBool(), c.unplugged);
  }
}

// The board removes its --link on exit only when it is still the symlink the board made. A regular
// file at the path makes start-up fail with status 1 and is left as it was. A stale symlink is
// replaced at start and removed on exit.
TEST_F(ZaltBoardTest, LinkRemovesOnlyWhatTheBoardMade) {
  // What lies at the --link path before the board starts, and what replaces
  // the board's link while it runs.
  enum class Before { Nothing, File, StaleLink };
  // `starts` is whether the board accepts the path. `replacedMeanwhile` is whether the test swaps
  // the link for a regular file while the board runs.
  struct Case {
    const char* what;
    Before before;
    bool replacedMeanwhile;
    bool starts;
    const char* left;  // contents of the regular file left at the path; nullptr: nothing left
  };
  for (const auto& c : std::vector<Case>{
           {"a regular file is refused and kept", Before::File, false, false, "notes"},
           {"a stale link is replaced, then removed", Before::StaleLink, false, true, nullptr},
           {"a file put in the link's place stays", Before::Nothing, true, true, "someone else's"},
       }) {
    SCOPED_TRACE(c.what);
    const std::string link = path("ttyL");
    std::error_code ignored;
    // Cleans up after the previous case; the error code keeps a missing path from throwing.
    fs::remove(link, ignored);
    if (c.before == Before::File) std::ofstream(link) << "notes";
    // The link points at a path that does not exist, so it is dangling from the start.
    if (c.before == Before::StaleLink) fs::create_symlink(path("gone"), link);
    if (!c.starts) {
      // `run` executes the board to completion and captures its status and stderr.
      const auto run = BoardProcess::run({"--link", link});
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("exists and is not a symlink"), std::string::npos) << run.err;
    } else {
      BoardProcess board({"--link", link});
      EXPECT_EQ(fs::read_symlink(link).string(), board.port());
      if (c.replacedMeanwhile) {
        // The board's symlink is swapped for a regular file, so on exit the path no longer holds
        // what the board made.
        fs::remove(link);
        std::ofstream(link) << c.left;
      }
      EXPECT_EQ(board.stop(), 0);
    }
    // A non-null `left` means a regular file with exactly that text must remain. Null means
    // nothing may be left, not even a dangling link.
    if (c.left) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
      EXPECT_EQ(testing::readText(link), c.left);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    }
  }
}

// Lower bounds on how long answers take. A byte-rate limit makes ten answers slow, while a
// turnaround delay on three requests sent together overlaps instead of adding up.
TEST_F(ZaltBoardTest, PacingAndLatencyTakeTheirTime) {
  struct Case {
    std::vector<std::string> args;
    int requests;
    double atLeast;  // seconds the answers cannot arrive faster than
  };
  // 9600 baud carries 960 bytes/s at ten bits per byte. 10 answers of 43 bytes (430 bytes) take
  // about 0.448 s, above the 0.43 s bound. With latency 0.2 the three answers overlap, so the
  // bound is 0.2 s, not 0.6 s.
  for (const auto& c : std::vector<Case>{
           // 10 answers of 43 bytes at 960 bytes/s.
           {{"--baud", "9600"}, 10, 0.43},
           // Each answer waits for the turnaround; they overlap.
           {{"--latency", "0.2"}, 3, 0.2},
       }) {
    SCOPED_TRACE(c.args[0]);
    BoardProcess board(c.args);
    RawLink link(board.port());
    // The clock starts before the requests are sent, so the time measured covers sending,
    // turnaround and pacing.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.requests; ++i) link.send(reqParam(i));
    auto answers = link.receive(static_cast<std::size_t>(c.requests), 3000ms);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(c.requests));
    // Only a minimum is checked; a slow machine may take longer.
    EXPECT_GE(elapsed, c.atLeast);
  }
}

TEST_F(ZaltBoardTest, StateOnSignalAndTrovlinkOverTcp) {
  // Binding to port 0 on loopback lets the kernel choose a free port. Its number is read back and
  // the socket closed so the board can bind it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length);
  int tcpPort = ntohs(a.sin_port);
  ::close(probe);

  // --tcp serves the same board over a TCP socket. The state file here comes from the signal, not
  // from exit.
  BoardProcess board({"--state", path("state.json"), "--tcp", std::to_string(tcpPort)});
  {
    // The client connects over TCP instead of a serial stream.
    trov::Messenger messenger(std::make_shared<trov::NetworkStream>("127.0.0.1", tcpPort));
    EXPECT_EQ(messenger.hub->getParamCount(), static_cast<int>(defaultModel().parameters.size()));
    EXPECT_EQ(messenger.hub->setParam(9.0, "Batt_cells"), std::optional<double>(9.0));
    messenger.stop();
  }
  // SIGUSR1 makes the running board write its state; the board keeps running afterwards.
  board.signal(SIGUSR1);
  bool written = false;
  // Polls up to about 1 s for the file to appear.
  for (int i = 0; i < 100 && !written; ++i) {
    std::this_thread::sleep_for(10ms);
    written = fs::exists(path("state.json"));
  }
  ASSERT_TRUE(written);
  auto state = readState(path("state.json"));
  EXPECT_STREQ(state["mode"].GetString(), "autopilot");
  std::size_t cells = *defaultModel().findParameter("Batt_cells");
  // The write over TCP reached the board's stored parameters.
  EXPECT_EQ(state["parameters"][unsigned(cells)]["value"].GetDouble(), 9.0);
}

TEST_F(ZaltBoardTest, TelemetryReachesTheClientsComponents) {
  // At 20 telemetry updates per second, updates reach at least three components within about a
  // second, including the uptime field of component 0.
  BoardProcess board({"--telemetry-rate", "20"});
  trov::Messenger messenger(std::make_shared<trov::SerialStream>(board.port(), 115200));
  std::mutex mutex;
  std::map<int, std::set<int>> updated;  // component -> fields
  // The callback is registered before connect, so updates arriving during discovery are recorded
  // too. The mutex guards `updated` against the test thread's reads.
  messenger.hub->setOnFieldsChanged(
      [&](std::uint8_t component, const std::vector<std::uint8_t>& fields) {
        std::lock_guard<std::mutex> lock(mutex);
        updated[component].insert(fields.begin(), fields.end());
      });
  // Discovery must finish before `system` and its `uptime` field can be looked up.
  messenger.connect();
  ASSERT_EQ(messenger.hub->components().size(), defaultModel().components.size());
  auto uptime = (*messenger.hub)["system"]->operator[]("uptime");
  ASSERT_NE(uptime, nullptr);
  bool seen = false;
  // Checks up to 100 times, 10 ms apart, taking the lock only for each check.
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> lock(mutex);
    // Component 0 is assumed to be `system`, the name checked in the first test. At least three
    // distinct components must have had fields changed.
    seen = updated[0].count(uptime->index) > 0 && updated.size() >= 3;
  }
  EXPECT_TRUE(seen);
  // The field's value is read under the component's own mutex, the one the hub holds while
  // updating it.
  std::lock_guard<std::recursive_mutex> lock((*messenger.hub)["system"]->mutex);
  ASSERT_TRUE(uptime->value.has_value());
  messenger.stop();
}

TEST_F(ZaltBoardTest, TrovlinkOverUdpAnswersTheSenderOneFramePerDatagram) {
  // The client socket is bound on loopback to a kernel-chosen port, so the board can answer the
  // address the datagram came from.
  int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  // A free port for the board: bind, read, close.
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Starts from the client's address with port 0, so the probe also gets a free loopback port.
  // That number is the board's UDP port.
  sockaddr_in boardAddress = local;
  socklen_t length = sizeof boardAddress;
  ::bind(probe, reinterpret_cast<sockaddr*>(&boardAddress), sizeof boardAddress);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&boardAddress), &length);
  ::close(probe);
  // --udp makes the board listen on that port.
  BoardProcess board({"--udp", std::to_string(ntohs(boardAddress.sin_port))});

  // Two REQ_PARAM frames with one-byte payloads, 255 (count) and 0, packed into a single datagram.
  Bytes twoRequests = trov::Parser::create(Message::REQ_PARAM, Bytes{255});
  Bytes second = trov::Parser::create(Message::REQ_PARAM, Bytes{0});
  twoRequests.insert(twoRequests.end(), second.begin(), second.end());
  // The whole datagram must go out in one sendto.
  ASSERT_EQ(::sendto(client, twoRequests.data(), twoRequests.size(), 0,
                     reinterpret_cast<sockaddr*>(&boardAddress), sizeof boardAddress),
            static_cast<ssize_t>(twoRequests.size()));
  // A 1 s receive timeout, so a missing answer ends the loop instead of blocking.
  timeval tv{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<Bytes> datagrams;
  for (int i = 0; i < 2; ++i) {
    std::uint8_t buffer[512];
    // Each recv returns exactly one datagram, so the two answers are counted separately.
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    datagrams.emplace_back(buffer, buffer + n);
  }
  ::close(client);
  ASSERT_EQ(datagrams.size(), 2u);
  // The count answer is a PARAM_INFO frame with a one-byte payload holding the model's parameter
  // count.
  EXPECT_EQ(datagrams[0], trov::Parser::create(
                              Message::PARAM_INFO,
                              Bytes{static_cast<std::uint8_t>(defaultModel().parameters.size())}));
  // The parameter answer arrives in a datagram of its own, 43 bytes long. The byte at offset 2 is
  // the message id, PARAM.
  EXPECT_EQ(datagrams[1].size(), 43u);
  EXPECT_EQ(datagrams[1][2], Message::PARAM);
}

TEST_F(ZaltBoardTest, CommandLineErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  for (const auto& c : std::vector<Case>{
           {{"--no-such-option"}, 2, "unrecognized option --no-such-option"},
           {{"--baud", "fast"}, 2, "--baud"},
           {{"--b", "1"}, 2, "ambiguous"},
           {{"--latency"}, 2, "needs a value"},
           {{"--fault-direction", "up"}, 2, "rx, tx or both"},
           {{"positional"}, 2, "unrecognized argument"},
           {{"--board", "/nonexistent/board.json"}, 1, "cannot open"},
           {{"--count", "65"}, 2, "--count"},
           {{"--count", "2", "--tcp", "5000"}, 2, "--tcp and --udp serve a single board"},
           {{"--udp", "5000", "--count=3"}, 2, "--tcp and --udp serve a single board"},
           {{"--count", "2", "--log", "/nonexistent/t.jsonl"},
            1,
            "board 1: cannot write the log /nonexistent/t-1.jsonl"},
           {{"--count", "2", "--set", "3:Batt_cells=4"},
            2,
            "--set 3:Batt_cells: there are 2 boards"},
           {{"--start-in", "bootloader", "--esp-only"}, 2, "not with --esp-only"},
           {{"--count", "2", "--set", "2:Batt_cells=99"},
            1,
            "board 2: --set: Batt_cells = 99 is outside its range 1..14"},
       }) {
    // The status and stderr are checked for each case. Status 2 covers bad arguments; status 1
    // covers failures after parsing, such as a missing board file, an unwritable per-board log or
    // a --set value out of range.
    auto o = BoardProcess::run(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    // Only argument errors (status 2) must begin stderr with the usage line.
    if (c.status == 2) {
      EXPECT_EQ(o.err.rfind("usage: zalt-board", 0), 0u) << o.err;
    }
  }
  // --help exits 0 and prints the grouped option list on stdout.
  auto help = BoardProcess::run({"--help"});
  EXPECT_EQ(help.status, 0);
  // One option per line, grouped.
  EXPECT_NE(help.out.find("\nFaults:\n  --seed N "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n  --drop-rate P "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Exit status: 0 "), std::string::npos) << help.out;
  // Each option named here must appear somewhere in the help text.
  for (const char* option :
       {"--board", "--link", "--baud", "--latency", "--seed", "--drop-rate", "--corrupt-rate",
        "--silent-after", "--hangup-after", "--boot-time", "--erase-time", "--state", "--log",
        "--telemetry-rate", "--tcp", "--udp", "--esp-only", "--count"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace sim
