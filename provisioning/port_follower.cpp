#include "provisioning/port_follower.h"

#include <thread>
#include <utility>

namespace zalt {

bool PortClaims::claim(const std::string& device, const std::string& owner) {
  std::lock_guard lock(mutex_);
  const auto [it, added] = owners_.emplace(device, owner);
  return added || it->second == owner;
}

void PortClaims::release(const std::string& device, const std::string& owner) {
  std::lock_guard lock(mutex_);
  const auto it = owners_.find(device);
  if (it != owners_.end() && it->second == owner) owners_.erase(it);
}

PortFollower::PortFollower(trov::PortEntry start, PortClaims& claims, PortListing listing)
    : claims_(claims),
      listing_(std::move(listing)),
      owner_(start.device),
      device_(std::move(start.device)),
      serial_(std::move(start.serial_number)) {
  claims_.claim(device_, owner_);
  path_.push_back(device_);
}

PortFollower::~PortFollower() { claims_.release(device_, owner_); }

void PortFollower::before_restart() {
  if (!identified()) return;
  before_.clear();
  for (const trov::PortEntry& entry : listing_()) before_.insert(entry.device);
}

std::string PortFollower::locate(std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  if (!identified()) return device_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const std::vector<trov::PortEntry> ports = listing_();
    for (const trov::PortEntry& entry : ports) {
      if (entry.device == device_ && entry.serial_number == serial_) return device_;
    }
    for (const trov::PortEntry& entry : ports) {
      if (entry.serial_number != serial_ || before_.contains(entry.device)) continue;
      if (!claims_.claim(entry.device, owner_)) continue;
      claims_.release(device_, owner_);
      device_ = entry.device;
      path_.push_back(device_);
      return device_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return device_;
    std::this_thread::sleep_for(poll);
  }
}

std::string PortFollower::note() const {
  if (!identified()) {
    return "no USB serial number: the board was kept on " + path_.front();
  }
  if (path_.size() == 1) return {};
  std::string text = "followed from " + path_.front();
  for (std::size_t i = 1; i < path_.size(); ++i) text += " to " + path_[i];
  return text;
}

}  // namespace zalt
