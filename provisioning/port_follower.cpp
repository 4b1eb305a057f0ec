/*
 * Follows each board to the port that shows its USB serial number across restarts, with one shared
 * table giving each port at most one holder. A follower claims its start port when built and
 * releases its current port when destroyed. find() keeps the current port, or else moves to a port
 * that shows the number and is not a twin. before_restart() records the twins before a restart;
 * locate() then polls the listing until find() succeeds, the deadline passes or a stop arrives.
 */
#include "provisioning/port_follower.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "provisioning/stop_signals.h"

namespace zalt {

bool PortClaims::claim(const std::string& device, const std::string& owner,
                       const std::string& serial) {
  base::Lock lock(mutex_);
  const auto [it, added] = holders_.emplace(device, Holder{owner, serial});
  // claim() never replaces a holder: a port held by another owner gives false.
  return added || it->second.owner == owner;
}

bool PortClaims::take(const std::string& device, const std::string& owner,
                      const std::string& serial) {
  base::Lock lock(mutex_);
  // operator[] adds an empty holder for an unlisted port, which the empty-owner test then lets
  // anyone take.
  Holder& holder = holders_[device];
  // Example: A holds the port with S; B with S is refused, while B with T takes it.
  if (!holder.owner.empty() && holder.owner != owner && holder.serial == serial) return false;
  holder = Holder{owner, serial};
  return true;
}

void PortClaims::release(const std::string& device, const std::string& owner) {
  base::Lock lock(mutex_);
  const auto it = holders_.find(device);
  if (it != holders_.end() && it->second.owner == owner) holders_.erase(it);
}

PortFollower::PortFollower(trov::PortEntry start, PortClaims& claims, trov::PortListing listing)
    : claims_(claims),
      listing_(std::move(listing)),
      owner_(start.device),
      device_(std::move(start.device)),
      serial_(std::move(start.serial_number)) {
  claims_.claim(device_, owner_, serial_);
  path_.push_back(device_);
}

PortFollower::~PortFollower() { claims_.release(device_, owner_); }

bool PortFollower::find(const std::vector<trov::PortEntry>& ports) {
  const auto shows_number = [&](const trov::PortEntry& entry) {
    return entry.serial_number == serial_;
  };
  for (const trov::PortEntry& entry : ports) {
    if (entry.device == device_ && shows_number(entry)) {
      return claims_.take(device_, owner_, serial_);
    }
  }
  for (const trov::PortEntry& entry : ports) {
    if (!shows_number(entry) || twins_.contains(entry.device)) continue;
    if (!claims_.take(entry.device, owner_, serial_)) continue;
    // The old port is released only after the new one is taken, so a refusal leaves the board on
    // its old port.
    claims_.release(device_, owner_);
    device_ = entry.device;
    path_.push_back(device_);
    return true;
  }
  return false;
}

void PortFollower::before_restart() {
  if (!identified()) return;
  const std::vector<trov::PortEntry> ports = listing_();
  find(ports);
  // Twins are rebuilt after find(), so the board's own current port is left out.
  twins_.clear();
  for (const trov::PortEntry& entry : ports) {
    if (entry.serial_number == serial_ && entry.device != device_) twins_.insert(entry.device);
  }
}

std::string PortFollower::locate(std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  if (!identified()) return device_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<trov::PortEntry> ports;
  {
    // A stop ends the wait; the sequencer sees the request before its next
    // step.
    StopScope scope;
    for (;;) {
      ports = listing_();
      if (find(ports)) return device_;
      const auto now = std::chrono::steady_clock::now();
      // Each sleep ends at the deadline at the latest; a true result from sleep_unless_stopped
      // ends the wait like the deadline.
      if (now >= deadline || sleep_unless_stopped(std::min(now + poll, deadline))) break;
    }
  }
  // Only the last listing is judged: the old port now showing a non-empty number means another
  // board sits there.
  const auto own = std::find_if(ports.begin(), ports.end(), [&](const trov::PortEntry& entry) {
    return entry.device == device_ && !entry.serial_number.empty();
  });
  if (own != ports.end()) {
    throw std::runtime_error("the board with USB serial number " + serial_ +
                             " is not back: its port " + device_ +
                             " shows another board's number, " + own->serial_number);
  }
  // A port that is gone or shows no number is kept.
  return device_;
}

std::string PortFollower::note() const {
  if (!identified()) {
    return "no USB serial number: the board was kept on " + path_.front();
  }
  // One entry means the board never moved, so there is no note.
  if (path_.size() == 1) return {};
  std::string text = "followed from " + path_.front();
  for (std::size_t i = 1; i < path_.size(); ++i) text += " to " + path_[i];
  return text;
}

}  // namespace zalt
