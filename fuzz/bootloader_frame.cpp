// Feeds arbitrary bytes to the bootloader's frame receiver, in pieces whose
// size the first byte chooses, once with a frame callback and once without
// (update() returning one frame at a time and keeping the rest). Both ways
// must find the same frames; every frame found must carry at most MAX_DATA
// bytes and come back unchanged when built again and received on its own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "miniloader/bootloader_protocol.h"
#include "miniloader/parser.h"

namespace {

using miniloader::Message;
using miniloader::Parser;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 16;  // 0: everything at once
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  std::vector<Message> withCallback;
  Parser callbackParser([&](std::uint8_t number, std::uint8_t address, std::uint8_t command,
                            const trov::Bytes& bytes) {
    withCallback.push_back(Message{number, address, command, bytes});
  });
  std::vector<Message> oneByOne;
  Parser plainParser;
  std::size_t offset = 0;
  while (offset < input.size()) {
    const std::size_t n = piece == 0 ? input.size() : std::min(piece, input.size() - offset);
    const auto chunk = input.subspan(offset, n);
    check(!callbackParser.update(chunk));
    for (auto frame = plainParser.update(chunk); frame; frame = plainParser.update({})) {
      oneByOne.push_back(*frame);
    }
    offset += n;
  }
  check(withCallback == oneByOne);
  check(callbackParser.state() == plainParser.state());
  // A frame takes at least five bytes (start, length, three body bytes) and
  // the CRC byte.
  check(oneByOne.size() <= input.size() / 6);

  for (const Message& m : oneByOne) {
    check(m.data.size() <= miniloader::MAX_DATA);
    const trov::Bytes frame = Parser::create(m.number, m.address, m.command, m.data);
    Parser again;
    const auto found = again.update(frame);
    check(found && *found == m && again.state() == Parser::State::IDLE);
  }

  plainParser.reset();
  check(plainParser.state() == Parser::State::IDLE && !plainParser.update({}));
  return 0;
}
