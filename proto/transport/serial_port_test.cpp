// The serial-port layer against real pseudo-terminals.
#include "proto/transport/serial_port.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "proto/testing/pty_pair.h"

namespace trov {
namespace {

using namespace std::chrono_literals;
using testing::PtyPair;
using Clock = std::chrono::steady_clock;

// Holds the values 0 through 255 in order, each once.
std::vector<std::uint8_t> allByteValues() {
  std::vector<std::uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);
  return all;
}

TEST(SerialPort, EmptyReadWaitsForTheTimeoutThenReturnsNothing) {
  PtyPair pty;
  SerialPort port(pty.slavePath, 115200);
  auto start = Clock::now();
  EXPECT_TRUE(port.read(16, 10ms).empty());
  auto waited = Clock::now() - start;
  // 9 ms rather than 10 allows for clock granularity, while the 1 s bound catches a read that
  // ignores its timeout.
  EXPECT_GE(waited, 9ms);
  EXPECT_LT(waited, 1s);
}

TEST(SerialPort, ReadReturnsPendingBytesUpToTheLimit) {
  PtyPair pty;
  SerialPort port(pty.slavePath, 115200);
  pty.writeMaster("abc");
  EXPECT_EQ(port.readExact(3, 1s), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  pty.writeMaster("xyz");
  // Three bytes are pending but max is 1, so each read takes one and leaves the rest for the next.
  ASSERT_EQ(port.read(1, 1s), std::vector<std::uint8_t>{'x'});
  EXPECT_EQ(port.read(1, 1s), std::vector<std::uint8_t>{'y'});
  EXPECT_EQ(port.read(1, 1s), std::vector<std::uint8_t>{'z'});
  EXPECT_TRUE(port.read(1, 10ms).empty());
}

// Puts the terminal into the usual interactive settings: line editing,
// echo, signals, XON/XOFF, CR/LF translation, output processing.
void makeCooked(int fd) {
  // The flags are applied to the slave before SerialPort opens it. The test then shows that open
  // replaces them: CS7 with PARENB and ISTRIP would cut bytes to 7 bits, ONLCR would add CRs, and
  // IXON would swallow flow-control bytes.
  termios tio{};
  ASSERT_EQ(::tcgetattr(fd, &tio), 0);
  tio.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP;
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  tio.c_cflag = (tio.c_cflag & ~CSIZE) | CS7 | PARENB;
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
}

// Raw 8N1: no byte is translated, swallowed (XON/XOFF, line editing), cut
// to 7 bits, echoed or expanded (output processing), in either direction,
// whatever the terminal's settings were before.
TEST(SerialPort, EveryByteValuePassesUnchangedBothWays) {
  PtyPair pty;
  makeCooked(pty.slaveFd);
  SerialPort port(pty.slavePath, 115200);
  auto all = allByteValues();
  port.write(all);
  EXPECT_EQ(pty.readMasterExact(all.size()), all);
  // With output processing left on, 0x0A would have gone out as CR LF, leaving an extra byte here.
  EXPECT_TRUE(pty.readMaster(16, 20ms).empty());  // nothing added
  pty.writeMaster(all);
  EXPECT_EQ(port.readExact(all.size(), 1s), all);
  EXPECT_TRUE(port.read(16, 20ms).empty());
}

TEST(SerialPort, ReadExactCollectsBytesArrivingInPieces) {
  PtyPair pty;
  SerialPort port(pty.slavePath, 115200);
  // Pieces 5 ms apart make readExact gather 5 bytes over several reads instead of getting them in
  // one.
  std::thread device([&] {
    for (const char* piece : {"he", "ll", "o"}) {
      std::this_thread::sleep_for(5ms);
      pty.writeMaster(piece);
    }
  });
  auto got = port.readExact(5, 2s);
  device.join();
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
}

TEST(SerialPort, LargeWriteIsDeliveredWholeWhileTheDeviceReadsSlowly) {
  PtyPair pty;
  SerialPort port(pty.slavePath, 115200);
  std::vector<std::uint8_t> big(200000);
  // The pattern i*7 wraps mod 256 and differs between neighbours, so a dropped, repeated or
  // reordered byte fails the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
  std::vector<std::uint8_t> received;
  std::thread device([&] {
    std::this_thread::sleep_for(20ms);  // let the port's buffer fill up
    received = pty.readMasterExact(big.size(), 5s);
  });
  port.write(big);
  device.join();
  EXPECT_EQ(received, big);
}

TEST(SerialPort, WriteToADeviceThatNeverReadsFailsAfterTheStallLimit) {
  PtyPair pty;
  SerialPort port(pty.slavePath, 115200);
  port.setWriteStallLimit(100ms);
  // The master never reads 1 MiB, so the pty buffer fills and write stops making progress. After
  // 100 ms without progress it must throw a SerialError naming the stall.
  std::vector<std::uint8_t> big(1 << 20);
  try {
    port.write(big);
    ADD_FAILURE() << "write into a full buffer returned";
  } catch (const SerialError& e) {
    EXPECT_NE(std::string(e.what()).find("stalled"), std::string::npos);
  }
}

TEST(SerialPort, ConcurrentWritesAreNeverInterleaved) {
  PtyPair pty;
  SerialPort port(pty.slavePath, 115200);
  // Three threads times 20 blocks times 3000 bytes gives 180000 bytes. Each thread fills its
  // blocks with 'A' plus its index.
  constexpr std::size_t BLOCK = 3000, BLOCKS_PER_THREAD = 20, THREADS = 3;
  std::vector<std::uint8_t> received;
  std::thread device(
      [&] { received = pty.readMasterExact(BLOCK * BLOCKS_PER_THREAD * THREADS, 5s); });
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      std::vector<std::uint8_t> block(BLOCK, std::uint8_t('A' + t));
      for (std::size_t i = 0; i < BLOCKS_PER_THREAD; ++i) port.write(block);
    });
  }
  for (auto& w : writers) w.join();
  device.join();
  ASSERT_EQ(received.size(), BLOCK * BLOCKS_PER_THREAD * THREADS);
  // The check steps in 3000-byte chunks from 0. That works only if each write lands whole, so that
  // every block starts on a multiple of BLOCK and holds one value.
  for (std::size_t b = 0; b < received.size(); b += BLOCK) {
    for (std::size_t i = 1; i < BLOCK; ++i) {
      ASSERT_EQ(received[b + i], received[b]) << "block at " << b;
    }
  }
}

TEST(SerialPort, OpenFailuresThrowWithTheReason) {
  struct Case {
    const char* device;
    const char* reasonPart;
  } cases[] = {
      {"/dev/zalt-no-such-port", "No such file or directory"},
      {"/dev/null", "not a serial port"},
  };
  for (const auto& c : cases) {
    try {
      SerialPort port(c.device, 115200);
      ADD_FAILURE() << c.device << " opened";
    } catch (const SerialError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.device), std::string::npos) << what;
      EXPECT_NE(what.find(c.reasonPart), std::string::npos) << what;
    }
  }
}

TEST(SerialPort, PortIsHeldExclusivelyUntilClosed) {
  PtyPair pty;
  SerialPort first(pty.slavePath, 115200);
  // A second open from the same process fails while the first holds the port.
  EXPECT_THROW(SerialPort(pty.slavePath, 115200), SerialError);
  first.close();
  EXPECT_FALSE(first.isOpen());
  {
    SerialPort second(pty.slavePath, 115200);
    // The lock works both ways: the closed first port cannot reopen while second holds the device.
    // Leaving the scope releases it, so the open below succeeds.
    EXPECT_THROW(first.open(), SerialError);
  }
  first.open();
  EXPECT_TRUE(first.isOpen());
  pty.writeMaster("k");
  EXPECT_EQ(first.read(1, 1s), std::vector<std::uint8_t>{'k'});
}

TEST(SerialPort, CloseTwiceAndUseAfterCloseAreClean) {
  PtyPair pty;
  SerialPort port(pty.slavePath, 115200);
  port.close();
  port.close();
  // A closed port throws on use instead of reading or writing.
  EXPECT_THROW(port.read(1, 10ms), SerialError);
  EXPECT_THROW(port.write({1}), SerialError);
}

TEST(SerialPort, HangUpOfTheOtherSideFailsReadsAndWrites) {
  {
    PtyPair pty;
    SerialPort port(pty.slavePath, 115200);
    pty.hangUp();
    EXPECT_THROW(port.read(1, 100ms), SerialError);
  }
  {
    PtyPair pty;
    SerialPort port(pty.slavePath, 115200);
    pty.hangUp();
    EXPECT_THROW(port.write({1, 2, 3}), SerialError);
  }
  {  // a read already waiting when the device goes away
    PtyPair pty;
    SerialPort port(pty.slavePath, 115200);
    // The read waits up to 2 s, and the hang-up comes after 20 ms. The read must wake and throw
    // then, not wait out its timeout.
    std::thread unplug([&] {
      std::this_thread::sleep_for(20ms);
      pty.hangUp();
    });
    EXPECT_THROW(port.read(1, 2s), SerialError);
    unplug.join();
  }
}

TEST(SerialPort, ModemLinesOnAPseudoTerminalAreSkipped) {
  PtyPair pty;
  SerialPort port(pty.slavePath, 115200);
  for (bool on : {true, false}) {
    EXPECT_NO_THROW(port.setDtr(on));
    EXPECT_NO_THROW(port.setRts(on));
  }
  // The skipped modem calls leave the port working.
  port.write({'o', 'k'});
  EXPECT_EQ(pty.readMasterExact(2), (std::vector<std::uint8_t>{'o', 'k'}));
}

speed_t lineSpeed(int fd) {
  termios tio{};
  EXPECT_EQ(::tcgetattr(fd, &tio), 0);
  // This is the termios speed code, such as B115200, not the number, so the cases below pair each
  // rate with its constant.
  return ::cfgetospeed(&tio);
}

TEST(SerialPort, StandardRatesAreSetOnOpenAndOnTheOpenPort) {
  struct Case {
    int rate;
    speed_t speed;
  } cases[] = {{9600, B9600},     {57600, B57600},   {115200, B115200},   {230400, B230400},
               {460800, B460800}, {921600, B921600}, {1500000, B1500000}, {4000000, B4000000}};
  for (const auto& c : cases) {
    PtyPair pty;
    SerialPort port(pty.slavePath, c.rate);
    EXPECT_EQ(lineSpeed(pty.slaveFd), c.speed) << c.rate;
    EXPECT_EQ(port.baudrate(), c.rate);
  }
  // The same rates are then set by setBaudrate on one open port, climbing from 9600, with no
  // reopen in between.
  PtyPair pty;
  SerialPort port(pty.slavePath, 9600);
  for (const auto& c : cases) {
    port.setBaudrate(c.rate);
    EXPECT_EQ(lineSpeed(pty.slaveFd), c.speed) << c.rate;
  }
  // The port still carries data after the changes.
  pty.writeMaster("z");
  EXPECT_EQ(port.read(1, 1s), std::vector<std::uint8_t>{'z'});
}

TEST(SerialPort, RateChosenWhileClosedIsUsedByTheNextOpen) {
  PtyPair pty;
  SerialPort port(pty.slavePath, 9600);
  port.close();
  port.setBaudrate(921600);
  port.open();
  // The rate chosen while closed reaches the line only through this open.
  EXPECT_EQ(lineSpeed(pty.slaveFd), speed_t(B921600));
}

TEST(SerialPort, NonstandardRateOpensAndInvalidRatesAreRefused) {
  PtyPair pty;
  {
    // 250000 has no termios name, yet the port still opens at that rate.
    SerialPort port(pty.slavePath, 250000);
    EXPECT_EQ(port.baudrate(), 250000);
    EXPECT_THROW(port.setBaudrate(0), SerialError);
    EXPECT_THROW(port.setBaudrate(-9600), SerialError);
    EXPECT_EQ(port.baudrate(), 250000);  // a refused change keeps the rate
  }
  EXPECT_THROW(SerialPort(pty.slavePath, 0), SerialError);
}

TEST(SerialPort, LineRateIsTheNumberSetOnEitherEndOfAPseudoTerminal) {
  PtyPair pty;
  SerialPort port(pty.slavePath, 9600);
  // Unlike lineSpeed, lineRate gives the number itself, including 250000 and 1000000. Both ends of
  // the pty show it.
  for (int rate : {9600, 57600, 115200, 250000, 921600, 1000000}) {
    port.setBaudrate(rate);
    EXPECT_EQ(lineRate(pty.slaveFd), rate);
    EXPECT_EQ(lineRate(pty.master), rate);
  }
  EXPECT_EQ(lineRate(-1), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_EQ(lineRate(pipeFds[0]), 0);  // not a terminal
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(SerialPort, FlushInputDropsPendingBytes) {
  PtyPair pty;
  SerialPort port(pty.slavePath, 115200);
  pty.writeMaster("stale");
  // The pause lets "stale" reach the slave's input before the flush; otherwise it could arrive
  // afterwards and be read as new data.
  std::this_thread::sleep_for(20ms);
  port.flushInput();
  EXPECT_TRUE(port.read(16, 20ms).empty());
  pty.writeMaster("new");
  auto got = port.readExact(3, 1s);
  EXPECT_EQ(std::string(got.begin(), got.end()), "new");
}

// A port whose adapter has stopped sending: its output queue never empties.
class WedgedPort : public SerialPort {
 public:
  using SerialPort::SerialPort;

 protected:
  // A constant 64 means the queue never empties, so drain can only end by giving up.
  int outputQueued() const override { return 64; }
};

TEST(SerialPortDrain, DrainReturnsOnceSentAndGivesUpOnAWedgedAdapter) {
  PtyPair pty;
  {
    SerialPort port(pty.slavePath, 115200);
    port.write(std::vector<std::uint8_t>{1, 2, 3});
    port.drain();
    EXPECT_EQ(pty.readMasterExact(3, 1s), (std::vector<std::uint8_t>{1, 2, 3}));
  }
  // This opens the same pty only after the port above has left scope, since a port is held
  // exclusively.
  WedgedPort wedged(pty.slavePath, 115200);
  wedged.setDrainLimit(200ms);
  const auto start = Clock::now();
  try {
    wedged.drain();
    FAIL() << "drain returned with output still queued";
  } catch (const SerialError& e) {
    EXPECT_NE(std::string(e.what()).find("output did not drain"), std::string::npos) << e.what();
  }
  // The wait is at least the 200 ms drain limit. The 64 queued bytes add only their short line
  // time at 115200.
  EXPECT_GE(Clock::now() - start, 200ms);
}

}  // namespace
}  // namespace trov
