/*
 * Drives the host side of the ESP32 serial loader protocol over one port. Each public command
 * builds a payload of little-endian words, send() SLIP-frames it, and awaitResponse() decodes
 * incoming bytes into a queue of frames until one carries the same opcode. command() turns a
 * timeout, a malformed reply or a failure status into exceptions, and repeatable() resends once
 * after a first lost reply. connect() must succeed first, because it sets statusBytes_ (4 for the
 * ROM, 2 for a stub); that value splits every later reply and picks the SPI_ATTACH and
 * CHANGE_BAUDRATE layouts. The decoder, the frame queue and lastReplyLost_ carry state from one
 * command to the next.
 */
#include "espflash/rom_loader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <thread>
#include <utility>

#include "espflash/chips.h"

namespace espflash {

using Clock = std::chrono::steady_clock;
using wire::Bytes;
using wire::Op;

// The message joins the opcode's name with the text for the status code; the tests expect, for
// example, "refused SPI_ATTACH: invalid message (0x05)". Callers can still read op and code, as
// flashDeflData does to decide on a retry.
RomError::RomError(std::uint8_t op, std::uint8_t code)
    : Error("The ESP32 ROM loader refused " + wire::opName(op) + ": " + wire::romErrorText(code)),
      op_(op),
      code_(code) {}

RomLoader::RomLoader(trov::SerialPort& port, const Settings& settings, std::ostream& out)
    : port_(port), settings_(settings), out_(out) {}

void RomLoader::send(const Bytes& packet) {
  const Bytes frame = wire::slipEncode(packet);
  port_.write(frame);
  // Counts the framed size, so SLIP delimiters and escape bytes are included, not just the packet.
  bytesSent_ += frame.size();
}

std::optional<wire::Response> RomLoader::awaitResponse(std::uint8_t op,
                                                       Clock::time_point deadline) {
  std::uint8_t buffer[4096];
  // Frames left queued by an earlier read are checked before the port is read again. When one read
  // brings several frames, the later ones are kept for later calls.
  for (;;) {
    while (!frames_.empty()) {
      Bytes frame = std::move(frames_.front());
      frames_.pop_front();
      auto response = wire::parseResponse(frame);
      // Stale replies, extra SYNC replies and packets of other commands are dropped.
      if (response && response->op == op) return response;
    }
    // The remaining time is recomputed on each pass. With a 300 ms deadline and 120 ms already
    // spent, one read may wait at most 180 ms, or only 50 ms when an interrupt flag is set, so the
    // flag is polled often.
    const auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (interrupt_ && interrupt_->load()) throw Interrupted();
    const std::size_t n =
        port_.read(buffer, sizeof buffer, interrupt_ ? std::min(left, ms(50)) : left);
    // Any byte at all counts as heard, even garbage that never decodes; connect() uses this to
    // choose its failure text. Bytes dropped by discardInput() never pass through here.
    if (n > 0) heardAnything_ = true;
    std::vector<Bytes> frames;
    // The decoder keeps a partial frame between calls, so a reply split over many reads, even one
    // byte at a time, is reassembled.
    decoder_.feed(buffer, n, frames);
    for (Bytes& f : frames) frames_.push_back(std::move(f));
  }
}

RomLoader::Reply RomLoader::command(Op op, const Bytes& data, std::uint32_t checksum, ms timeout) {
  const auto code = static_cast<std::uint8_t>(op);
  send(wire::commandPacket(code, data, checksum));
  auto response = awaitResponse(code, Clock::now() + timeout);
  if (!response) {
    const std::string message = "Timed out waiting for the reply to " + wire::opName(code);
    // A second loss in a row throws plain Error, which repeatable() does not catch, so at most one
    // resend happens per run of losses.
    if (lastReplyLost_) throw Error(message + " (the reply before it was lost too)");
    lastReplyLost_ = true;
    throw ReplyLost(message);
  }
  // Any answered command, whatever its status, ends the run of losses.
  lastReplyLost_ = false;
  // statusBytes_ from the last successful SYNC says how many trailing data bytes are status; the
  // bytes before them become the payload.
  auto status = wire::splitStatus(*response, statusBytes_);
  if (!status) {
    throw Error("Malformed reply to " + wire::opName(code) + " (" +
                std::to_string(response->data.size()) + " data bytes)");
  }
  if (!status->ok) throw RomError(code, status->error);
  return {response->value, std::move(status->payload)};
}

RomLoader::Reply RomLoader::repeatable(Op op, const Bytes& data, std::uint32_t checksum,
                                       ms timeout) {
  try {
    return command(op, data, checksum, timeout);
  } catch (const ReplyLost& e) {
    out_ << e.what() << "; sending it again\n" << std::flush;
    discardInput();  // a late copy of the lost reply
    // The same data and checksum go out again, so the resent packet is byte for byte the first
    // one.
    return command(op, data, checksum, timeout);
  }
}

// Clears all three layers of input: the port's buffer, a half-decoded frame and frames already
// queued. Nothing received before this point can then match a later command.
void RomLoader::discardInput() {
  port_.flushInput();
  decoder_.reset();
  frames_.clear();
}

void RomLoader::resetIntoLoader(ms delay) {
  // DTR drives GPIO0 and RTS drives EN, both active low, through the usual
  // two-transistor circuit: hold EN low, then release it while GPIO0 is low.
  port_.setDtr(false);
  port_.setRts(true);
  std::this_thread::sleep_for(settings_.resetHold);
  port_.setDtr(true);
  port_.setRts(false);
  // This delay, while GPIO0 is still held low, is what connect() varies between its normal and
  // slow tries; only afterwards is GPIO0 released.
  std::this_thread::sleep_for(delay);
  port_.setDtr(false);
}

bool RomLoader::syncOnce() {
  const auto code = static_cast<std::uint8_t>(Op::Sync);
  send(wire::commandPacket(code, wire::syncData()));
  auto response = awaitResponse(code, Clock::now() + settings_.syncTimeout);
  if (!response) return false;
  // The first payload-less reply tells who answers: 4 status bytes for the
  // ROM loader, 2 for a stub.
  const std::size_t size = response->data.size();
  if (size != 4 && size != 2) return false;
  // Both branches index byte 0 of the data, the first status byte, and it must be zero.
  if (response->data[size == 4 ? size - 4 : size - 2] != 0) return false;
  // Kept for every later reply split and for the command layouts that differ between ROM and stub.
  statusBytes_ = size;
  return true;
}

void RomLoader::connect(int attempts) {
  out_ << "Connecting..." << std::flush;
  // Each attempt has a normal-delay try and a slow-delay try, with five SYNC exchanges each, so
  // one attempt sends up to ten SYNCs. For example, five silent exchanges print "....." and then
  // the slow try's first success ends the line.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    for (int slow = 0; slow < 2; ++slow) {
      resetIntoLoader(slow ? settings_.slowResetDelay : settings_.resetDelay);
      discardInput();  // the ROM's boot text
      for (int exchange = 0; exchange < 5; ++exchange) {
        if (syncOnce()) {
          out_ << "\n";
          // The ROM answers one SYNC several times; let the copies arrive
          // and drop them.
          std::uint8_t buffer[512];
          const auto until = Clock::now() + std::max(settings_.syncTimeout, ms(100));
          // Reads until the line has been quiet for 20 ms or the drain time ends, whichever comes
          // first.
          while (Clock::now() < until && port_.read(buffer, sizeof buffer, ms(20)) > 0) {
          }
          // The bytes just read never reached the decoder, so its state and the queue are reset;
          // the first command then starts on a frame boundary.
          decoder_.reset();
          frames_.clear();
          return;
        }
        out_ << (slow ? '_' : '.') << std::flush;
      }
    }
  }
  out_ << "\n";
  // heardAnything_ separates a chip that sent bytes but never a valid SYNC reply from a silent
  // line.
  throw Error(std::string("Failed to connect to Espressif device: ") +
              (heardAnything_ ? "Invalid head of packet (no valid SYNC reply)"
                              : "No serial data received."));
}

std::uint32_t RomLoader::readReg(std::uint32_t address) {
  Bytes data;
  wire::putWord(data, address);
  return repeatable(Op::ReadReg, data, 0, settings_.commandTimeout).value;
}

void RomLoader::spiAttach() {
  Bytes data;
  wire::putWord(data, 0);                         // default SPI flash pins
  if (statusBytes_ == 4) wire::putWord(data, 0);  // the ROM form takes a second word
  repeatable(Op::SpiAttach, data, 0, settings_.commandTimeout);
}

void RomLoader::spiSetParams(std::uint32_t flashSize) {
  Bytes data;
  // Six words in this order: a zero, flashSize, then four fixed values.
  for (std::uint32_t w : {0u, flashSize, 0x10000u, 0x1000u, 0x100u, 0xFFFFu})
    wire::putWord(data, w);
  repeatable(Op::SpiSetParams, data, 0, settings_.commandTimeout);
}

void RomLoader::changeBaudrate(int baudrate) {
  // Not interruptible: stopped between the chip's switch and the port's, the
  // run would lose track of the rate the chip is at.
  const std::atomic<bool>* interrupt = std::exchange(interrupt_, nullptr);
  struct Restore {
    RomLoader& loader;
    const std::atomic<bool>* flag;
    ~Restore() { loader.interrupt_ = flag; }
  } restore{*this, interrupt};
  Bytes data;
  wire::putWord(data, static_cast<std::uint32_t>(baudrate));
  // The second word is 0 in the ROM form and the current port rate for a stub.
  wire::putWord(data, statusBytes_ == 4 ? 0u : static_cast<std::uint32_t>(port_.baudrate()));
  // Read before any change, so the recovery path can return to this rate.
  const int from = port_.baudrate();
  try {
    command(Op::ChangeBaudrate, data, 0, settings_.commandTimeout);
  } catch (const ReplyLost& e) {
    // The chip answers at the old rate, then switches: either its reply got
    // lost on the way and it is at the new rate, or the command never
    // reached it and it is still at the old one.
    out_ << e.what() << "; checking the rate the ESP32 is at\n" << std::flush;
    followChip(baudrate);
    // The chip answered at the new rate, where the port already is, so nothing more is needed.
    if (answersReadReg()) return;
    followChip(from);
    if (!answersReadReg()) {
      throw Error(std::string(e.what()) + ", and the ESP32 answers at neither " +
                  std::to_string(baudrate) + " nor " + std::to_string(from) + " baud");
    }
    out_ << "Still at " << from << " baud; changing again\n" << std::flush;
    // A successful answersReadReg() cleared lastReplyLost_. If this reply is lost as well, it
    // therefore surfaces as ReplyLost, and the port stays at the old rate.
    command(Op::ChangeBaudrate, data, 0, settings_.commandTimeout);
  }
  // Reached only after an answered change, so the port moves only once the chip has confirmed the
  // command.
  followChip(baudrate);
}

void RomLoader::followChip(int baudrate) {
  // Pending output goes out at the old rate first; changing the rate before drain() would alter
  // how the end of the last command is sent.
  port_.drain();
  port_.setBaudrate(baudrate);
  std::this_thread::sleep_for(settings_.baudSettle);
  // Input that arrived around the switch may have been read at the wrong rate, so it is dropped.
  discardInput();
}

bool RomLoader::answersReadReg() {
  const auto code = static_cast<std::uint8_t>(Op::ReadReg);
  Bytes data;
  wire::putWord(data, MAGIC_REGISTER);
  send(wire::commandPacket(code, data));
  // The value and status are ignored, because any READ_REG reply shows that the chip hears the
  // port's current rate. Silence returns false and throws nothing.
  if (!awaitResponse(code, Clock::now() + settings_.commandTimeout)) return false;
  lastReplyLost_ = false;
  return true;
}

namespace {
Bytes beginData(std::uint32_t eraseSize, std::uint32_t packets, std::uint32_t blockSize,
                std::uint32_t offset) {
  Bytes data;
  // The four words, in order: erase size, packet count, block size, flash offset.
  for (std::uint32_t w : {eraseSize, packets, blockSize, offset}) wire::putWord(data, w);
  return data;
}
}  // namespace

void RomLoader::flashBegin(std::uint32_t eraseSize, std::uint32_t packets, std::uint32_t blockSize,
                           std::uint32_t offset, ms timeout) {
  repeatable(Op::FlashBegin, beginData(eraseSize, packets, blockSize, offset), 0, timeout);
}

void RomLoader::flashDeflBegin(std::uint32_t eraseSize, std::uint32_t packets,
                               std::uint32_t blockSize, std::uint32_t offset, ms timeout) {
  repeatable(Op::FlashDeflBegin, beginData(eraseSize, packets, blockSize, offset), 0, timeout);
}

void RomLoader::flashDeflData(const std::uint8_t* block, std::size_t n, std::uint32_t sequence,
                              ms timeout) {
  const Bytes data = wire::dataField(sequence, block, n);
  const std::uint8_t sum = wire::checksum(block, n);
  // Each RomError with code 0x07 resends the identical packet. With blockAttempts set to 3, two
  // such errors followed by success make three sends, while a third error is rethrown. ReplyLost
  // is not caught here.
  for (int attempt = 1;; ++attempt) {
    try {
      command(Op::FlashDeflData, data, sum, timeout);
      return;
    } catch (const RomError& e) {
      if (e.code() != 0x07 || attempt >= settings_.blockAttempts) throw;
    }
  }
}

std::string RomLoader::flashMd5(std::uint32_t offset, std::uint32_t size) {
  Bytes data;
  for (std::uint32_t w : {offset, size, 0u, 0u}) wire::putWord(data, w);
  // The timeout grows with the size being hashed; see scaledTimeout.
  const Bytes p =
      repeatable(Op::SpiFlashMd5, data, 0, scaledTimeout(settings_.md5SecondsPerMB, size)).payload;
  std::string digest;
  if (p.size() == 32) {  // the ROM: hex text
    for (std::uint8_t c : p) {
      if (!std::isxdigit(c)) throw Error("Malformed MD5 reply from the ESP32");
      // Upper-case digits are lowered, so both reply forms give the same string.
      digest.push_back(static_cast<char>(std::tolower(c)));
    }
  } else if (p.size() == 16) {  // a stub: raw bytes
    char hex[3];
    for (std::uint8_t c : p) {
      // hex holds two digits plus the terminator, so each byte adds exactly two characters, and 16
      // bytes give 32.
      std::snprintf(hex, sizeof hex, "%02x", c);
      digest += hex;
    }
  } else {
    throw Error("Malformed MD5 reply from the ESP32 (" + std::to_string(p.size()) + " bytes)");
  }
  return digest;
}

void RomLoader::hardReset() {
  // Unlike resetIntoLoader, DTR stays false throughout, so GPIO0 is not driven low while EN is
  // released.
  port_.setDtr(false);
  port_.setRts(true);
  std::this_thread::sleep_for(settings_.resetHold);
  port_.setRts(false);
}

RomLoader::ms RomLoader::scaledTimeout(double secondsPerMB, std::uint64_t bytes) const {
  const auto scaled =
      ms(static_cast<std::int64_t>(secondsPerMB * static_cast<double>(bytes) / 1e3));
  // Raised to commandTimeout when smaller, then capped at maxTimeout; 0 bytes gives the command
  // timeout unless the cap is lower.
  return std::min(std::max(settings_.commandTimeout, scaled), settings_.maxTimeout);
}

}  // namespace espflash
