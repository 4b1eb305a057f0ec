// Feeds arbitrary bytes to the frame parser (in chunks whose size the input
// chooses) and to the message decoders: the first byte picks one decoder for
// the raw input, and every frame the parser finds goes to the decoder of its
// id. Decoders may refuse a payload with DecodeError; anything else (a crash,
// another exception, a sanitizer report, a parser that stops advancing) is a
// bug.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <iterator>
#include <span>

#include "proto/wire/message.h"
#include "proto/wire/parser.h"

namespace {

void decode(trov::Decoder decoder, std::span<const std::uint8_t> payload) {
  try {
    const trov::Record record = decoder(payload);
    (void)record.toString();
  } catch (const trov::DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& decoders = trov::Message::inputParsers;
  auto pick = decoders.begin();
  std::advance(pick, data[0] % decoders.size());
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  decode(pick->second, rest);

  // A frame built around (the start of) the input is found again, whole.
  {
    const auto payload = rest.first(std::min<std::size_t>(rest.size(), 255));
    const trov::Bytes frame = trov::Parser::create(pick->first, payload);
    trov::Parser parser;
    if (parser.process(frame) != frame.size() || parser.state() != trov::Parser::State::DONE ||
        parser.packet().id != pick->first ||
        !std::equal(payload.begin(), payload.end(), parser.packet().data.begin(),
                    parser.packet().data.end())) {
      __builtin_trap();
    }
  }

  // The second byte chooses the chunk size (0: the whole rest at once).
  const std::size_t chunk = data[1] % 8;
  trov::Parser parser;
  std::size_t offset = 2;
  while (offset < size) {
    const std::size_t n = chunk == 0 ? size - offset : std::min(chunk, size - offset);
    std::size_t done = 0;
    while (done < n) {
      const std::size_t used = parser.process(data + offset + done, n - done);
      if (used == 0) __builtin_trap();  // would never advance
      done += used;
      if (parser.state() == trov::Parser::State::DONE) {
        const auto& packet = parser.packet();
        if (packet.data.size() != packet.length) __builtin_trap();
        if (trov::Parser::create(packet.id, packet.data).size() != packet.data.size() + 6) {
          __builtin_trap();
        }
        const auto found = decoders.find(packet.id);
        if (found != decoders.end()) decode(found->second, packet.data);
      }
    }
    offset += n;
  }
  if (parser.counter().received.load() + parser.counter().errors.load() > size / 6) {
    __builtin_trap();
  }
  return 0;
}
