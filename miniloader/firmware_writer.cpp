#include "miniloader/firmware_writer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "base/files.h"
#include "base/strings.h"
#include "miniloader/serial_stream.h"

namespace miniloader {

namespace {

void putLE32(trov::Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// What one request got back: the reply, if a good frame came in time, and
// how many bytes arrived during the wait.
struct Answer {
  std::optional<Message> reply;
  std::size_t bytes = 0;
  bool ok() const { return reply && reply->command == STATUS_OK; }
};

std::optional<Message> waitCounting(trov::ByteStream& stream, Parser& parser, double timeout,
                                    const Clock& clock, std::size_t& bytesRead,
                                    const std::atomic<bool>* interrupt = nullptr) {
  parser.reset();
  const double deadline = clock() + timeout;
  double lastByte = -std::numeric_limits<double>::infinity();
  std::size_t lateBytes = 0;
  for (;;) {
    if (interrupt && interrupt->load()) throw Interrupted();
    const trov::Bytes bytes = stream.read();
    const double now = clock();
    bytesRead += bytes.size();
    if (auto frame = parser.update(bytes)) return frame;
    if (!bytes.empty()) lastByte = now;
    if (now < deadline) continue;
    // Past the deadline (perhaps long past, when this process was not
    // running): what the port holds is still read, and a frame that has
    // begun may finish while its bytes keep coming.
    lateBytes += bytes.size();
    if (lateBytes >= LATE_READ_LIMIT) return std::nullopt;
    if (!bytes.empty()) continue;
    if (parser.state() != Parser::State::IDLE && now - lastByte < REPLY_GRACE) continue;
    return std::nullopt;
  }
}

// Reads and drops bytes until none has come for `silence` seconds. False
// when `limit` seconds pass first.
bool waitForSilence(trov::ByteStream& stream, double silence, double limit,
                    const WriterSettings& settings) {
  const double start = settings.clock();
  double quietSince = start;
  for (;;) {
    if (settings.interrupt && settings.interrupt->load()) throw Interrupted();
    const bool heard = !stream.read().empty();
    const double now = settings.clock();
    if (heard) quietSince = now;
    if (now - quietSince >= silence) return true;
    if (now - start >= limit) return false;
  }
}

// The flash is about to be erased or written: the caller is told, and an
// interrupt already asked for still ends the upload before it.
void beginFlashing(const WriterSettings& settings) {
  if (settings.flashing) settings.flashing();
  if (settings.interrupt && settings.interrupt->load()) throw Interrupted();
}

// Sends one request and waits for its reply.
Answer exchange(trov::ByteStream& stream, Parser& parser, const trov::Bytes& request,
                double timeout, const WriterSettings& settings) {
  stream.write(request);
  Answer answer;
  answer.reply =
      waitCounting(stream, parser, timeout, settings.clock, answer.bytes, settings.interrupt);
  return answer;
}

// The line after a failed request's message that says why it failed.
std::string whyFailed(const Answer& answer, const std::string& request, double timeout) {
  if (answer.reply) {
    return base::format("The bootloader refused the %s (status %u)\n", request.c_str(),
                        static_cast<unsigned>(answer.reply->command));
  }
  if (answer.bytes == 0) {
    return base::format("The bootloader did not answer the %s within %.1f s\n", request.c_str(),
                        timeout);
  }
  return base::format("No valid reply to the %s within %.1f s (%zu bytes received)\n",
                      request.c_str(), timeout, answer.bytes);
}

Answer sendErase(trov::ByteStream& stream, Parser& parser, const WriterSettings& settings) {
  return exchange(stream, parser, makeErase(settings.eraseGuard), settings.eraseTimeout, settings);
}

Answer sendWrite(trov::ByteStream& stream, Parser& parser, std::uint32_t position,
                 std::span<const std::uint8_t> chunk, const WriterSettings& settings) {
  return exchange(stream, parser, makeWrite(position, chunk), settings.replyTimeout, settings);
}

// The largest chunk one frame carries: data is the sub-command, a 32-bit
// offset and the chunk.
constexpr std::size_t MAX_CHUNK = MAX_DATA - 5;

// How one pass of the image writer ended.
enum class Written {
  YES,
  REFUSED,   // a good reply with a status other than 0
  NO_REPLY,  // no reply, or none that was valid: another attempt may serve
};

Written failed(const Answer& answer) { return answer.reply ? Written::REFUSED : Written::NO_REPLY; }

// One pass of the image writer (writeImage()), saying how it ended.
Written writeAttempt(trov::ByteStream& stream, Parser& parser, std::span<const std::uint8_t> image,
                     std::size_t chunk_size, const WriterSettings& settings) {
  if (chunk_size == 0 || chunk_size > MAX_CHUNK) {
    throw std::invalid_argument("chunk size must be 1 to " + std::to_string(MAX_CHUNK));
  }
  if (image.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("image larger than 4 GiB");
  }
  std::ostream& out = *settings.console;
  const std::size_t total = image.size();
  const double start = settings.clock();
  const Answer restarted = sendWrite(stream, parser, 0, {}, settings);
  if (!restarted.ok()) {
    out << "Write restart failed\n"
        << whyFailed(restarted, "write restart", settings.replyTimeout) << std::flush;
    return failed(restarted);
  }
  std::string shown;  // the progress line on the console
  for (std::size_t p = 0; p < total;) {
    const std::size_t s = std::min(chunk_size, total - p);
    const Answer written =
        sendWrite(stream, parser, static_cast<std::uint32_t>(p), image.subspan(p, s), settings);
    if (!written.ok()) {
      out << base::format("Write failed at %zu\n", p)
          << whyFailed(written, base::format("chunk at %zu", p), settings.replyTimeout)
          << std::flush;
      return failed(written);
    }
    const double percent = static_cast<double>(p) / static_cast<double>(total) * 100.0;
    std::string line = base::format("\rCompleted: %.1f%%", percent);
    if (!settings.redrawOnlyOnChange || line != shown) {
      out << line << std::flush;
      shown = std::move(line);
    }
    p += s;
    if (settings.progress) settings.progress(p, total);
  }
  const Answer finalized =
      sendWrite(stream, parser, static_cast<std::uint32_t>(total), {}, settings);
  const double elapsed = settings.clock() - start;
  if (!finalized.ok()) {
    out << "\nWrite failed\n"
        << whyFailed(finalized, "write finalize", settings.replyTimeout) << std::flush;
    return failed(finalized);
  }
  const double rate = static_cast<double>(total) / std::max(0.001, elapsed);
  out << base::format("\nWritten in %.3f, rate %.3f\n", elapsed, rate) << std::flush;
  return Written::YES;
}

// Before another attempt: a late reply to the failed request and the cut
// frame the bootloader may still be receiving must not be taken for the next
// erase's reply. Waits for a reply wait's silence, ends any frame begun with
// the resynchronising run, and waits until the run is out and the line
// silent again (a frame the run completed may still be answered). False,
// with a line that says so, when the line does not fall silent.
bool resynchronise(trov::ByteStream& stream, const WriterSettings& settings) {
  const double silence = settings.replyTimeout + REPLY_GRACE;
  const double lineTime = static_cast<double>(RESYNC_LENGTH) * settings.byteTime;
  if (!waitForSilence(stream, silence, silence + settings.drainLimit, settings)) {
    *settings.console << "\nThe line did not fall silent; upload ended\n" << std::flush;
    return false;
  }
  stream.write(trov::Bytes(RESYNC_LENGTH, RESYNC_BYTE));
  if (!waitForSilence(stream, lineTime + silence, lineTime + silence + settings.drainLimit,
                      settings)) {
    *settings.console << "\nThe line did not fall silent; upload ended\n" << std::flush;
    return false;
  }
  return true;
}

}  // namespace

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

trov::Bytes makeErase(const std::array<std::uint8_t, 4>& guard) {
  trov::Bytes data{ERASE_SUBCOMMAND_0, ERASE_SUBCOMMAND_1};
  data.insert(data.end(), guard.begin(), guard.end());
  return Parser::create(REQUEST_NUMBER, REQUEST_ADDRESS, COMMAND_SYSTEM, data);
}

trov::Bytes makeWrite(std::uint32_t position, std::span<const std::uint8_t> chunk) {
  trov::Bytes data{WRITE_SUBCOMMAND};
  putLE32(data, position);
  data.insert(data.end(), chunk.begin(), chunk.end());
  return Parser::create(REQUEST_NUMBER, REQUEST_ADDRESS, COMMAND_WRITE, data);
}

trov::Bytes makeRestart() {
  return Parser::create(REQUEST_NUMBER, REQUEST_ADDRESS, COMMAND_SYSTEM, RESTART_DATA);
}

std::optional<Message> waitForMessage(trov::ByteStream& stream, Parser& parser, double timeout,
                                      const Clock& clock) {
  std::size_t ignored = 0;
  return waitCounting(stream, parser, timeout, clock, ignored);
}

void drainInput(trov::ByteStream& stream, double limit, const Clock& clock) {
  const double deadline = clock() + limit;
  while (!stream.read().empty() && clock() < deadline) {
  }
}

bool erase(trov::ByteStream& stream, Parser& parser, const WriterSettings& settings) {
  std::ostream& out = *settings.console;
  const double start = settings.clock();
  const Answer answer = sendErase(stream, parser, settings);
  const double elapsed = settings.clock() - start;
  if (answer.ok()) {
    out << base::format("\nErase completed in %.3f\n", elapsed) << std::flush;
  } else {
    out << "\nErase failed\n" << whyFailed(answer, "erase", settings.eraseTimeout) << std::flush;
  }
  return answer.ok();
}

bool writeRestart(trov::ByteStream& stream, Parser& parser, const WriterSettings& settings) {
  return sendWrite(stream, parser, 0, {}, settings).ok();
}

bool writeChunk(trov::ByteStream& stream, Parser& parser, std::uint32_t position,
                std::span<const std::uint8_t> chunk, const WriterSettings& settings) {
  return sendWrite(stream, parser, position, chunk, settings).ok();
}

bool writeFinalize(trov::ByteStream& stream, Parser& parser, std::uint32_t position,
                   const WriterSettings& settings) {
  return sendWrite(stream, parser, position, {}, settings).ok();
}

bool restart(trov::ByteStream& stream) {
  stream.write(makeRestart());
  return true;
}

trov::Bytes readImage(const std::string& path) {
  // A FIFO or a device would hang the read or never end it; the size limit
  // also keeps every offset within the 32 bits of a write request.
  const base::FileContents contents = base::readRegularFile(path);
  if (!contents.data) throw ImageError("Cannot read image file " + path + ": " + contents.error);
  const trov::Bytes image(contents.data->begin(), contents.data->end());
  // Finalizing a write of length 0 leaves the autopilot with no firmware at
  // all; an empty file is a mistake, never an image.
  if (image.empty()) throw ImageError("Image file " + path + " is empty");
  return image;
}

bool writeImage(trov::ByteStream& stream, Parser& parser, std::span<const std::uint8_t> image,
                std::size_t chunk_size, const WriterSettings& settings) {
  return writeAttempt(stream, parser, image, chunk_size, settings) == Written::YES;
}

bool upload(trov::ByteStream& stream, Parser& parser, std::span<const std::uint8_t> image,
            const WriterSettings& settings, UploadOutcome& outcome) {
  std::ostream& out = *settings.console;
  const int attempts = std::max(1, settings.attempts);
  for (int attempt = 1;; ++attempt) {
    outcome.attempts = attempt;
    if (attempt > 1) {
      out << base::format("Upload attempt %d of %d", attempt, attempts) << std::flush;
      if (!resynchronise(stream, settings)) return false;
    }
    beginFlashing(settings);
    out << "\nErasing started" << std::flush;
    try {
      if (!erase(stream, parser, settings)) return false;
    } catch (const Interrupted&) {
      outcome.erased = true;  // stopped while the bootloader may be erasing
      throw;
    }
    outcome.erased = true;  // the bootloader acknowledged it
    const Written written = writeAttempt(stream, parser, image, CHUNK_SIZE, settings);
    if (written == Written::YES) return true;
    if (written == Written::REFUSED || attempt >= attempts) return false;
  }
}

bool write(trov::ByteStream& stream, Parser& parser, const std::string& file,
           std::size_t chunk_size, const WriterSettings& settings) {
  const trov::Bytes image = readImage(file);
  return writeImage(stream, parser, image, chunk_size, settings);
}

double byteTimeAt(int baudrate) { return baudrate > 0 ? 10.0 / baudrate : 0.0; }

bool fw_write(const std::string& devicename, int baudrate, const std::string& file, bool pre_erase,
              const WriterSettings& settings, bool* erased, int* attempts) {
  UploadOutcome outcome;
  // Handed to the caller however the upload ends, an error included.
  struct Report {
    const UploadOutcome& outcome;
    bool* erased;
    int* attempts;
    ~Report() {
      if (erased) *erased = outcome.erased;
      if (attempts) *attempts = outcome.attempts;
    }
  } report{outcome, erased, attempts};
  // The image is read and checked before anything reaches the board, so an
  // unreadable path never leaves the autopilot with an erased flash.
  const trov::Bytes image = readImage(file);
  WriterSettings writer = settings;
  if (writer.byteTime <= 0) writer.byteTime = byteTimeAt(baudrate);
  std::ostream& out = *writer.console;
  std::unique_ptr<SerialStream> stream;
  try {
    stream = std::make_unique<SerialStream>(devicename, baudrate, out);
  } catch (const std::exception& e) {
    out << "Caught exception: " << e.what() << "\n" << std::flush;
    return false;
  }
  Parser parser;
  drainInput(*stream, writer.drainLimit, writer.clock);
  if (pre_erase) {
    if (!upload(*stream, parser, image, writer, outcome)) return false;
  } else {
    beginFlashing(writer);
    out << "\nErasing started" << std::flush;
    outcome.attempts = 1;
    if (!writeImage(*stream, parser, image, CHUNK_SIZE, writer)) return false;
  }
  restart(*stream);
  return true;
}

}  // namespace miniloader
