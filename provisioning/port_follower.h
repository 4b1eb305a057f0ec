// Following a board from port to port in a run on every board at once.
//
// A board that restarts (into its bootloader, out of it, into its USB/UART
// bridge) may come back under another port name. A PortFollower keeps the
// port its board is on, knowing the board by the USB serial number the
// platform reports for its first port: the board's port is the port that
// shows its number now, wherever it is. A port that shows another board's
// number is never taken, not even the board's own old one: two boards that
// restart together may come back on each other's names. Ports are claimed
// in one PortClaims shared by every follower of the run; a board takes a
// port that shows its number from a follower whose board shows another
// number (that board has left it). Two boards may share a number: then a
// port that showed the number before the board's restart, while the board
// was elsewhere, is the other board's and is not taken. Where the platform
// reports no serial number the board keeps its port, and its record says
// so (note()).
//
// Thread rules: a PortFollower belongs to its board's thread. PortClaims
// is shared by every board's thread and guarded by its own lock. The
// listing function is called on the board's thread and must be safe to call
// from several threads at once (trov::listPorts is). locate()'s wait ends
// at once on a stop request (stop_signals.h).
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "proto/transport/port_list.h"

namespace zalt {

// Which board holds which port in one run.
class PortClaims {
 public:
  // Claims `device` for `owner`, whose board has the USB serial number
  // `serial` (or none); false when another owner holds it.
  bool claim(const std::string& device, const std::string& owner, const std::string& serial = {});
  // Claims `device`, which shows `serial` now, for `owner`, whose board has
  // that number: also from another owner whose board has another number
  // (its board has left the port); false when an owner whose board shares
  // the number holds it.
  bool take(const std::string& device, const std::string& owner, const std::string& serial);
  void release(const std::string& device, const std::string& owner);

 private:
  struct Holder {
    std::string owner;
    std::string serial;
  };
  base::Mutex mutex_;
  std::map<std::string, Holder> holders_ GUARDED_BY(mutex_);
};

class PortFollower {
 public:
  // The board starts on `start` (claimed for it here).
  PortFollower(trov::PortEntry start, PortClaims& claims, trov::PortListing listing);
  ~PortFollower();
  PortFollower(const PortFollower&) = delete;
  PortFollower& operator=(const PortFollower&) = delete;

  // The port the board was last found on.
  const std::string& device() const { return device_; }
  // The USB serial number, or empty.
  const std::string& serial_number() const { return serial_; }
  bool identified() const { return !serial_.empty(); }

  // Before a step that may restart the board: finds the board where it is
  // now (it may have come back from an earlier restart under another name),
  // without waiting, and remembers the other ports that show its number.
  void before_restart();
  // Where the board is now (see above), looking again every `poll` for up
  // to `wait` (or until a stop request) while its number shows nowhere it
  // may take. A board not back keeps its port when that port is gone or
  // shows no number; when the port shows another board's number, throws
  // std::runtime_error saying so. Without a serial number: its port, as it
  // was.
  std::string locate(std::chrono::milliseconds wait = std::chrono::seconds(5),
                     std::chrono::milliseconds poll = std::chrono::milliseconds(100));
  // What the record says about the board's ports: "no USB serial number: the
  // board was kept on <port>", "followed from <a> to <b>", or empty.
  std::string note() const;

 private:
  // Finds the board in `ports`: true when it is on a port it holds (moved
  // there when it came back elsewhere).
  bool find(const std::vector<trov::PortEntry>& ports);

  PortClaims& claims_;
  trov::PortListing listing_;
  std::string owner_;
  std::string device_;
  std::string serial_;
  // The other ports that showed its number before the last restart.
  std::set<std::string> twins_;
  std::vector<std::string> path_;  // every port it was found on, in order
};

}  // namespace zalt
