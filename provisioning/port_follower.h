// Following a board from port to port in a run on every board at once.
//
// A board that restarts (into its bootloader, out of it, into its USB/UART
// bridge) may come back under another port name. A PortFollower keeps the
// port its board is on: it knows the board by the USB serial number the
// platform reports for its first port; when the board is no longer found
// there, it takes the port that shows the same serial number, that appeared
// after the board's own restart (was not listed when the step that
// restarted it began), and that no other board's follower holds. Ports are
// claimed in one PortClaims shared by every follower of the run. Where the
// platform reports no serial number the board keeps its port, and its
// record says so (note()).
//
// Thread rules: a PortFollower belongs to its board's thread. PortClaims
// is shared by every board's thread and guarded by its own lock. The
// listing function is called on the board's thread and must be safe to call
// from several threads at once (trov::listPorts is).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/transport/port_list.h"

namespace zalt {

using PortListing = std::function<std::vector<trov::PortEntry>()>;

// Which board holds which port in one run.
class PortClaims {
 public:
  // Claims `device` for `owner`; false when another owner holds it.
  bool claim(const std::string& device, const std::string& owner);
  void release(const std::string& device, const std::string& owner);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> owners_;
};

class PortFollower {
 public:
  // The board starts on `start` (claimed for it here).
  PortFollower(trov::PortEntry start, PortClaims& claims, PortListing listing);
  ~PortFollower();
  PortFollower(const PortFollower&) = delete;
  PortFollower& operator=(const PortFollower&) = delete;

  // The port the board was last found on.
  const std::string& device() const { return device_; }
  // The USB serial number, or empty.
  const std::string& serial_number() const { return serial_; }
  bool identified() const { return !serial_.empty(); }

  // Before a step that may restart the board: remembers the ports present.
  void before_restart();
  // Where the board is now (see above), looking again every `poll` for up
  // to `wait` while its serial number shows nowhere it may take. Without a
  // serial number: its port, as it was.
  std::string locate(std::chrono::milliseconds wait = std::chrono::seconds(5),
                     std::chrono::milliseconds poll = std::chrono::milliseconds(100));
  // What the record says about the board's ports: "no USB serial number: the
  // board was kept on <port>", "followed from <a> to <b>", or empty.
  std::string note() const;

 private:
  PortClaims& claims_;
  PortListing listing_;
  std::string owner_;
  std::string device_;
  std::string serial_;
  std::set<std::string> before_;   // the ports listed before the last restart
  std::vector<std::string> path_;  // every port it was found on, in order
};

}  // namespace zalt
