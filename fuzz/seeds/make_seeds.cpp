// Writes the seed corpora of the fuzz targets: known-good inputs made with
// our own encoders and models (the virtual board's answers, the frame
// builders, the description writer) and the documents the unit tests use.
//
//   make_fuzz_seeds OUT_DIR   (fuzz/make-seeds.sh runs it)
//
// Each target's seeds go to OUT_DIR/<target>/ (the target's source name),
// one file per seed, named by what it holds. Existing files are overwritten;
// others are left alone (regression inputs live beside the seeds).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "espflash/testing/test_support.h"
#include "proto/testing/description_samples.h"
#include "espflash/wire.h"
#include "gui/settings.h"
#include "miniloader/bootloader_protocol.h"
#include "miniloader/parser.h"
#include "proto/wire/message.h"
#include "proto/wire/parser.h"
#include "provisioning/parameter_files.h"
#include "sim/autopilot.h"
#include "sim/board_model.h"

namespace {

using trov::Bytes;
using trov::Message;
using trov::Record;

// Every seed path is built under this directory, so main must set it before any generator runs;
// until then it is an empty path.
std::filesystem::path outDir;

// Writes one seed file as raw bytes. The target directory is created first, and create_directories
// leaves an existing one in place. The stream opens with the default truncating mode plus binary,
// so a file of the same name is replaced whole and no byte is translated on the way out.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const auto dir = outDir / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The text overload copies the characters as bytes without a terminator, so embedded NUL bytes in
// the string are written as they are.
void seed(const std::string& target, const std::string& name, const std::string& text) {
  seed(target, name, Bytes(text.begin(), text.end()));
}

// Concatenates the parts in list order. For example, cat({{pick, 0}, frame}) yields the two header
// bytes the frame target reads first, then the frame.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a request record for the given id and sets each field in the order listed.
Record request(std::uint8_t id,
               std::initializer_list<std::pair<const char*, trov::FieldValue>> fields) {
  Record r(id);
  for (const auto& [name, value] : fields) r.set(name, value);
  return r;
}

// ---------------------------------------------------------------- Trovlink

// The virtual board's answer frames to a tour of requests: one of every
// answer the client decodes.
std::vector<Bytes> boardAnswers() {
  // The virtual board answers through this autopilot. Every request is fed at the same instant t0,
  // and only the final poll moves time forward.
  sim::BoardModel model = sim::defaultModel();
  sim::Autopilot::Options options;
  options.telemetryRate = 10;
  options.calibrationSeconds = 0;
  const auto t0 = sim::Clock::now();
  sim::Autopilot autopilot(model, options, t0);
  std::vector<Bytes> frames;
  // Drains the autopilot's output and splits it into frames with a parser made for this call. The
  // loop advances only by what process consumes. Each finished packet is rebuilt with
  // Parser::create, so the seeds hold frames built the way the targets build them.
  auto take = [&] {
    const Bytes out = autopilot.takeOutput();
    trov::Parser parser;
    for (std::size_t at = 0; at < out.size();) {
      at += parser.process(out.data() + at, out.size() - at);
      if (parser.state() == trov::Parser::State::DONE) {
        frames.push_back(trov::Parser::create(parser.packet().id, parser.packet().data));
      }
    }
  };
  // Frames the encoded record, feeds it to the autopilot at t0 and collects the answers at once,
  // so the answer frames come out in request order.
  auto ask = [&](const Record& r) {
    const Bytes frame = trov::Parser::create(r.id, Message::encode(r));
    autopilot.receive(frame.data(), frame.size(), t0);
    take();
  };
  using I = std::int64_t;
  ask(request(Message::REQ_PARAM, {{"number", I{255}}}));
  ask(request(Message::REQ_PARAM, {{"number", I{3}}}));
  ask(request(Message::PARAM,
              {{"number", I{0}}, {"value", 2.5}, {"name", std::string("Batt_cells")}}));
  ask(request(Message::PROTOCOL_REQUEST, {{"protoMajor", I{1}}, {"protoMinor", I{6}}}));
  ask(request(Message::COMPONENT_COUNT_REQUEST, {}));
  // Six components with three fields each: 1 info request, 3 field describes, 3 field requests, 1
  // file describe, 1 file read and 1 file write per component. That makes 60 requests in this
  // loop.
  for (I c = 0; c < 6; ++c) {
    ask(request(Message::COMPONENT_INFO_REQUEST, {{"component", c}}));
    for (I f = 0; f < 3; ++f) {
      ask(request(Message::COMPONENT_FIELD_DESCRIBE, {{"component", c}, {"field", f}}));
      ask(request(Message::COMPONENT_FIELD_REQUEST, {{"component", c}, {"field", f}}));
    }
    ask(request(Message::COMPONENT_FILE_DESCRIBE,
                {{"component", c}, {"file", I{0}}, {"flags", I{3}}}));
    ask(request(Message::COMPONENT_FILE_READ, {{"component", c},
                                               {"file", I{0}},
                                               {"position", I{0}},
                                               {"length", I{96}},
                                               {"fragment", I{48}}}));
    ask(request(Message::COMPONENT_FILE_WRITE,
                {{"component", c}, {"file", I{1}}, {"position", I{0}}, {"data", Bytes{1, 2, 3}}}));
  }
  for (I command : {I{1}, I{18}, I{99}})
    ask(request(Message::SYSTEM_COMMAND, {{"command", command}}));
  // A poll two seconds after t0 collects whatever the autopilot sends only as time passes.
  autopilot.poll(t0 + std::chrono::seconds(2));
  take();
  return frames;
}

// Makes two seeds for each message id found among the board's answers and the two frames added by
// hand.
void frameSeeds() {
  const auto& decoders = Message::inputParsers;
  // Gives the id's position in the iteration order of inputParsers, which is how the frame target
  // turns its first byte into a decoder (data[0] % size, then advance). An id with no decoder gets
  // decoders.size(), which the target's modulo maps to the first decoder.
  auto indexOf = [&](std::uint8_t id) {
    std::size_t i = 0;
    for (const auto& [key, decoder] : decoders) {
      if (key == id) return i;
      ++i;
    }
    return i;
  };
  std::vector<Bytes> frames = boardAnswers();
  // These two ids are added by hand; the board tour does not supply them.
  frames.push_back(trov::Parser::create(Message::COMPONENT_RAW_DATA, Bytes{2, 0xAA, 0x55}));
  frames.push_back(trov::Parser::create(Message::GO_TO_POINT_RESPONSE, Bytes{7}));
  // One seed per message id: the id's first frame; a second seed of each
  // holds two frames after a broken sync pair and is read in pieces.
  std::set<std::uint8_t> seen;
  for (const Bytes& frame : frames) {
    // The id is read from byte 2 of the frame, so this depends on the layout Parser::create
    // produces.
    const std::uint8_t id = frame[2];
    // The insert fails for an id already seen, so only the first frame of each id becomes a seed.
    if (!seen.insert(id).second) continue;
    const std::string name(Message::nameOf(id).value_or("unknown"));
    // First byte: the decoder for the raw input, second: the piece size.
    const auto pick = static_cast<std::uint8_t>(indexOf(id));
    // A second byte of 0 makes the target feed the rest of the input in one piece.
    seed("frame_decode", name, cat({{pick, 0}, frame}));
    // A second byte of 3 gives pieces of 3 bytes, since the target takes data[1] % 8. The three
    // bytes before the frames are the broken sync pair, so the parser has to recover before it
    // finds the two frames.
    seed("frame_decode", name + "-pieces", cat({{pick, 3}, {0x74, 0x74, 0x00}, frame, frame}));
  }
}

void valueSeeds() {
  // type, count, then the wire bytes or the text.
  seed("value_text", "uint32-two", Bytes{8, 2, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  // Type, then count 1, then the value as text.
  seed("value_text", "float-text", Bytes{10, 1, '-', '1', '.', '5', 'e', '3'});
  seed("value_text", "double-list", Bytes{11, 3, '1', ' ', 'n', 'a', 'n', ' ', '-', 'i', 'n', 'f'});
  seed("value_text", "char-text", Bytes{1, 8, 'h', 'e', 'l', 'l', 'o', 0xC3, 0xA9});
  seed("value_text", "bool", Bytes{0, 2, '1', ' ', '0'});
  // The text is the smallest 64-bit signed value, 20 characters long.
  seed("value_text", "int64-min", Bytes{5,   1,   '-', '9', '2', '2', '3', '3', '7', '2', '0',
                                        '3', '6', '8', '5', '4', '7', '7', '5', '8', '0', '8'});
}

// -------------------------------------------------------------- bootloader

void bootloaderSeeds() {
  using miniloader::Parser;
  // The erase body is the two subcommand bytes followed by the guard bytes.
  std::vector<std::uint8_t> erase{miniloader::ERASE_SUBCOMMAND_0, miniloader::ERASE_SUBCOMMAND_1};
  erase.insert(erase.end(), miniloader::ERASE_GUARD.begin(), miniloader::ERASE_GUARD.end());
  const Bytes eraseFrame = Parser::create(0, 1, miniloader::COMMAND_SYSTEM, erase);
  // The write body is the subcommand, four bytes, then CHUNK_SIZE pattern bytes i * 37 truncated
  // to 8 bits. For example, i = 7 gives 259, which is stored as 3.
  Bytes chunk{miniloader::WRITE_SUBCOMMAND, 0x30, 0, 0, 0};
  for (std::size_t i = 0; i < miniloader::CHUNK_SIZE; ++i)
    chunk.push_back(static_cast<std::uint8_t>(i * 37));
  // Index 7 is the third pattern byte, after the five leading bytes.
  chunk[7] = miniloader::FRAME_START;  // a start byte inside a body is data
  const Bytes writeFrame = Parser::create(0, 1, miniloader::COMMAND_WRITE, chunk);
  // Built with no data argument, so the reply has an empty body.
  const Bytes okReply = Parser::create(0, 1, miniloader::STATUS_OK);
  const Bytes badReply = Parser::create(0, 1, 5, Bytes{0x7E});
  // MAX_DATA body bytes, the most the bootloader target accepts in a frame it finds.
  const Bytes longest = Parser::create(9, 9, 9, Bytes(miniloader::MAX_DATA, 0x7E));
  // Differs from okReply only in the lowest bit of its last byte.
  Bytes bad = okReply;
  bad.back() ^= 1;
  // First byte: the piece size (0: all at once).
  seed("bootloader_frame", "erase", cat({{0}, eraseFrame}));
  seed("bootloader_frame", "write-chunk-bytewise", cat({{1}, writeFrame}));
  seed("bootloader_frame", "replies-noise",
       cat({{5}, {0x00, 0x7E}, okReply, bad, badReply, okReply}));
  seed("bootloader_frame", "longest", cat({{7}, longest}));
  seed("bootloader_frame", "restart",
       cat({{0},
            Parser::create(
                0, 1, miniloader::COMMAND_WRITE,
                Bytes(miniloader::RESTART_DATA.begin(), miniloader::RESTART_DATA.end()))}));
}

// ------------------------------------------------------------------- ESP32

using espflash::testing::romReply;

// romReply takes the opcode, value, payload, status and error, the same fields the ESP target's
// replies mode describes.
void espSeeds() {
  const std::string md5 = "0123456789abcdefABCDEF0123456789";
  const Bytes sync = romReply(0x08, 0x20120707, {}, 0, 0);
  // The value holds 0xC0 and 0xDB, the SLIP end and escape bytes, so the encoded frame must carry
  // escape sequences.
  const Bytes readReg = romReply(0x0A, 0xC0DBC0DB, {}, 0, 0);  // escapes in the value
  const Bytes md5Reply = romReply(0x13, 0, Bytes(md5.begin(), md5.end()), 0, 0);
  const Bytes badCrc = romReply(0x11, 0, {}, 1, 0x07);
  const Bytes boot = {'e', 't', 's', ' ', 'J', 'u', 'n', '\r', '\n'};
  // First byte: bit 7 clear = raw stream, low nibble = piece size.
  seed("esp_slip_replies", "raw-sync-noise", cat({{0x00}, boot, sync, sync, sync}));
  seed("esp_slip_replies", "raw-replies-bytewise", cat({{0x01}, readReg, md5Reply, badCrc}));
  // The escape byte 0xDB is followed by 0x00 rather than one of the two valid SLIP escape codes.
  // The sync reply after it shows whether decoding recovers.
  seed("esp_slip_replies", "raw-bad-escape", cat({{0x03}, {0xC0, 0x01, 0xDB, 0x00, 0xC0}, sync}));
  // Bit 7 set: replies described as op, form, payload length, status, error,
  // payload.
  seed("esp_slip_replies", "described",
       Bytes{0x80, 0x08, 0x00, 0x00, 0x00, 0x00,              // SYNC
             0x13, 0x02, 0x04, 0x00, 0x00, 0xC0, 0xDB, 1, 2,  // MD5-ish
             0x11, 0x01, 0x00, 0x01, 0x07});                  // size lies
}

// ------------------------------------------------------ description cache

void cacheSeeds() {
  const std::string good = trov::testing::DESCRIPTION_ONE_LINE;
  const std::string pretty = trov::testing::DESCRIPTION_LAID_OUT;
  const std::string everyBound =
      "{\"fields\": [{\"field\": 0, \"type\": 0, \"size\": 1, \"flags\": 0, \"name\": "
      "\"f\\u00e90\", \"scale\": 0, "
      "\"unit\": \"u\\\"0\", \"min\": false, \"max\": true}, {\"field\": 1, \"type\": 1, \"size\": "
      "1, \"flags\": 1, "
      "\"name\": \"c\", \"scale\": -1, \"unit\": \"\", \"min\": \"A\", \"max\": \"\\u00e9\"}, "
      "{\"field\": 2, \"type\": 7, "
      "\"size\": 1, \"flags\": 2, \"name\": \"i\", \"scale\": -2, \"unit\": \"\", \"min\": "
      "-9223372036854775808, "
      "\"max\": 9223372036854775807}, {\"field\": 5, \"type\": 11, \"size\": 2, \"flags\": 5, "
      "\"name\": \"d\", "
      "\"scale\": -5, \"unit\": \"\", \"min\": [0.1, -Infinity], \"max\": [Infinity, 5e-324]}, "
      "{\"field\": 6, "
      "\"type\": 3, \"size\": 3, \"flags\": 6, \"name\": \"s\", \"scale\": 0, \"unit\": \"\", "
      "\"min\": null, \"max\": "
      "null}, {\"field\": 9, \"type\": 11, \"size\": 1, \"flags\": 1, \"name\": \"n\", \"scale\": "
      "0, \"unit\": \"\", "
      "\"min\": NaN, \"max\": 1.0}], \"files\": [{\"file\": 4, \"status\": 1}, {\"file\": 0, "
      "\"status\": 3}]}";
  seed("component_cache", "one-field", good);
  seed("component_cache", "pretty", pretty);
  seed("component_cache", "every-bound", everyBound);
  // A document, NUL, then a telemetry payload for its fields.
  seed("component_cache", "one-field-telemetry",
       good + std::string("\0", 1) + std::string("\x00\x00\x00\x00\x44", 5));
  // The explicit length of 14 keeps the embedded NUL bytes. The first NUL is the separator, and
  // the 13 bytes after it are the telemetry payload.
  seed("component_cache", "every-bound-telemetry",
       everyBound + std::string("\0\0\x01\x01\x41\x02\x00\x00\x00\x00\x00\x00\x00\x80", 14));
}

// --------------------------------------------------------------- board file

void boardSeeds() {
  // The board file laid out over several lines, with every top-level section filled in.
  seed("board_file", "readme",
       "{\n  \"protocol\": {\"major\": 1, \"minor\": 6, \"firmware\": 786, \"uavType\": 3, "
       "\"uavNumber\": 40213},\n"
       "  \"parameters\": [{\"name\": \"Batt_cells\", \"value\": 4, \"min\": 1, \"max\": 14, "
       "\"integer\": true}],\n"
       "  \"bridge\": {\"tavik_mini\": {\"BoardTavikMini_modules_uMux\": 2}},\n"
       "  \"components\": [\n"
       "    {\"name\": \"imu\", \"type\": 2, \"form\": \"info\", \"swMajor\": 2, \"swMinor\": 4, "
       "\"swRevision\": 19,\n"
       "     \"fields\": [{\"name\": \"rate\", \"type\": \"uint16\", \"flags\": 7, \"unit\": "
       "\"Hz\", \"scale\": 0,\n"
       "                 \"min\": 100, \"max\": 8000, \"value\": 1000, \"telemetry\": false}],\n"
       "     \"files\": [{\"file\": 0, \"name\": \"log\", \"readable\": true, \"writable\": false, "
       "\"text\": \"hello\"}]}\n"
       "  ]\n}\n");
  // Field types are given both by name and by number, with scalar and array bounds and values.
  seed("board_file", "every-type",
       "{\"components\": [{\"name\": \"all\", \"fields\": ["
       "{\"name\": \"b\", \"type\": \"bool\", \"min\": false, \"max\": true, \"value\": true},"
       "{\"name\": \"t\", \"type\": \"char\", \"size\": 8, \"min\": \" \", \"max\": \"~\", "
       "\"value\": \"label\"},"
       "{\"name\": \"i8\", \"type\": 2, \"min\": -128, \"max\": 127, \"value\": -5},"
       "{\"name\": \"u16\", \"type\": 3, \"size\": 3, \"min\": [0, 0, 0], \"max\": 100, \"value\": "
       "[1, 2, 3]},"
       "{\"name\": \"i32\", \"type\": \"int32\", \"size\": 2, \"min\": -9, \"max\": 9, \"value\": "
       "[0, 1], \"telemetry\": true},"
       "{\"name\": \"u64\", \"type\": \"uint64\", \"min\": 0, \"max\": 18446744073709551615, "
       "\"value\": 7},"
       "{\"name\": \"f\", \"type\": \"float\", \"unit\": \"\\u00b0C\", \"scale\": -1, \"min\": "
       "-40, \"max\": 85, \"value\": 21.5},"
       "{\"name\": \"d\", \"type\": 11, \"flags\": 1, \"min\": -Infinity, \"max\": Infinity, "
       "\"value\": 1e-300}],"
       "\"files\": [{\"file\": 3, \"writable\": true, \"hex\": \"00ff7e74\", \"maxSize\": 64}]}]}");
  // Parameter lines with a line starting with '#', leading blanks, a blank line and extra columns
  // after the values.
  seed("board_file", "parameter-lines",
       "# test\n  Alpha = 1.5\nBeta=3 0 5 int # whole\n\nGamma = -2e-5 -1 1\nDelta = 7 0 10 "
       "integer\n");
  seed("board_file", "bridge-sets",
       "{\"parameters\": [{\"name\": \"BoardTavikMini_modules_uMux\", \"value\": 2}], "
       "\"bridge\": {\"tavik_mini\": {\"BoardTavikMini_modules_uMux\": 2}, \"other\": {}}}");
}

// ---------------------------------------------------------------- streams

void streamSeeds() {
  // The frame has an empty payload, so it is 6 bytes long, the payload size plus 6 that the frame
  // target checks.
  const Bytes frame = trov::Parser::create(Message::COMPONENT_COUNT_REQUEST, Bytes{});
  // TCP: 0, form (bit 0: modem address, bit 1: modem port, bits 2..7: piece
  // size - 1), address and port (32 bits each), then what the peer sends.
  seed("network_streams", "tcp-direct", cat({{0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, frame}));
  // Form 0x03 sets both values: the address word 3,0,0,0 is 3 and the port word is 5. The peer
  // must see "3:5\n" first, and the piece size is again 1.
  seed("network_streams", "tcp-modem-3-5",
       cat({{0x00, 0x03, 3, 0, 0, 0, 5, 0, 0, 0}, frame, frame}));
  // Form 0x05 sets the address but not the port, so no routing line is sent. The piece size is (5
  // >> 2) % 64 + 1 = 2.
  seed("network_streams", "tcp-one-modem-value",
       cat({{0x00, 0x05, 3, 0, 0, 0, 5, 0, 0, 0}, frame}));
  // Form 0xFF reads the address as -1 and the port word 0x80000000 as the smallest 32-bit int. The
  // piece size is 64, and nothing is left for the peer to send, since all 9 remaining bytes are
  // header.
  seed("network_streams", "tcp-negative-modem",
       Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80});
  // UDP: 1, then datagrams: form (low bits % 96: size, bit 7: another host),
  // bytes.
  Bytes udp{0x01, static_cast<std::uint8_t>(frame.size())};
  // The size byte is 6, below 96 with bit 7 clear, so the datagram comes from the peer host and
  // must be read back whole.
  udp.insert(udp.end(), frame.begin(), frame.end());
  // 65 bytes from the peer host is one more than a read may return, so this datagram must be
  // dropped.
  udp.push_back(65);
  udp.insert(udp.end(), 65, 0x74);
  udp.push_back(0x80 | 6);
  udp.insert(udp.end(), frame.begin(), frame.end());
  udp.push_back(64);
  udp.insert(udp.end(), 64, 0x72);
  udp.push_back(0);
  seed("network_streams", "udp-datagrams", udp);
}

}  // namespace

// ------------------------------------------------------------ provisioning

void parameterFileSeeds() {
  // A written file, and the unit tests' texts.
  std::string written;
  // -0.0 and a float widened to double test the target's bit-for-bit read-back. 1.5e+16 and 1e-05
  // test the exponent forms the writer produces.
  for (const auto& [name, value] :
       std::vector<zalt::Parameter>{{"Offsets_accel_xOffset", -0.0},
                                    {"Offsets_accel_yOffset", static_cast<double>(0.1f)},
                                    {"Batt_cells", 4.0},
                                    {"Gain", 1e-05},
                                    {"Far", 1.5e+16}}) {
    written += zalt::parameter_line(name, value);
  }
  seed("parameter_file", "written", written);
  // Text around and between the pairs, a CRLF ending, several pairs on one line and a value too
  // large for a float.
  seed("parameter_file", "lenient",
       "header line\n\n  x = 4  trailing\na-b=5 k=12abc=5\r\n"
       "k=-12.250e-2; gain=1e+05 k=1.5E3 k=5.e3 a=1e999\n");
  // Cases the parameter target counts as errors: a comma or second point before a digit, a point
  // before a digit, a '+' sign, the Unicode minus and fullwidth plus, "+inf" and "-nan", "nanny",
  // and values followed by a comma or point.
  seed("parameter_file", "refusals",
       "Pid_rate_roll_ff=0,5\nBoardTavik_ledBrightness=0.75.5\nPid_rate_roll_i=.5\n"
       "a=+0.5 b=-.5\r\nc=\u22120.5 d=\uff0b1 e=+inf f=-nan\nUnset=nan Low=-inf High=inf\n"
       "x = word y=nanny z=1, w=2.\n");
  // Starts with the UTF-8 byte order mark. It has non-ASCII names and digits, plus a no-break
  // space and an em space where blanks go.
  seed("parameter_file", "unicode",
       "\xef\xbb\xbf"
       "größe=2\nпараметр_1 = 3\n温度=5 x²=4 ٣=1 k\u00a0=\u20031\n");
}

void argumentSeeds() {
  // Arguments separated by NUL bytes, as the target splits them.
  auto args = [](std::initializer_list<std::string> list) {
    // Joins the arguments with a NUL between each pair and none at either end; an empty list gives
    // an empty string.
    std::string out;
    for (const std::string& a : list) out += (out.empty() ? "" : std::string(1, '\0')) + a;
    return out;
  };
  seed("arguments", "flags", args({"--gui", "--tr_reset", "--esp_erase", "--tr_dump_parameters"}));
  seed("arguments", "values",
       args({"--tr_baud", "57600", "--target=common", "--esp_firmware", "-", "--sys_wait_esp_boot",
             "-3", "--port", "/dev/ttyUSB1", "--port=COM3"}));
  seed("arguments", "errors", args({"--tr_write=x", "--esp_baudrate", "99999999999", "-x"}));
  seed("arguments", "help", args({"--tr_firmware=a.bin", "-h"}));
}

// ------------------------------------------------------------------ window

void settingsSeeds() {
  seed("settings_file", "written",
       zalt::gui::settings_text({{"port", std::string("/dev/ttyUSB0")},
                                 {"firmware", std::string("größe \"fw\".bin")},
                                 {"baudrate", 921600LL},
                                 {"negative", -9223372036854775807LL - 1},
                                 {"erase", true},
                                 {"reset", false}}));
  // A key with an escaped NUL, a surrogate pair, an unsigned 64-bit maximum and the key "k" three
  // times.
  seed("settings_file", "other-json",
       "{\"a\": [1, 2], \"b\": {\"c\": null}, \"d\": 1.5, \"e\": 18446744073709551615,"
       " \"k\\u0000\": \"\\ud83d\\ude00\", \"k\": 1, \"k\": \"again\"}");
  // A valid JSON document whose top level is an array, not an object.
  seed("settings_file", "not-object", "[\"port\", 1]");
}

int main(int argc, char** argv) {
  // Exactly one argument is needed; otherwise main writes the usage line and exits with status 2
  // before writing anything.
  if (argc != 2) {
    std::cerr << "usage: make_fuzz_seeds OUT_DIR\n";
    return 2;
  }
  outDir = argv[1];
  // Each generator writes only its own target directories, so the order of these calls does not
  // change what ends up on disk.
  frameSeeds();
  valueSeeds();
  bootloaderSeeds();
  espSeeds();
  cacheSeeds();
  boardSeeds();
  streamSeeds();
  parameterFileSeeds();
  argumentSeeds();
  settingsSeeds();
  return 0;
}
