// The Windows serial port against a real COM port: the test script maps one
// onto a virtual board's pseudo-terminal (under Wine) and names it in
// ZALT_TEST_COM. Without it the tests that need a port skip.
#include "proto/transport/serial_port.h"

#include <gtest/gtest.h>
#define NOGDI  // its ERROR macro would clash with the link's names
#include <windows.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "proto/testing/link_test_support.h"
#include "proto/link/messenger.h"
#include "proto/transport/streams.h"

namespace trov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string testPort() {
  const char* name = std::getenv("ZALT_TEST_COM");
  return name ? name : "";
}

// Wine opens a COM port on a Unix device without the sharing check that
// Windows makes, so a second open succeeds there.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#define REQUIRE_TEST_PORT()            \
  const std::string port = testPort(); \
  if (port.empty()) GTEST_SKIP() << "ZALT_TEST_COM names no COM port"

TEST(SerialPortWindows, OpenFailuresThrowWithThePortName) {
  try {
    SerialPort missing("COM199", 115200);
    ADD_FAILURE() << "opened COM199";
  } catch (const SerialError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("COM199: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(SerialPort("COM199", 0), SerialError);
}

TEST(SerialPortWindows, RequestsAreAnsweredThroughTheComPort) {
  REQUIRE_TEST_PORT();
  // A Trovlink request and its answer: overlapped writes and reads through
  // the serial stream, with the stream's 10 ms reads in between.
  Messenger messenger(std::make_shared<SerialStream>(port, 115200), Messenger::withoutHub);
  const auto answer = messenger.invoke(
      testing::reqParam(0),
      [](const Record& r) {
        return listen({Message::PARAM, Message::PARAM_INFO}, r);
      },
      4, 1.0);
  messenger.stop();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, Message::PARAM);
  EXPECT_EQ(answer->integer("number"), 0);
  EXPECT_FALSE(answer->text("name").empty());
}

TEST(SerialPortWindows, ReadTakesTheBytesThatCameWithTheFirst) {
  REQUIRE_TEST_PORT();
  // The board answers a request with one whole frame at once: the read that
  // waits for its first byte returns the rest of what is there with it.
  SerialPort serial(port, 115200);
  serial.flushInput();
  serial.write(Parser::create(Message::REQ_PARAM, Message::encode(testing::reqParam(0))));
  Parser parser;
  std::size_t largest = 0;
  const auto deadline = Clock::now() + 5s;
  while (parser.state() != Parser::State::DONE && Clock::now() < deadline) {
    std::uint8_t buffer[256];
    const std::size_t n = serial.read(buffer, sizeof buffer, 1000ms);
    largest = std::max(largest, n);
    std::size_t used = 0;
    while (used < n && parser.state() != Parser::State::DONE) {
      used += parser.process(buffer + used, n - used);
    }
  }
  ASSERT_EQ(parser.state(), Parser::State::DONE);
  EXPECT_EQ(parser.packet().id, Message::PARAM);
  EXPECT_GT(largest, 1u);
}

TEST(SerialPortWindows, SerialStreamReadReturnsAWholePendingAnswerAtOnce) {
  REQUIRE_TEST_PORT();
  SerialStream stream(port, 115200);
  stream.socket->flushInput();
  stream.write(Parser::create(Message::REQ_PARAM, Message::encode(testing::reqParam(0))));
  std::this_thread::sleep_for(300ms);  // the whole answer is pending
  const Bytes got = stream.read();
  Parser parser;
  parser.process(got);
  ASSERT_EQ(parser.state(), Parser::State::DONE) << got.size() << " bytes";
  EXPECT_EQ(parser.packet().id, Message::PARAM);
}

TEST(SerialPortWindows, EmptyReadWaitsForTheTimeoutThenReturnsNothing) {
  REQUIRE_TEST_PORT();
  SerialPort serial(port, 115200);
  serial.flushInput();
  std::uint8_t buffer[16];
  for (auto timeout : {10ms, 150ms}) {
    const auto start = Clock::now();
    EXPECT_EQ(serial.read(buffer, sizeof buffer, timeout), 0u);
    EXPECT_GE(Clock::now() - start, timeout - 5ms);
  }
}

TEST(SerialPortWindows, PortIsHeldExclusivelyUntilClosed) {
  REQUIRE_TEST_PORT();
  auto first = std::make_unique<SerialPort>(port, 115200);
  if (underWine()) {
    std::cout << "[   NOTE   ] Wine does not hold COM ports exclusively; "
                 "the second open is not tried\n";
  } else {
    try {
      SerialPort second(port, 115200);
      ADD_FAILURE() << "second open succeeded";
    } catch (const SerialError& e) {
      EXPECT_NE(std::string(e.what()).find(port), std::string::npos) << e.what();
    }
  }
  first->close();
  EXPECT_FALSE(first->isOpen());
  first->close();  // twice is harmless
  EXPECT_THROW(first->write({1}), SerialError);
  SerialPort again(port, 115200);
  EXPECT_TRUE(again.isOpen());
}

TEST(SerialPortWindows, ModemLinesRatesAndFlushesOnTheOpenPort) {
  REQUIRE_TEST_PORT();
  SerialPort serial(port, 115200);
  // A port without modem lines (Wine's on a pseudo-terminal) skips them.
  EXPECT_NO_THROW(serial.setDtr(false));
  EXPECT_NO_THROW(serial.setRts(true));
  EXPECT_NO_THROW(serial.setBaudrate(921600));
  EXPECT_EQ(serial.baudrate(), 921600);
  EXPECT_THROW(serial.setBaudrate(-1), SerialError);
  EXPECT_EQ(serial.baudrate(), 921600);
  EXPECT_NO_THROW(serial.flushInput());
  EXPECT_NO_THROW(serial.flushOutput());
  EXPECT_NO_THROW(serial.drain());
}

}  // namespace
}  // namespace trov
