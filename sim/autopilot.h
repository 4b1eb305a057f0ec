// The autopilot side of Trovlink: a Device that reads the host's frames and
// answers every request the host may send, from a BoardModel.
//
//  - REQ_PARAM n -> PARAM, or PARAM_INFO (count) for 255 and unknown numbers
//  - PARAM (set by name, or by number with an empty name) -> PARAM echoing
//    the stored value (clamped to the parameter's range; NaN stored, but
//    refused by whole-number parameters), or
//    PARAM_INFO for an unknown parameter
//  - PROTOCOL_REQUEST, COMPONENT_COUNT_REQUEST, COMPONENT_INFO_REQUEST
//    (INFO or INFO_EXT by the component's form, INFO_ERROR), field describe,
//    read and write (with type, access and range checks), file describe,
//    windowed reads in fragments and chunked writes with restart/finalize
//  - SYSTEM_COMMAND -> SYSTEM_COMMAND_RESPONSE. Long commands (calibrations,
//    checks, self-test) answer COMMAND_QUEUED and the final result later;
//    18 and 19 answer SUCCESS and then ask the board for a restart
//    (takeModeRequest() gives "restart" or "bootloader").
//  - optional telemetry: COMPONENT_MESSAGE at a rate, one per component that
//    has telemetry fields.
//
// Thread rules: single-threaded like every Device. The model is shared with
// the board (and other Autopilot instances serving TCP/UDP), all on the
// board's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "proto/wire/parser.h"
#include "sim/board_model.h"
#include "sim/device.h"

namespace sim {

class Autopilot : public Device {
 public:
  struct Options {
    // Delay before the final answer of a queued command (calibrations).
    double calibrationSeconds = 0.5;
    // COMPONENT_MESSAGE frames per second per telemetry component; 0 = none.
    double telemetryRate = 0;
    std::uint64_t seed = 1;
  };

  // Called for every frame received (outgoing = false) and sent (true).
  using FrameObserver =
      std::function<void(bool outgoing, std::uint8_t id, const trov::Bytes& payload)>;

  Autopilot(BoardModel& model, Options options, Clock::time_point bootTime = Clock::now());

  void receive(const std::uint8_t* data, std::size_t n, Clock::time_point now) override;
  void poll(Clock::time_point now) override;
  std::optional<std::string> takeModeRequest() override;

  void setFrameObserver(FrameObserver observer) { observer_ = std::move(observer); }
  // When set, each outgoing frame goes to the sink (one call per frame)
  // instead of the output buffer: the datagram link sends one per datagram.
  void setFrameSink(std::function<void(const trov::Bytes& frame)> sink) { sink_ = std::move(sink); }
  // Frames beyond this many sent are swallowed (the silence fault).
  void setFrameLimit(std::optional<std::uint64_t> limit) { frameLimit_ = limit; }
  // Asked before each received frame is handled; false drops the frame
  // unanswered (a board that cannot hold another request).
  void setRequestGate(std::function<bool()> gate) { gate_ = std::move(gate); }

  std::uint64_t framesReceived() const { return parser_.counter().received; }
  std::uint64_t badFrames() const { return parser_.counter().errors; }
  std::uint64_t framesSent() const { return framesSent_; }

  // Handles one received frame (also used by the datagram and benchmark
  // paths that bypass the byte parser).
  void handleFrame(std::uint8_t id, const trov::Bytes& payload, Clock::time_point now);

 private:
  void send(std::uint8_t id, const trov::Bytes& payload);
  void sendParam(std::size_t index);
  void sendParamInfo();
  void onReqParam(const trov::Bytes& p);
  void onParam(const trov::Bytes& p);
  void onCommand(const trov::Bytes& p, Clock::time_point now);
  void onComponentInfo(const trov::Bytes& p);
  void onFieldDescribe(const trov::Bytes& p);
  void onFieldRead(const trov::Bytes& p, Clock::time_point now);
  void onFieldWrite(const trov::Bytes& p);
  void onFileDescribe(const trov::Bytes& p);
  void onFileRead(const trov::Bytes& p);
  void onFileWrite(const trov::Bytes& p);
  void finishCommand(int command);
  void refreshDynamic(Clock::time_point now);
  void sendTelemetry();

  BoardModel& model_;
  Options options_;
  Clock::time_point bootTime_;
  trov::Parser parser_;
  FrameObserver observer_;
  std::function<void(const trov::Bytes& frame)> sink_;
  std::optional<std::uint64_t> frameLimit_;
  std::function<bool()> gate_;
  std::uint64_t framesSent_ = 0;
  std::optional<std::string> modeRequest_;
  struct Pending {
    Clock::time_point due;
    int command;
  };
  std::vector<Pending> pending_;
  Clock::time_point nextTelemetry_{};
  std::mt19937_64 rng_;
};

}  // namespace sim
