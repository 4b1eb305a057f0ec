// The two device helpers of the provisioning operations:
//
// TrovSnippet: one autopilot on one link. Constructing it connects (the
// Hub's discovery, with the component description cache) and reads the whole
// parameter list; it then writes parameter sets with read-back verification,
// checks that the calibration offsets are not zero, and restarts the
// autopilot (normally or into its bootloader). stop_all() ends the session.
//
// Esp32Snippet: builds argument vectors of the ESP32 flasher (espflash::run)
// for writing images at their fixed flash offsets, reading the MAC address
// and erasing regions, runs them, and raises the ESP32 write events. It does
// no serial input or output of its own.
//
// Console lines go to standard output; events go to the channels of
// events.h.
//
// Thread rules:
//  - A TrovSnippet owns the link's receive thread and the Messenger's
//    request thread. Its operations are called from one thread only (the
//    sequencer's), one at a time, and block until answered or timed out.
//    stop_all() (and the destructor) must not run on either of the link's
//    own threads. stop_all() may be called any number of times.
//    While it is being opened, a stop request (stop_signals.h) calls
//    Messenger::stop on the requesting thread.
//  - An Esp32Snippet holds only its two constant fields; each call builds a
//    fresh vector and runs the flasher on the calling thread. Several
//    helpers may run on different threads as long as they use different
//    ports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "espflash/espflash.h"
#include "proto/transport/byte_stream.h"
#include "proto/device/hub.h"
#include "proto/link/messenger.h"
#include "provisioning/parameter_files.h"

namespace zalt {

// The text that says how far an incomplete parameter list got, e.g. "read
// 120 of 249 parameters".
std::string param_list_progress(const trov::Hub::ParamListStatus& status);

// Raised when a parameter list could not be read whole; what() is "Could not
// read the whole parameter list: read X of Y parameters".
class IncompleteParameterList : public std::runtime_error {
 public:
  explicit IncompleteParameterList(const trov::Hub::ParamListStatus& status);
};

// Raised when no autopilot answers on a port: "No Tr. interface on this
// port".
class NoTrInterface : public std::runtime_error {
 public:
  NoTrInterface() : std::runtime_error("No Tr. interface on this port") {}
};

// Raised when the board answered the protocol request but no parameter
// could be read after it: "the board answered, but its component
// descriptions could not be read: <what failed>" (or "..., but its parameter
// list could not be read" when the connect itself went through).
class BoardAnsweredOnly : public std::runtime_error {
 public:
  explicit BoardAnsweredOnly(const trov::Hub::ConnectStatus& status);
};

// Raised when a stop request (stop_signals.h) ended a session's opening.
class SessionStopped : public std::runtime_error {
 public:
  SessionStopped() : std::runtime_error("Stopped while the session was being opened") {}
};

class TrovSnippet : public trov::Messenger {
 public:
  // The calibration offsets the not-null check looks at, in this order.
  static const std::vector<std::string> PARAMS_CHECK_NOT_NULL;

  // Starts the link on `stream`, connects and reads the parameter list.
  // Throws NoTrInterface when no parameter was read and the board did not
  // answer the protocol request, BoardAnsweredOnly when it did, and
  // SessionStopped when a stop request ended the opening (at once: its
  // waits end); every failure stops the session first, so nothing is left
  // running.
  TrovSnippet(std::shared_ptr<trov::ByteStream> stream, std::optional<std::filesystem::path> cache);
  ~TrovSnippet() override;

  // The name of the serial port the stream was opened on ("" for a stream
  // that is not a serial port).
  std::string port_as_str() const;

  // Stops the receive thread and the request thread, then closes the serial
  // port. Later calls change nothing.
  void stop_all();

  // Reads the parameter list again and checks, in list order, every listed
  // parameter named in `names`: prints "SUCCESS: checked <name> = <value>"
  // while the value is not close to zero; prints "FAILURE: checked ..." and
  // returns false at the first that is (exactly zero, either sign). Names the autopilot does not
  // list are not checked. A list that cannot be read whole prints "FAILURE: " and the reason and
  // gives false: offsets never read are never taken as good.
  bool check_parameters_not_null(const std::vector<std::string>& names = PARAMS_CHECK_NOT_NULL);

  // Writes `parameters` in the order of the autopilot's list (as read when
  // the session was opened), each pair compared exactly with the 32-bit
  // float the board holds now (trov::boardHolds: the list's value, or what an
  // earlier pair of the same name left, so a later pair of a name wins) and,
  // when it differs, written by name and read back: true when every pair's
  // name is on the board and the board holds its value. Names not on the
  // board and pairs the board did not take as asked are named on the
  // console. A name the board lists twice is written where it is listed
  // first. Notifies on_parameters_written (parsed, nparameters) when any
  // pair was handled. The writes go out several at a time (the n-th pair of
  // each name in the n-th round, so two writes of one name are never in
  // flight together), then their read-backs; the lines come in the walk's
  // order. A set or a read-back without answer stops with an error naming
  // the parameter and the port, after the lines of the pairs before it
  // (pairs of its round after it may have been written already). Throws
  // IncompleteParameterList, writing nothing, when the list read at opening
  // was not whole.
  bool write_parameters(const ParameterSet& parameters);

  // System command 18 "Restart" / 19 "Restart to bootloader"; the answer is
  // not looked at. Errors of sending pass on.
  void reset();
  void reset_bootloader();

  // The parameter list as the last reading left it, and how far that
  // reading got.
  ParameterList parameter_list() const;
  trov::Hub::ParamListStatus parameter_list_status() const;

 private:
  // "the board on <port>" ("the board" for a stream without a port name).
  std::string where() const;

  std::shared_ptr<trov::ByteStream> stream_;
};

class Esp32Snippet {
 public:
  static constexpr std::uint32_t REGION_BOOTLOADER_OFFSET = 0x1000;
  static constexpr std::uint32_t REGION_PARTITION_TABLE_OFFSET = 0x8000;
  static constexpr std::uint32_t REGION_NVS_OFFSET = 0x9000;
  static constexpr std::uint32_t REGION_PHY_INIT_OFFSET = 0xF000;
  static constexpr std::uint32_t REGION_FIRMWARE_OFFSET = 0x10000;
  static constexpr int N_CONNECT_ATTEMPTS = 1;

  // (offset, path) of one image.
  using Image = std::pair<std::uint32_t, std::string>;

  // `flasher` is handed to every espflash::run call (console, the port
  // listing of the flasher's own port search, timings).
  explicit Esp32Snippet(std::optional<int> baudrate, std::optional<std::string> port = std::nullopt,
                        espflash::Options flasher = {});

  const std::optional<int> baudrate;
  const std::optional<std::string> port;

  std::string port_as_str() const { return port.value_or(""); }

  // The global part of a vector: "--after", "no_reset", then
  // "--connect-attempts" N, "-b" baud and "-p" port for those given.
  static std::vector<std::string> arg_build(
      std::optional<int> n_connect_attempts = N_CONNECT_ATTEMPTS,
      std::optional<int> baudrate = std::nullopt,
      const std::optional<std::string>& port = std::nullopt);
  // Offsets and lengths in the vectors: "0x" and lower-case hexadecimal
  // without leading zeros ("0x1000").
  static std::string hex(std::uint32_t value);
  // An image path as it goes into a vector: a path that begins with "-"
  // gets "./" in front, so the flasher never reads it as an option.
  static std::string path_argument(const std::string& path);

  // The vectors, as handed to the flasher.
  std::vector<std::string> write_files_args(bool erase, const std::vector<Image>& images) const;
  static std::vector<Image> standard_images(const std::optional<std::string>& bootloader_path,
                                            const std::optional<std::string>& parttable_path,
                                            const std::optional<std::string>& firmware_path);
  static std::vector<std::string> read_mac_args();
  std::vector<std::string> erase_region_args(std::uint32_t offset, std::uint32_t length) const;

  // Writes the images (erasing the whole flash first when `erase`). On a
  // flasher failure: prints the message, raises on_status_changed with it
  // and on_esp_write_fail, returns false. Otherwise raises
  // on_esp_write_success and returns true.
  bool write_files(bool erase, const std::vector<Image>& images);
  // Bootloader at 0x1000, partition table at 0x8000, firmware at 0x10000;
  // absent paths are left out (an empty path counts as given).
  bool write_files_standard(bool erase,
                            const std::optional<std::string>& bootloader_path = std::nullopt,
                            const std::optional<std::string>& parttable_path = std::nullopt,
                            const std::optional<std::string>& firmware_path = std::nullopt);
  // The flasher searches the ports itself, at 115200, and resets the
  // module afterwards. Errors pass on.
  void read_mac();
  // Errors pass on.
  void erase_region(std::uint32_t offset, std::uint32_t length);
  void erase_nvs_region();

 private:
  espflash::Options flasher_;
};

}  // namespace zalt
