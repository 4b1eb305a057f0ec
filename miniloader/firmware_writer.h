// The firmware upload over the bootloader link: the reply wait, the five
// requests (erase, write-restart, write-chunk, write-finalize, restart), the
// chunked image writer and fw_write, the one call that puts an image onto the
// autopilot behind a port.
//
// Every request is one frame with number 0 and address 1; each waits for its
// own reply before anything else is sent (stop-and-wait), and a request
// succeeds exactly when a good reply with status 0 arrives within its wait.
// Nothing is retried. Progress and results are printed on the console of
// WriterSettings (standard output by default).
//
// Thread rules: everything runs on the caller's thread; the stream, the
// parser and the settings of one upload are not shared. Only the flag that
// WriterSettings::interrupt points at may be set from another thread (or a
// signal handler).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>

#include "miniloader/bootloader_protocol.h"
#include "miniloader/parser.h"
#include "proto/transport/byte_stream.h"

namespace miniloader {

// A monotonic time source in seconds (tests inject a simulated one).
using Clock = std::function<double()>;
double steadySeconds();

// The firmware writer's settings. The defaults are what the autopilot's
// bootloader expects; tests and the virtual board may override them.
struct WriterSettings {
  // Data bytes 2..5 of every erase request; the bootloader erases only when
  // they match its own.
  std::array<std::uint8_t, 4> eraseGuard = ERASE_GUARD;
  double eraseTimeout = ERASE_TIMEOUT;  // seconds
  double replyTimeout = REPLY_TIMEOUT;  // seconds, every write request
  // Upper bound on the input drain before an upload (a device that never
  // stops talking must not hang it); seconds.
  double drainLimit = 2.0;
  std::ostream* console = &std::cout;
  Clock clock = steadySeconds;
  // When set, called after every acknowledged chunk with the image bytes
  // written so far and the image's size (on the uploading thread).
  std::function<void(std::size_t done, std::size_t total)> progress;
  // Prints the "\rCompleted: ..." line only when its text differs from the
  // last one shown (a terminal looks the same; 512 KiB take 1000 redraws
  // instead of one per chunk). Off: one line per chunk.
  bool redrawOnlyOnChange = false;
  // When set, every reply wait looks at it before each read (at least every
  // 10 ms); once it is true the wait ends and the request throws
  // Interrupted.
  const std::atomic<bool>* interrupt = nullptr;
};

// An image file that cannot be read or cannot be uploaded. what(): "Cannot
// read image file <path>: <reason>", or "Image file <path> is empty".
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An upload stopped through WriterSettings::interrupt. what(): "Interrupted".
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("Interrupted") {}
};

// The request frames, as sent.
trov::Bytes makeErase(const std::array<std::uint8_t, 4>& guard = ERASE_GUARD);
trov::Bytes makeWrite(std::uint32_t position, std::span<const std::uint8_t> chunk = {});
trov::Bytes makeRestart();

// Resets the parser, then reads until a good frame completes (returned) or
// `timeout` seconds have passed (nothing). The deadline is tested before
// each read, so a wait may overrun by one read time-out.
std::optional<Message> waitForMessage(trov::ByteStream& stream, Parser& parser,
                                      double timeout = REPLY_TIMEOUT,
                                      const Clock& clock = steadySeconds);

// Reads until a read returns nothing, for at most `limit` seconds.
void drainInput(trov::ByteStream& stream, double limit = 2.0, const Clock& clock = steadySeconds);

// Erase (15 s wait). Prints "\nErase completed in <s.3f>\n", or
// "\nErase failed\n" and a line that says why: the status of a refusal, that
// the bootloader did not answer at all, or that what came was no valid reply.
bool erase(trov::ByteStream& stream, Parser& parser, const WriterSettings& settings = {});
// A write with offset 0 and no payload (0.1 s wait). Prints nothing.
bool writeRestart(trov::ByteStream& stream, Parser& parser, const WriterSettings& settings = {});
// One chunk at `position` (0.1 s wait). Prints nothing.
bool writeChunk(trov::ByteStream& stream, Parser& parser, std::uint32_t position,
                std::span<const std::uint8_t> chunk, const WriterSettings& settings = {});
// A write with offset = image length and no payload (0.1 s wait).
bool writeFinalize(trov::ByteStream& stream, Parser& parser, std::uint32_t position,
                   const WriterSettings& settings = {});
// Sends the restart request; no reply is awaited. Always true.
bool restart(trov::ByteStream& stream);

// Reads a whole image file and checks that it can be uploaded: a regular
// file (a FIFO or a device is refused without waiting on it), not empty, at
// most base::MAX_INPUT_FILE_SIZE (16 MiB). Throws ImageError.
trov::Bytes readImage(const std::string& path);

// Uploads an image already in memory: write-restart, the chunks in order,
// write-finalize, with the progress line "\rCompleted: <p.1f>%" after each
// acknowledged chunk and "\nWritten in <s.3f>, rate <B/s .3f>\n" at the end;
// "Write restart failed\n", "Write failed at <offset>\n" or "\nWrite
// failed\n" on failure, each followed by a line that says why (as erase).
// Throws std::invalid_argument for a chunk size of 0 or above 248.
bool writeImage(trov::ByteStream& stream, Parser& parser, std::span<const std::uint8_t> image,
                std::size_t chunk_size = CHUNK_SIZE, const WriterSettings& settings = {});
// readImage() then writeImage().
bool write(trov::ByteStream& stream, Parser& parser, const std::string& file,
           std::size_t chunk_size = CHUNK_SIZE, const WriterSettings& settings = {});

// The whole upload on one port: reads the image (an unreadable or empty one
// throws ImageError before the port is even opened, so the flash stays as it
// was),
// opens the port (on failure prints "Caught exception: <text>" and returns
// false), drains it, prints "\nErasing started", erases (when pre_erase),
// writes, and sends restart. False on every reported failure; port errors
// after the open (trov::SerialError) and Interrupted pass out. The port is
// closed on return.
// `erased`, when given, is set to false first and to true once the
// bootloader has acknowledged the erase (or the upload was interrupted
// while waiting for that answer): from then on, until the upload succeeds,
// the autopilot has no firmware. A failure (or an error) with
// *erased true leaves the board erased: the upload must be run again.
bool fw_write(const std::string& devicename, int baudrate, const std::string& file,
              bool pre_erase = true, const WriterSettings& settings = {}, bool* erased = nullptr);

}  // namespace miniloader
