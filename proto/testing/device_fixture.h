// Test fixture of the device-model tests: a Messenger on one end of an
// in-memory stream pair, a ScriptedAutopilot on the other (with the cache
// directory a test gives it, a base/testing/scratch_dir.h one), and a sample
// device.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "proto/device/component.h"
#include "proto/device/hub.h"
#include "proto/link/messenger.h"
#include "proto/testing/scripted_device.h"

namespace trov::testing {

// The sample device: component 0 "IMU" (extended answers) with a flags word,
// a float and a three-element int16 field, a 1000-byte read-write file 0 and
// a 10-byte read-only file 1; component 1 "GPS" (older answers) with one
// uint8 field and no files; ten parameters P0..P9.
inline void fillSampleDevice(ScriptedAutopilot& d) {
  d.params.clear();
  for (int i = 0; i < 10; ++i)
    d.params.emplace_back("P" + std::to_string(i), 0.5f * static_cast<float>(i));

  ScriptedComponent imu;
  imu.name = "IMU";
  imu.type = 5;
  imu.hash = 0xDEADBEEF;
  imu.fields[0] = ScriptedField{8,
                                1,
                                5,
                                "flags",
                                0,
                                "",
                                Out().u32(0).bytes,
                                Out().u32(0xFFFFFFFF).bytes,
                                Out().u32(0x44000000).bytes};
  imu.fields[1] = ScriptedField{10,
                                1,
                                7,
                                "temp",
                                -1,
                                "\xc2\xb0"
                                "C",
                                Out().f32(-40).bytes,
                                Out().f32(85).bytes,
                                Out().f32(21.5f).bytes};
  imu.fields[2] = ScriptedField{3,
                                3,
                                3,
                                "gyro",
                                0,
                                "dps",
                                Out().u16(0xFF9C).u16(0xFF9C).u16(0xFF9C).bytes,
                                Out().u16(100).u16(100).u16(100).bytes,
                                Out().u16(1).u16(2).u16(0xFFFF).bytes};
  Bytes content(1000);
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<std::uint8_t>(i * 7 + 3);
  imu.files[0] = ScriptedFile{3, content};
  imu.files[1] = ScriptedFile{1, Bytes(10, 0x55)};

  ScriptedComponent gps;
  gps.name = "GPS";
  gps.type = 9;
  gps.extended = false;
  gps.swMinor = 2;
  gps.swRevision = 7;
  gps.fields[0] = ScriptedField{
      6, 1, 7, "mode", 0, "", Out().u8(0).bytes, Out().u8(3).bytes, Out().u8(2).bytes};

  d.components = {imu, gps};
}

class DeviceLink {
 public:
  explicit DeviceLink(std::optional<std::filesystem::path> cache = std::nullopt,
                      bool sample = true) {
    if (sample) fillSampleDevice(device);
    auto [host, far] = FakeStream::makePair();
    hostEnd = host;
    farEnd = far;
    fake = device.attachTo(farEnd);
    messenger = std::make_unique<Messenger>(hostEnd, cache);
    // Short enough for quick silence tests, long enough that an answer
    // delayed by a busy machine is rarely taken for silence.
    messenger->defaultTimeout = 0.1;
  }
  ~DeviceLink() {
    messenger->stop();
    fake->stop();
  }
  Hub& hub() { return *messenger->hub; }

  ScriptedAutopilot device;
  std::shared_ptr<FakeStream> hostEnd, farEnd;
  std::unique_ptr<FakeDevice> fake;
  std::unique_ptr<Messenger> messenger;
};

// Message ids as the device sees them.
enum : std::uint8_t {
  REQ_PARAM = 5,
  PARAM_INFO = 6,
  PARAM = 7,
  PROTOCOL_REQUEST = 34,
  COMPONENT_COUNT_REQUEST = 41,
  COMPONENT_INFO_REQUEST = 43,
  FIELD_REQUEST = 46,
  FIELD_VALUE = 47,
  FIELD_RESPONSE = 48,
  FIELD_DESCRIBE = 49,
  SYSTEM_COMMAND = 54,
  FILE_DESCRIBE = 60,
  FILE_WRITE = 63,
  FILE_WRITE_RESPONSE = 64,
  FILE_READ = 65,
  FILE_READ_RESPONSE = 66,
  FILE_READ_ERROR = 67,
};

}  // namespace trov::testing
