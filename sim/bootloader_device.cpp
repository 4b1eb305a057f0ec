/*
 * Simulates the autopilot bootloader's side of the serial link. receive() ignores bytes until the
 * boot time has passed, and after a restart. Otherwise it feeds bytes one at a time through a
 * four-state frame receiver. A frame with a good CRC and at least three body bytes goes to
 * handle(), which records it, runs the erase or write logic and schedules a reply on pending_.
 * poll() releases replies that are due. The flash fields (imageLength_, writeOpen_, writeEnd_,
 * imageComplete_) tie the erase, write, restart and image() paths together.
 */
#include "sim/bootloader_device.h"

#include <algorithm>

namespace sim {
namespace {

constexpr std::uint8_t START_BYTE = miniloader::FRAME_START;
constexpr std::uint8_t COMMAND_ERASE_OR_RESTART = miniloader::COMMAND_SYSTEM;
constexpr std::uint8_t COMMAND_WRITE = miniloader::COMMAND_WRITE;

std::uint32_t readLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

BootloaderDevice::BootloaderDevice(BootloaderSettings settings, Clock::time_point start,
                                   std::vector<std::uint8_t> image)
    : settings_(std::move(settings)), readyAt_(start + settings_.bootTime) {
  // The flash is the larger of flashSize and the image, so an oversized initial image still fits.
  // Cells past the image stay 0xFF, as if erased.
  flash_.assign(std::max(settings_.flashSize, image.size()), 0xFF);
  std::copy(image.begin(), image.end(), flash_.begin());
  imageLength_ = image.size();
  imageComplete_ = !image.empty();  // an empty flash holds no image
}

void BootloaderDevice::receive(const std::uint8_t* data, std::size_t n, Clock::time_point now) {
  // Polling first sends replies that fell due even when this input is discarded. The second poll
  // sends a zero-latency reply within the same call.
  poll(now);
  if (restarted_ || now < readyAt_) return;
  for (std::size_t i = 0; i < n; ++i) feed(data[i], now);
  poll(now);
}

void BootloaderDevice::poll(Clock::time_point now) {
  pending_.release(now, [this](const std::vector<std::uint8_t>& bytes) { emit(bytes); });
}

std::optional<std::string> BootloaderDevice::takeModeRequest() {
  std::optional<std::string> request;
  request.swap(modeRequest_);
  return request;
}

std::vector<std::uint8_t> BootloaderDevice::image() const {
  const std::size_t length = writeOpen_ ? writeEnd_ : imageLength_;
  // While a write is open, the image runs to the highest byte written so far.
  return {flash_.begin(), flash_.begin() + static_cast<std::ptrdiff_t>(length)};
}

// The receiver: start byte, length byte L, L + 1 body bytes, CRC byte. A 0x7E
// inside the body is data; a frame whose CRC fails is dropped silently.
void BootloaderDevice::feed(std::uint8_t byte, Clock::time_point now) {
  switch (rxState_) {
    case RxState::Idle:
      if (byte == START_BYTE) rxState_ = RxState::Length;
      break;
    case RxState::Length:
      // Length byte L means L + 1 body bytes. For example, L = 2 gives number, address and command
      // with no data. L = 0 gives one byte, which the size check at the CRC step drops.
      bodyWanted_ = static_cast<std::size_t>(byte) + 1;
      body_.clear();
      rxState_ = RxState::Body;
      break;
    case RxState::Body:
      body_.push_back(byte);
      if (body_.size() == bodyWanted_) rxState_ = RxState::Crc;
      break;
    case RxState::Crc:
      rxState_ = RxState::Idle;
      if (base::crc8(body_.data(), body_.size()) == byte && body_.size() >= 3) handle(body_, now);
      break;
  }
}

void BootloaderDevice::handle(const std::vector<std::uint8_t>& body, Clock::time_point now) {
  Request request{body[0], body[1], body[2], {body.begin() + 3, body.end()}};
  requests_.push_back(request);
  // The index counts every request heard from 0. delayedReply and corruptReply both match against
  // it.
  const std::size_t index = requests_.size() - 1;

  Clock::duration delay = settings_.replyLatency;
  if (settings_.delayedReply == index) delay += settings_.delayedReplyBy;

  const auto& d = request.data;
  if (request.command == COMMAND_ERASE_OR_RESTART && d.size() == 3 && d[0] == 0x02 &&
      d[1] == 0x00 && d[2] == 0x01) {
    // Restart into the autopilot: no reply, quiet from now on.
    restarted_ = true;
    // The length is kept, but imageComplete_ stays false because no finalize was heard.
    if (writeOpen_) imageLength_ = writeEnd_;  // an unfinished image, kept as written
    writeOpen_ = false;
    modeRequest_ = "autopilot";
    return;
  }
  std::uint8_t status = STATUS_REJECTED;
  if (request.command == COMMAND_ERASE_OR_RESTART) {
    status = handleErase(request);
    if (status == STATUS_OK) delay += settings_.eraseTime;
  } else if (request.command == COMMAND_WRITE) {
    status = handleWrite(request);
    // The count covers every write request, rejected ones too. The flash change made by
    // handleWrite stands even when its reply is lost.
    if (settings_.loseWriteReply == writesHeard_++) {
      ++repliesLost_;
      return;
    }
  }
  reply(request, status, now + delay);
}

std::uint8_t BootloaderDevice::handleErase(const Request& request) {
  const auto& d = request.data;
  if (d.size() != 6 || d[0] != 0x00 || d[1] != 0x08 ||
      !std::equal(settings_.eraseGuard.begin(), settings_.eraseGuard.end(), d.begin() + 2))
    return STATUS_REJECTED;
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  imageLength_ = 0;
  imageComplete_ = false;
  writeOpen_ = false;
  writeEnd_ = 0;
  ++eraseCount_;
  return STATUS_OK;
}

std::uint8_t BootloaderDevice::handleWrite(const Request& request) {
  const auto& d = request.data;
  if (d.size() < 5 || d[0] != 0x00) return STATUS_REJECTED;
  // The offset is little-endian in data bytes 1 to 4, and the payload starts at byte 5.
  const std::size_t offset = readLe32(d.data() + 1);
  const std::size_t length = d.size() - 5;

  if (length == 0) {
    // Chunks at offset 0 and 256, each 256 bytes long, leave writeEnd_ at 512, so only an empty
    // write at 512 finalizes. With a write open and nothing written, offset 0 matches here and
    // finalizes an empty image.
    if (writeOpen_ && offset == writeEnd_) {  // finalize (an empty image too)
      writeOpen_ = false;
      imageLength_ = offset;
      imageComplete_ = true;
      return STATUS_OK;
    }
    if (offset == 0) {  // write-restart
      writeOpen_ = true;
      writeEnd_ = 0;
      chunkNumber_ = 0;
      imageLength_ = 0;
      imageComplete_ = false;
      return STATUS_OK;
    }
    return STATUS_REJECTED;
  }

  if (!writeOpen_) return STATUS_REJECTED;
  // The number advances before the fault check, so a failed chunk still uses up its number.
  const std::size_t number = chunkNumber_++;
  if (settings_.failChunk == number) return settings_.failStatus;
  // This form compares against flash_.size() - offset, so offset + length is never computed and
  // cannot overflow.
  if (offset > flash_.size() || length > flash_.size() - offset) return STATUS_REJECTED;
  // NOR flash: programming can only clear bits; a chunk over flash that was
  // not erased reads back wrong.
  bool verified = true;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t& cell = flash_[offset + i];
    // Cell 0x0F with data 0xF0 becomes 0x00 and fails verification. Yet the cell stays changed and
    // writeEnd_ still advances.
    cell &= d[5 + i];
    verified = verified && cell == d[5 + i];
  }
  writeEnd_ = std::max(writeEnd_, offset + length);
  if (!verified) return STATUS_REJECTED;
  ++chunksWritten_;
  return STATUS_OK;
}

void BootloaderDevice::reply(const Request& request, std::uint8_t status, Clock::time_point due) {
  if (settings_.silent) return;
  std::vector<std::uint8_t> frame{START_BYTE, 0x02, request.number, request.address, status};
  // The CRC covers number, address and status, matching the length byte 0x02 (three body bytes).
  std::uint8_t crc = base::crc8(frame.data() + 2, 3);
  if (settings_.corruptReply == requests_.size() - 1) crc ^= 0x5A;
  frame.push_back(crc);
  pending_.schedule(due, std::move(frame));
}

}  // namespace sim
