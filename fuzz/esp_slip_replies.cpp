// The ESP32 ROM loader's receive side: SLIP decoding of a stream of replies
// and their decoding (response header, status bytes, error texts).
//
// The first byte chooses the form of the rest and the size of the pieces the
// decoder is fed:
//  - raw (bit 7 clear): the rest is the byte stream itself. Every packet the
//    decoder finds must stay within MAX_FRAME, be SLIP-encoded back to a
//    frame that decodes to itself alone, and decode as a reply or not
//    without failing.
//  - replies (bit 7 set): the rest describes replies, five bytes each plus a
//    payload: opcode, form, payload length, status, error. Form bit 0 makes
//    the size field lie, bit 1 puts noise (the next bytes, up to the form's
//    high nibble) before the reply. The target encodes them as the ROM
//    would; the decoder must find every reply in order (noise may add
//    packets of its own) and decode each to exactly what was encoded.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "espflash/wire.h"

namespace {

using espflash::wire::Bytes;
namespace wire = espflash::wire;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<Bytes> decode(const Bytes& stream, std::size_t piece) {
  wire::SlipDecoder decoder;
  std::vector<Bytes> packets;
  for (std::size_t offset = 0; offset < stream.size();) {
    const std::size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size() - offset);
    decoder.feed(stream.data() + offset, n, packets);
    offset += n;
  }
  return packets;
}

void decodeReply(const Bytes& packet) {
  const auto response = wire::parseResponse(packet);
  if (!response) return;
  check(response->data.size() + 8 == packet.size());
  (void)wire::opName(response->op);
  for (std::size_t statusBytes : {2u, 4u}) {
    const auto status = wire::splitStatus(*response, statusBytes);
    check(status.has_value() == (response->data.size() >= statusBytes));
    if (status) {
      check(status->payload.size() + statusBytes == response->data.size());
      (void)wire::romErrorText(status->error);
    }
  }
}

struct Reply {
  std::uint8_t op = 0;
  std::uint32_t value = 0;
  Bytes payload;
  std::uint8_t status = 0;
  std::uint8_t error = 0;
  bool truthful = true;
  Bytes packet;
};

void replies(std::span<const std::uint8_t> in, std::size_t piece) {
  std::vector<Reply> sent;
  Bytes stream;
  std::size_t at = 0;
  while (at + 5 <= in.size()) {
    Reply r;
    r.op = in[at];
    const std::uint8_t form = in[at + 1];
    const std::size_t length = std::min<std::size_t>(in[at + 2], in.size() - at - 5);
    r.status = in[at + 3];
    r.error = in[at + 4];
    at += 5;
    r.payload.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    r.value = static_cast<std::uint32_t>(r.op) * 0x01000193u ^ form;
    r.truthful = (form & 1) == 0;
    if (form & 2) {
      const std::size_t noise = std::min<std::size_t>(form >> 4, in.size() - at);
      stream.insert(stream.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                    in.begin() + static_cast<std::ptrdiff_t>(at + noise));
      at += noise;
    }
    const std::size_t dataSize = r.payload.size() + 4;
    const std::size_t sizeField = r.truthful ? dataSize : (dataSize + 1 + form) & 0xFFFF;
    r.truthful = sizeField == dataSize;
    r.packet = {0x01, r.op, static_cast<std::uint8_t>(sizeField),
                static_cast<std::uint8_t>(sizeField >> 8)};
    wire::putWord(r.packet, r.value);
    r.packet.insert(r.packet.end(), r.payload.begin(), r.payload.end());
    for (std::uint8_t b : {r.status, r.error, std::uint8_t{0}, std::uint8_t{0}})
      r.packet.push_back(b);
    const Bytes frame = wire::slipEncode(r.packet);
    stream.insert(stream.end(), frame.begin(), frame.end());
    sent.push_back(std::move(r));
  }

  const std::vector<Bytes> packets = decode(stream, piece);
  std::size_t next = 0;
  for (const Bytes& packet : packets) {
    decodeReply(packet);
    if (next < sent.size() && packet == sent[next].packet) ++next;
  }
  check(next == sent.size());

  for (const Reply& r : sent) {
    const auto response = wire::parseResponse(r.packet);
    check(response.has_value() == r.truthful);
    if (!response) continue;
    check(response->op == r.op && response->value == r.value);
    const auto status = wire::splitStatus(*response, 4);
    check(status && status->ok == (r.status == 0) && status->error == r.error &&
          status->payload == r.payload);
  }
}

void raw(std::span<const std::uint8_t> in, std::size_t piece) {
  const std::vector<Bytes> packets = decode(Bytes(in.begin(), in.end()), piece);
  for (const Bytes& packet : packets) {
    check(!packet.empty() && packet.size() <= wire::SlipDecoder::MAX_FRAME);
    const std::vector<Bytes> again = decode(wire::slipEncode(packet), 0);
    check(again.size() == 1 && again.front() == packet);
    decodeReply(packet);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] & 0x0F;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 0x80) {
    replies(rest, piece);
  } else {
    raw(rest, piece);
  }
  return 0;
}
