// The firmware upload over the bootloader link: the reply wait, the five
// requests (erase, write-restart, write-chunk, write-finalize, restart), the
// chunked image writer and fw_write, the one call that puts an image onto the
// autopilot behind a port.
//
// Every request is one frame with number 0 and address 1; each waits for its
// own reply before anything else is sent (stop-and-wait), and a request
// succeeds exactly when a good reply with status 0 arrives within its wait.
// A reply wait reads what the port holds after its deadline before it gives
// up, so a reply that arrived while this process was not running is taken.
// No request is repeated on its own: an upload whose write request got no
// usable reply starts over from the erase (upload(), at most
// UPLOAD_ATTEMPTS attempts), so no chunk is ever sent twice onto flash that
// was not erased in between. Progress and results are printed on the
// console of WriterSettings (standard output by default).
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

// Attempts of one upload at most: the first and two more, each from the
// erase on.
inline constexpr int UPLOAD_ATTEMPTS = 3;
// After a reply wait's deadline, a frame that has begun may still finish
// while its bytes keep coming less than this apart (three read time-outs of
// the port); seconds.
inline constexpr double REPLY_GRACE = 0.030;
// After its deadline a reply wait reads at most this many more bytes (what
// a port's input buffer holds), so a line that never stops talking cannot
// keep it going.
inline constexpr std::size_t LATE_READ_LIMIT = 4096;
// Before another attempt, a run of RESYNC_LENGTH bytes RESYNC_BYTE ends any
// frame the bootloader's receiver had begun (it never resynchronises inside
// a frame): after a start byte it takes the length byte, at most 256 body
// bytes and the check byte. The byte is no frame start, and as a command
// byte it is no request the bootloader acts on.
inline constexpr std::size_t RESYNC_LENGTH = 1 + 256 + 1;
inline constexpr std::uint8_t RESYNC_BYTE = 0x00;

// The firmware writer's settings. The defaults are what the autopilot's
// bootloader expects; tests and the virtual board may override them.
struct WriterSettings {
  // Data bytes 2..5 of every erase request; the bootloader erases only when
  // they match its own.
  std::array<std::uint8_t, 4> eraseGuard = ERASE_GUARD;
  double eraseTimeout = ERASE_TIMEOUT;  // seconds
  double replyTimeout = REPLY_TIMEOUT;  // seconds, every write request
  // Upper bound on the input drain before an upload and on each wait for
  // silence between attempts (a device that never stops talking must not
  // hang it); seconds.
  double drainLimit = 2.0;
  // Attempts of one upload at most (upload()).
  int attempts = UPLOAD_ATTEMPTS;
  // Seconds one byte takes on the line (10 bits at the baud rate), so that
  // the wait after the resynchronising run covers its way out; 0 when not
  // known. fw_write and the flasher set it from the port's baud rate.
  double byteTime = 0;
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
  // When set, called right before each erase request of upload() (and
  // before fw_write's write without pre_erase), after which `interrupt` is
  // looked at once more: a caller may let the flag be set from then on only
  // for reasons worth leaving the board erased.
  std::function<void()> flashing;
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
// `timeout` seconds have passed (nothing). The deadline is tested after each
// read: past it, the wait goes on while reads still return bytes (what the
// port holds, at most LATE_READ_LIMIT of them) and while a frame that has
// begun keeps arriving (gaps below REPLY_GRACE). A silent wait so overruns
// by at most one read time-out.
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

// What upload() did, filled in as it goes (so also when an error passes
// out).
struct UploadOutcome {
  // The bootloader acknowledged an erase (or the upload was interrupted
  // while waiting for that answer): until the upload succeeds, the autopilot
  // has no firmware.
  bool erased = false;
  int attempts = 0;  // attempts begun
};

// Erases and writes an image, in up to settings.attempts attempts. Each
// attempt prints "\nErasing started", erases (as erase()) and writes (as
// writeImage()). A write request that gets no reply or no valid one ends the
// attempt; the next begins with "Upload attempt <k> of <n>", waits until
// the line has been silent for a reply wait and REPLY_GRACE, sends the
// resynchronising run, waits until the run has gone out and the line is
// silent again, then erases anew. A refused request or erase, a line that
// does not fall silent (within settings.drainLimit beyond the silence
// awaited) and the last attempt end the upload (false); port errors and
// Interrupted pass out. No restart is sent.
bool upload(trov::ByteStream& stream, Parser& parser, std::span<const std::uint8_t> image,
            const WriterSettings& settings, UploadOutcome& outcome);

// readImage() then writeImage().
bool write(trov::ByteStream& stream, Parser& parser, const std::string& file,
           std::size_t chunk_size = CHUNK_SIZE, const WriterSettings& settings = {});

// Seconds one byte takes on a line at `baudrate` (10 bits: start, 8 data,
// stop); 0 for a rate of 0 or less.
double byteTimeAt(int baudrate);

// The whole upload on one port: reads the image (an unreadable or empty one
// throws ImageError before the port is even opened, so the flash stays as it
// was),
// opens the port (on failure prints "Caught exception: <text>" and returns
// false), drains it, uploads (upload(); without pre_erase: "\nErasing
// started" and one writeImage()), and sends restart. False on every reported
// failure; port errors after the open (trov::SerialError) and Interrupted
// pass out. The port is closed on return. settings.byteTime, when 0, is
// taken from `baudrate`.
// `erased`, when given, is set on return (also when an error passes out):
// true once the bootloader has acknowledged an erase (or the upload was
// interrupted while waiting for that answer): from then on, until the
// upload succeeds, the autopilot has no firmware. A failure (or an error)
// with *erased true leaves the board erased: the upload must be run again.
// `attempts`, when given, is set on return to the upload attempts begun.
bool fw_write(const std::string& devicename, int baudrate, const std::string& file,
              bool pre_erase = true, const WriterSettings& settings = {}, bool* erased = nullptr,
              int* attempts = nullptr);

}  // namespace miniloader
