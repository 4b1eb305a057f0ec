/*
 * Checks the codec against hand-worked frames, the checksum's wrapping and splitting, and the
 * decoder over streams of noise, broken sync, failed checksums and several chunkings. feed()
 * stands in for the stream handler, so most process() tests go through its loop: call process,
 * take a DONE packet, then continue with the rest.
 */
#include "proto/wire/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace trov {
namespace {

using State = Parser::State;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Frame {
  std::uint8_t id;
  Bytes data;
  bool operator==(const Frame&) const = default;
};

// Feeds bytes as the stream handler does (process, take a DONE packet, drop
// what was consumed, go on), in chunks of at most `chunk` bytes (0: whole).
std::vector<Frame> feed(Parser& parser, const Bytes& bytes, std::size_t chunk = 0) {
  std::vector<Frame> frames;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t n =
        chunk == 0 ? bytes.size() - offset : std::min(chunk, bytes.size() - offset);
    std::size_t done = 0;
    while (done < n) {
      // process() may stop early after a good frame, so the inner loop calls again on the
      // remainder of the chunk.
      const std::size_t used = parser.process(bytes.data() + offset + done, n - done);
      // Non-empty input always consumes at least one byte; otherwise this loop would never end.
      EXPECT_GT(used, 0u);
      done += used;
      // The packet is copied now because the next byte processed resets it.
      if (parser.state() == State::DONE) {
        frames.push_back({parser.packet().id, parser.packet().data});
      }
    }
    offset += n;
  }
  return frames;
}

TEST(ParserCreate, BuildsKnownFrames) {
  struct Case {
    std::uint8_t id;
    Bytes payload;
    Bytes frame;
  };
  // For id 54 and payload 0x12 the sums run 0x36/0x36, 0x37/0x6D, 0x49/0xB6; raising the payload
  // byte by one raises both A and B by one.
  const Case cases[] = {
      {41, {}, {0x74, 0x72, 0x29, 0x00, 0x29, 0x52}},
      {54, {0x12}, {0x74, 0x72, 0x36, 0x01, 0x12, 0x49, 0xB6}},
      {54, {0x13}, {0x74, 0x72, 0x36, 0x01, 0x13, 0x4A, 0xB7}},
      {34, {0x01, 0x06}, {0x74, 0x72, 0x22, 0x02, 0x01, 0x06, 0x2B, 0x96}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parser::create(c.id, c.payload), c.frame) << "id " << int(c.id);
  }
}

TEST(ParserCreate, LongestPayloadFitsAndOneMoreIsRefused) {
  const Bytes longest(255, 0xA5);
  const Bytes frame = Parser::create(200, longest);
  // 261 is 255 payload bytes plus the six bytes of OVERHEAD.
  ASSERT_EQ(frame.size(), 261u);
  Parser parser;
  const auto frames = feed(parser, frame);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Frame{200, longest}));

  // 256 no longer fits the one-byte length.
  EXPECT_THROW(Parser::create(200, Bytes(256, 0)), ProtocolError);
}

TEST(ParserCrc, SumsWrapAt256AndContinueOverPieces) {
  // 0xFF, 0x01: A = FF, B = FF; then A = 00, B = FF. Sums taken modulo 255
  // would give a different pair.
  EXPECT_EQ(Parser::crc({0, 0}, Bytes{0xFF, 0x01}), (Parser::Checksum{0x00, 0xFF}));

  std::mt19937 rng(7);
  Bytes data(300);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const auto whole = Parser::crc({0, 0}, data);
  // Cuts at 0 and 300 leave one side empty, which must hand back the pair it started from
  // unchanged.
  for (std::size_t cut : {0u, 1u, 2u, 150u, 299u, 300u}) {
    const std::span<const std::uint8_t> all(data);
    const auto first = Parser::crc({0, 0}, all.first(cut));
    EXPECT_EQ(Parser::crc(first, all.subspan(cut)), whole) << "cut at " << cut;
  }
}

// Cases of byte streams and the frames that must come out of them.
struct StreamCase {
  const char* name;
  Bytes input;
  std::vector<Frame> frames;
  std::uint64_t received;
  std::uint64_t errors;
};

std::vector<StreamCase> streamCases() {
  const Bytes a = Parser::create(7, {1, 2, 3});
  const Bytes b = Parser::create(42, {9});
  const Bytes empty = Parser::create(41, Bytes{});
  Bytes swapped = a;
  std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
  // Guards that A and B differ for this frame; equal sums would make the swap a no-op and leave
  // the frame valid.
  EXPECT_NE(swapped, a);
  // A stray sync pair in noise declaring 7 payload bytes swallows the
  // genuine frame that follows it (7 + 2 checksum bytes = its 9 bytes) and
  // fails its checksum; the frame after that is found.
  const Bytes stray = {0x74, 0x72, 0x01, 0x07};
  // In the 74 74 72 case the second 0x74 is rejected as a second sync byte, the 0x72 then arrives
  // at position 0, and frame a holds no other 0x74, so nothing is found and no error is counted.
  // After a failed frame the very next byte starts a new search, which is why the empty frame
  // right behind it is still found.
  return {
      {"noise then two frames",
       concat({{0x00, 0x74, 0x55, 0x72}, a, b}),
       {{7, {1, 2, 3}}, {42, {9}}},
       2,
       0},
      {"zero-length frame", empty, {{41, {}}}, 1, 0},
      {"74 74 72 does not start a frame", concat({{0x74}, a}), {}, 0, 0},
      {"74, other byte, then a frame", concat({{0x74, 0x10}, a}), {{7, {1, 2, 3}}}, 1, 0},
      {"swapped checksum fails, next frame found", concat({swapped, b}), {{42, {9}}}, 1, 1},
      {"frame right after a failed one", concat({swapped, empty, b}), {{41, {}}, {42, {9}}}, 2, 1},
      {"sync pair in noise swallows the next frame", concat({stray, a, b}), {{42, {9}}}, 1, 1},
      {"sync pair inside a payload is data",
       Parser::create(3, {0x74, 0x72, 0x74, 0x72}),
       {{3, {0x74, 0x72, 0x74, 0x72}}},
       1,
       0},
  };
}

TEST(ParserProcess, FindsFramesWhateverTheChunking) {
  for (const StreamCase& c : streamCases()) {
    // Chunk 1 puts every state change at a call boundary; 0 feeds the whole input at once.
    for (std::size_t chunk : {0u, 1u, 2u, 5u}) {
      Parser parser;
      EXPECT_EQ(feed(parser, c.input, chunk), c.frames) << c.name << ", chunk " << chunk;
      EXPECT_EQ(parser.counter().received.load(), c.received) << c.name;
      EXPECT_EQ(parser.counter().errors.load(), c.errors) << c.name;
    }
  }
}

TEST(ParserProcess, ReturnsRightAfterEachGoodFrame) {
  const Bytes noise = {0x01, 0x74, 0x02, 0x72};
  const Bytes a = Parser::create(7, {1, 2, 3});
  const Bytes b = Parser::create(8, Bytes{});
  const Bytes input = concat({noise, a, b});
  Parser parser;
  std::size_t used = parser.process(input);
  // The noise never syncs: its 0x74 is followed by 0x02, and the 0x72 at position 0 is ignored.
  EXPECT_EQ(used, noise.size() + a.size());
  EXPECT_EQ(parser.state(), State::DONE);
  EXPECT_EQ(parser.packet().id, 7);
  EXPECT_EQ(parser.packet().length, 3);

  const std::span<const std::uint8_t> rest = std::span(input).subspan(used);
  // b completes on the last byte, so the count equals the whole remainder.
  EXPECT_EQ(parser.process(rest), b.size());
  EXPECT_EQ(parser.state(), State::DONE);
  EXPECT_EQ(parser.packet().id, 8);
  EXPECT_TRUE(parser.packet().data.empty());
}

TEST(ParserProcess, FinishedFrameStaysUntilTheNextByte) {
  const Bytes a = Parser::create(7, {1, 2, 3});
  Parser parser;
  ASSERT_EQ(parser.process(a), a.size());
  // An empty call processes no byte, so the deferred reset does not run.
  EXPECT_EQ(parser.process(nullptr, 0), 0u);
  EXPECT_EQ(parser.state(), State::DONE);
  EXPECT_EQ(parser.packet().data, (Bytes{1, 2, 3}));

  const Bytes noise = {0x00};
  // This one byte triggers the reset before it is examined in SYNC.
  EXPECT_EQ(parser.process(noise), 1u);
  EXPECT_EQ(parser.state(), State::SYNC);
  EXPECT_TRUE(parser.packet().data.empty());
}

TEST(ParserProcess, FailedFrameEndsInErrorAtBufferEnd) {
  Bytes bad = Parser::create(7, {1});
  // Flipping a bit of B fails the checksum; with no good frame the whole buffer is consumed.
  bad.back() ^= 0x01;
  Parser parser;
  EXPECT_EQ(parser.process(bad), bad.size());
  EXPECT_EQ(parser.state(), State::ERROR);
  EXPECT_EQ(parser.counter().errors.load(), 1u);
}

TEST(ParserProcess, WalksTheStatesOfOneFrame) {
  const Bytes frame = Parser::create(5, {0xAA, 0xBB});
  // The state after each byte; the first sync byte only sets position to 1, so SYNC stays.
  const State expected[] = {State::SYNC,    State::ID,       State::LENGTH,   State::PAYLOAD,
                            State::PAYLOAD, State::CHECKSUM, State::CHECKSUM, State::DONE};
  Parser parser;
  EXPECT_EQ(parser.state(), State::SYNC);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    parser.process(&frame[i], 1);
    EXPECT_EQ(parser.state(), expected[i]) << "after byte " << i;
  }
}

TEST(ParserCounters, UntouchedByNoiseBrokenSyncAndReset) {
  Parser parser;
  const Bytes good = Parser::create(1, {2});
  Bytes bad = good;
  // Index 4 is the payload byte, after the sync pair, id and length.
  bad[4] ^= 0xFF;
  feed(parser, concat({good, bad}));
  ASSERT_EQ(parser.counter().received.load(), 1u);
  ASSERT_EQ(parser.counter().errors.load(), 1u);

  // None of these bytes completes a checksum, so both counters keep the values asserted above.
  feed(parser, {0x00, 0x74, 0x00, 0x74, 0x74, 0x72, 0x01});  // noise, broken sync, partial
  parser.reset();
  EXPECT_EQ(parser.state(), State::SYNC);
  EXPECT_EQ(parser.position(), 0u);
  EXPECT_EQ(parser.counter().received.load(), 1u);
  EXPECT_EQ(parser.counter().errors.load(), 1u);

  // After the reset a frame is found from scratch.
  EXPECT_EQ(feed(parser, good).size(), 1u);
}

TEST(ParserProcess, RandomFramesAmidNoiseSurviveRoundTrip) {
  std::mt19937 rng(12345);
  Bytes input;
  std::vector<Frame> sent;
  for (int i = 0; i < 200; ++i) {
    // Sizes 0 to 255 cover both the empty payload and the longest one.
    Bytes payload(rng() % 256);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    const auto id = static_cast<std::uint8_t>(rng());
    const Bytes frame = Parser::create(id, payload);
    input.insert(input.end(), frame.begin(), frame.end());
    sent.push_back({id, payload});
    // Noise free of 0x74 cannot start a frame.
    for (unsigned n = rng() % 4; n > 0; --n)
      input.push_back(static_cast<std::uint8_t>(rng() % 0x70));
  }
  Parser parser;
  // A chunk of 17 splits frames and noise at positions unrelated to frame boundaries.
  EXPECT_EQ(feed(parser, input, 17), sent);
  // Zero errors shows the decoder never synced on noise or lost a frame boundary.
  EXPECT_EQ(parser.counter().errors.load(), 0u);
}

}  // namespace
}  // namespace trov
