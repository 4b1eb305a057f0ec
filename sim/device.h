// A device model on the virtual board's serial link: the byte-level peer the
// host talks to (the autopilot bootloader, the ESP32 ROM loader, ...).
//
// Thread rules: a Device is single-threaded. The board loop owns it and
// calls every member (receive, poll, takeOutput, requestedBaudrate,
// takeModeRequest and the model's own accessors) from one thread. Nothing
// here blocks or sleeps; time is passed in, so models with delays (boot,
// erase) queue their answers and release them from poll() once `now` has
// reached their due time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Clock = std::chrono::steady_clock;

class Device {
 public:
  virtual ~Device() = default;

  // Bytes the host wrote, in arrival order (any split is allowed).
  virtual void receive(const std::uint8_t* data, std::size_t n, Clock::time_point now) = 0;

  // Called every few milliseconds: releases answers whose time has come.
  virtual void poll(Clock::time_point /*now*/) {}

  // Bytes for the host produced so far; the board drains them.
  std::vector<std::uint8_t> takeOutput() {
    std::vector<std::uint8_t> out;
    out.swap(output_);
    return out;
  }

  // True while output is waiting to be drained.
  bool hasOutput() const { return !output_.empty(); }

  // The rate the device's end of the link runs at since it last asked for a
  // change (ESP32 CHANGE_BAUDRATE, and 115200 again after the chip's reset);
  // 0 while it never asked (the link keeps the board's rate). The value
  // changes when the reply that announces it is put into the output, so the
  // bytes taken by that takeOutput() still go at the old rate and the board
  // switches after sending them.
  virtual int requestedBaudrate() const { return 0; }

  // A mode change the device asked for, taken once; e.g. "autopilot" when
  // the bootloader restarts into the firmware.
  virtual std::optional<std::string> takeModeRequest() { return std::nullopt; }

 protected:
  void emit(const std::uint8_t* data, std::size_t n) {
    output_.insert(output_.end(), data, data + n);
  }
  void emit(const std::vector<std::uint8_t>& bytes) { emit(bytes.data(), bytes.size()); }

 private:
  std::vector<std::uint8_t> output_;
};

}  // namespace sim
