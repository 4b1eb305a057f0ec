// The autopilot bootloader as the host sees it on the serial link: 0x7E
// frames (length, number, address, command/status, data, CRC-8/MAXIM-DOW),
// the guarded erase, the chunked write (write-restart, chunks, finalize) and
// the restart back into the autopilot, which keeps the image written.
//
// Requests it understands (number and address are echoed in the reply):
//   command 3, data 00 08 <guard:4>   erase the firmware flash; the reply
//                                     (status 0) comes after the erase time.
//                                     A wrong guard is answered with status 1
//                                     and erases nothing.
//   command 3, data 02 00 01          restart into the autopilot; no reply.
//                                     The device goes quiet and asks the board
//                                     for mode "autopilot".
//   command 8, data 00 <offset:4>     with no payload at offset 0 and no write
//                                     open: write-restart (opens a write);
//                                     with a payload: a chunk, programmed at
//                                     the offset;
//                                     with no payload at the end of what was
//                                     written: finalize, the image is kept.
// Anything else, a chunk before write-restart, a finalize whose length is not
// the end of the data written, a write past the flash or onto flash that was
// not erased: status 1. Frames with a bad CRC or fewer than three body bytes
// are dropped without a reply. Bytes that arrive while the bootloader is
// still booting are lost.
//
// Thread rules: single-threaded; the board loop calls every member.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "miniloader/bootloader_protocol.h"
#include "sim/delayed_output.h"
#include "sim/device.h"

namespace sim {

// The guard bytes the firmware writer puts in bytes 2 to 5 of the erase
// request's data (the shared wire constant; header-only, nothing is linked).
inline constexpr std::array<std::uint8_t, 4> BOOTLOADER_ERASE_GUARD = miniloader::ERASE_GUARD;

struct BootloaderSettings {
  // Silence after start before the first request is heard.
  Clock::duration bootTime = std::chrono::milliseconds(500);
  // Time an erase takes before its reply (the host waits up to 15 s).
  Clock::duration eraseTime = std::chrono::seconds(3);
  // Added to every reply.
  Clock::duration replyLatency = std::chrono::milliseconds(0);
  std::array<std::uint8_t, 4> eraseGuard = BOOTLOADER_ERASE_GUARD;
  // Size of the firmware flash.
  std::size_t flashSize = 1024 * 1024;

  // Faults.
  // The write chunk with this number (0 = the first chunk after a
  // write-restart) is answered with `failStatus` and not written.
  std::optional<std::size_t> failChunk;
  std::uint8_t failStatus = 1;
  // The reply to the request with this number (0 = the first request heard)
  // is held back for `delayedReplyBy`.
  std::optional<std::size_t> delayedReply;
  Clock::duration delayedReplyBy = std::chrono::milliseconds(200);
  // The reply to the request with this number carries a wrong CRC.
  std::optional<std::size_t> corruptReply;
  // The write request with this number (0 = the first write-restart, chunk
  // or finalize heard) acts as usual, but its reply is lost.
  std::optional<std::size_t> loseWriteReply;
  // Hears everything, answers nothing.
  bool silent = false;
};

class BootloaderDevice : public Device {
 public:
  // A request as heard, for tests and logs.
  struct Request {
    std::uint8_t number = 0;
    std::uint8_t address = 0;
    std::uint8_t command = 0;
    std::vector<std::uint8_t> data;
  };

  // Starts booting at `start`. `image` is the firmware already in flash
  // (none: the flash is erased).
  BootloaderDevice(BootloaderSettings settings, Clock::time_point start,
                   std::vector<std::uint8_t> image = {});

  void receive(const std::uint8_t* data, std::size_t n, Clock::time_point now) override;
  void poll(Clock::time_point now) override;
  std::optional<std::string> takeModeRequest() override;

  // Settings, changeable between calls (fault knobs in particular).
  BootloaderSettings& settings() { return settings_; }

  // The firmware image in flash: the one given at start or the last one
  // finalized; empty after an erase until a write is finalized.
  std::vector<std::uint8_t> image() const;
  // True while image() is a whole image (a non-empty initial one or a
  // finalized one).
  bool imageComplete() const { return imageComplete_; }
  const std::vector<std::uint8_t>& flash() const { return flash_; }

  const std::vector<Request>& requests() const { return requests_; }
  std::size_t eraseCount() const { return eraseCount_; }
  std::size_t chunksWritten() const { return chunksWritten_; }
  // Replies lost through loseWriteReply.
  std::size_t repliesLost() const { return repliesLost_; }
  // True once the restart request was heard (the device is quiet since).
  bool restarted() const { return restarted_; }

  // Status bytes of the replies.
  static constexpr std::uint8_t STATUS_OK = 0;
  static constexpr std::uint8_t STATUS_REJECTED = 1;

 private:
  void feed(std::uint8_t byte, Clock::time_point now);
  void handle(const std::vector<std::uint8_t>& body, Clock::time_point now);
  std::uint8_t handleErase(const Request& request);
  std::uint8_t handleWrite(const Request& request);
  void reply(const Request& request, std::uint8_t status, Clock::time_point due);

  BootloaderSettings settings_;
  Clock::time_point readyAt_;
  DelayedOutput pending_;

  enum class RxState { Idle, Length, Body, Crc };
  RxState rxState_ = RxState::Idle;
  std::vector<std::uint8_t> body_;
  std::size_t bodyWanted_ = 0;

  std::vector<std::uint8_t> flash_;
  std::size_t imageLength_ = 0;
  bool imageComplete_ = false;
  bool writeOpen_ = false;
  std::size_t writeEnd_ = 0;     // highest offset written in the open write
  std::size_t chunkNumber_ = 0;  // chunks since write-restart
  std::size_t chunksWritten_ = 0;
  std::size_t writesHeard_ = 0;
  std::size_t repliesLost_ = 0;
  std::size_t eraseCount_ = 0;
  bool restarted_ = false;
  std::optional<std::string> modeRequest_;
  std::vector<Request> requests_;
};

}  // namespace sim
