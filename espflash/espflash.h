// Our ESP32 flasher: writes the flash of an ESP32 (and reads its MAC)
// through the chip's serial ROM loader, without uploading any stub.
//
// One entry operation, espflash::run, takes an argument vector (without a
// program name) in this grammar:
//
//   [--after no_reset|hard_reset] [--connect-attempts N] [-b BAUD] [-p PORT]
//   write_flash OFFSET PATH [OFFSET PATH ...] [--erase-all]
//   read_mac
//   erase_region OFFSET LENGTH
//
// Numbers are decimal (without leading zeros) or "0x" hexadecimal. An image
// at an offset inside a 4096-byte sector is written with a warning: the
// sector's bytes before it are erased. It returns when the operation has
// succeeded and throws espflash::Error (UsageError for a vector that breaks
// the grammar) carrying the message otherwise. It never ends the process and
// never waits for input; progress goes to Options::out.
//
// Thread rules: run() keeps no shared state; calls on different threads are
// independent as long as they use different ports and output streams. The
// port is opened for the length of one call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/transport/port_list.h"

namespace espflash {

// Every failure of the flasher. what() is the message for the user.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A vector that breaks the grammar (unknown option, missing argument, a
// number that is not one). Nothing was touched.
class UsageError : public Error {
 public:
  using Error::Error;
};

// The run was stopped through Options::interrupt. The chip was switched back
// to the rate the run found it at before this was thrown.
class Interrupted : public Error {
 public:
  Interrupted() : Error("Interrupted") {}
};

// Timings and sizes. The defaults are the ROM loader's usual figures; tests
// shorten the waits.
struct Settings {
  // Flash size used for --erase-all, SPI_SET_PARAMS and the range checks
  // (the board's module carries 4 MiB; the ROM offers no size probe).
  std::uint32_t flashSize = 4u * 1024 * 1024;
  std::chrono::milliseconds syncTimeout{100};      // each SYNC exchange
  std::chrono::milliseconds commandTimeout{3000};  // the floor of every command
  std::chrono::milliseconds resetHold{100};        // EN held low
  std::chrono::milliseconds resetDelay{50};        // GPIO0 low after EN rises, first try
  std::chrono::milliseconds slowResetDelay{550};   // the same, second try
  std::chrono::milliseconds baudSettle{50};        // after a baud change
  std::chrono::milliseconds maxTimeout{240000};    // cap of computed time-outs
  double eraseWriteSecondsPerMB = 40;              // FLASH_(DEFL_)BEGIN and data blocks
  double eraseRegionSecondsPerMB = 30;
  double md5SecondsPerMB = 8;
  int blockAttempts = 3;  // sends of one data block the ROM reports a bad checksum for
};

// What writing one image took (for benchmarks and diagnostics).
struct ImageWriteStats {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;        // bytes written (the padded image)
  std::uint32_t compressed = 0;  // bytes of the zlib stream
  std::uint32_t blocks = 0;      // FLASH_DEFL_DATA packets
  std::uint64_t wireBytes = 0;   // bytes of those packets on the wire (SLIP framed), last start
  double dataSeconds = 0;        // first data block sent to the last one answered
  double seconds = 0;            // FLASH_DEFL_BEGIN to the last data block answered
};

struct Options {
  // Console output; nullptr means std::cout.
  std::ostream* out = nullptr;
  // The serial ports present; empty means trov::listPorts().
  trov::PortListing listPorts;
  // Progress lines overwrite each other in place; default: true when the
  // output is std::cout and standard output is a terminal.
  std::optional<bool> terminal;
  Settings settings;
  // When set, one entry per image written is appended.
  std::vector<ImageWriteStats>* writeStats = nullptr;
  // When set, every wait for the chip looks at it (at least every 50 ms);
  // once it is true the run stops and throws Interrupted. May be set from a
  // signal handler or another thread.
  const std::atomic<bool>* interrupt = nullptr;
  // When set, called right before the first command that erases or writes
  // the flash (on the calling thread), after which `interrupt` is looked at
  // once more: a caller may let the flag be set from then on only for
  // reasons worth leaving the flash half written.
  std::function<void()> flashing;
  // When set, called during write_flash after every data block the ROM
  // answered, with the image bytes written so far and the total of all
  // images of the call (on the calling thread); an image that starts over
  // after a lost reply does not move it back.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // When set, called with the chip's MAC ("24:0a:c4:12:34:56") once it has
  // been read at the start of a run (on the calling thread).
  std::function<void(const std::string& mac)> chipMac;
};

// Runs one vector (see the grammar above). A run that raised the baud rate
// switches the chip back to the rate it started at before it leaves,
// whether it succeeded, failed or was interrupted: the loader keeps its rate
// until it is reset, and behind the autopilot's bridge no reset line reaches
// it. When nothing answers at the start rate and a higher rate was asked
// for, the connection is tried once more at that rate (a loader an earlier
// run left there).
// A single lost reply is survived: a command that may be repeated is sent
// again (a rate change once the chip's rate is known), and an image whose
// data block went unanswered is written again from its start, at most twice;
// every image is still checked by MD5. A reply lost right after a lost reply
// ends the run with an Error.
void run(const std::vector<std::string>& args, const Options& options = {});

// The one-line version banner printed first.
std::string banner();

}  // namespace espflash
