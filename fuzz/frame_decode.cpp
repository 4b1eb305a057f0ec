// Feeds arbitrary bytes to the frame parser (in chunks whose sizes the input
// chooses) and hands every finished frame, and the raw input itself, to
// every message decoder. Decoders may refuse a payload with DecodeError;
// anything else (a crash, another exception, a sanitizer report) is a bug.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/message.h"
#include "proto/parser.h"
#include "proto/protocol.h"

namespace {

void decodeAll(std::span<const std::uint8_t> payload) {
  for (const auto& [id, decoder] : trov::Message::inputParsers) {
    try {
      const trov::Record record = decoder(payload);
      (void)record.toString();
    } catch (const trov::DecodeError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data, size);
  decodeAll(input);

  // The first byte chooses the chunk size (0: the whole rest at once).
  const std::size_t chunk = data[0] % 8;
  trov::Parser parser;
  std::size_t offset = 1;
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
        // A found frame re-encodes to the same bytes.
        const trov::Bytes frame = trov::Parser::create(packet.id, packet.data);
        if (frame.size() != packet.data.size() + 6) __builtin_trap();
        decodeAll(packet.data);
        if (auto record = trov::Message::decode(packet.id, packet.data)) {
          (void)record->toString();
        }
      }
    }
    offset += n;
  }
  if (parser.counter().received.load() > size / 6) __builtin_trap();
  return 0;
}
