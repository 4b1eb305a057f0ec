// The serial, TCP and UDP byte streams against pseudo-terminals and loopback
// sockets.
#include "proto/transport/streams.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/link/stream_handler.h"
#include "proto/testing/link_test_support.h"
#include "proto/testing/pty_pair.h"
#include "proto/wire/diagnostics.h"

namespace trov {
namespace {

using namespace std::chrono_literals;
using testing::PtyPair;
using Clock = std::chrono::steady_clock;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Runs `body` with standard output captured; returns what it printed.
template <typename Body>
std::string stdoutOf(Body body) {
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}

// Turns the verbose channel on for one scope and captures standard error.
class VerboseCapture {
 public:
  VerboseCapture() {
    verboseEnabled = true;
    ::testing::internal::CaptureStderr();
  }
  ~VerboseCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
    verboseEnabled = false;
  }
  std::string take() {
    taken_ = true;
    verboseEnabled = false;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// ------------------------------------------------------------------ serial

TEST(SerialStream, ReadReturnsEveryPendingByteAtOnceOrNothingAfterTenMs) {
  PtyPair pty;
  SerialStream stream(pty.slavePath, 115200);
  EXPECT_EQ(stream.socket->port(), pty.slavePath);

  auto start = Clock::now();
  EXPECT_TRUE(stream.read().empty());
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 9ms);
  EXPECT_LT(waited, 1s);

  pty.writeMaster("abc");
  std::this_thread::sleep_for(10ms);  // all three bytes pending
  EXPECT_EQ(stream.read(), bytesOf("abc"));
  EXPECT_TRUE(stream.read().empty());
}

TEST(SerialStream, ReadWaitingForTheFirstByteReturnsWithItWithoutWaitingOut) {
  PtyPair pty;
  SerialStream stream(pty.slavePath, 115200);
  // The read in progress takes what arrives and returns; it does not wait
  // for a fuller buffer.
  std::thread device([&] {
    std::this_thread::sleep_for(3ms);
    pty.writeMaster("x");
  });
  Bytes got;
  for (int i = 0; i < 100 && got.empty(); ++i) got = stream.read();
  device.join();
  EXPECT_EQ(got, bytesOf("x"));
}

TEST(SerialStream, BurstLargerThanOneReadArrivesWholeAndInOrder) {
  PtyPair pty;
  SerialStream stream(pty.slavePath, 115200);
  Bytes sent(3 * SerialStream::MAX_READ + 100);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = std::uint8_t(i * 7 + i / 256);
  std::thread device([&] { pty.writeMaster(sent); });
  Bytes got;
  std::size_t largest = 0;
  for (int empty = 0; got.size() < sent.size() && empty < 100;) {
    const Bytes part = stream.read();
    empty = part.empty() ? empty + 1 : 0;
    largest = std::max(largest, part.size());
    got.insert(got.end(), part.begin(), part.end());
  }
  device.join();
  EXPECT_EQ(got, sent);
  EXPECT_GT(largest, 1u);
  EXPECT_LE(largest, SerialStream::MAX_READ);
}

// A handler on the serial stream: frames that arrive together are all
// delivered in order; stop() on a silent port and a device that vanishes
// both end the receive thread promptly.
TEST(SerialStreamUnderHandler, BurstOfFramesIsDeliveredInOrderAndTheThreadEnds) {
  PtyPair pty;
  testing::Collector collector;
  auto stream = std::make_shared<SerialStream>(pty.slavePath, 115200);
  StreamHandler handler(stream);
  handler.subscribe(collector.subscriber);
  Bytes burst;
  for (std::uint8_t n = 0; n < 50; ++n) {
    const Bytes frame = testing::paramFrame(n, 1.5f, "P" + std::to_string(n));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  pty.writeMaster(burst);
  ASSERT_TRUE(collector.waitFor(50));
  const auto records = collector.records();
  for (std::size_t n = 0; n < records.size(); ++n) {
    EXPECT_EQ(records[n].integer("number"), static_cast<std::int64_t>(n));
  }
  EXPECT_EQ(handler.getMessageCounters(), (MessageCounters{50, 0, 0}));

  const auto start = Clock::now();
  handler.stop();
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(SerialStreamUnderHandler, DeviceThatVanishesEndsTheReceiveThread) {
  PtyPair pty;
  auto stream = std::make_shared<SerialStream>(pty.slavePath, 115200);
  StreamHandler handler(stream);
  ASSERT_TRUE(handler.running());
  stdoutOf([&] {
    pty.hangUp();
    EXPECT_TRUE(testing::waitUntil([&] { return !handler.running(); }));
  });
  handler.stop();
}

TEST(SerialStream, WriteHandsOverEveryByte) {
  PtyPair pty;
  SerialStream stream(pty.slavePath, 921600);
  Bytes frame(5000);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::uint8_t(i);
  Bytes received;
  std::thread device([&] { received = pty.readMasterExact(frame.size(), 2s); });
  stream.write(frame);
  device.join();
  EXPECT_EQ(received, frame);
}

TEST(SerialStream, PortThatCannotBeOpenedIsReportedByName) {
  PtyPair held;
  SerialPort holder(held.slavePath, 115200);
  for (std::string dev : {std::string("/dev/zalt-missing-port"), held.slavePath}) {
    std::string out =
        stdoutOf([&] { EXPECT_THROW(SerialStream(dev, 115200), SerialError) << dev; });
    EXPECT_EQ(out, "Could not open serial port " + dev + "\n");
  }
}

TEST(SerialStream, FailedReadIsReportedAndFailedWriteIsNot) {
  PtyPair pty;
  SerialStream stream(pty.slavePath, 115200);
  pty.hangUp();
  EXPECT_EQ(stdoutOf([&] { EXPECT_THROW(stream.read(), SerialError); }), "Serial port error\n");
  EXPECT_EQ(stdoutOf([&] { EXPECT_THROW(stream.write({1, 2}), SerialError); }), "");
}

TEST(SerialStream, OwnerMayCloseThePortBeforeDestroyingTheStream) {
  PtyPair pty;
  {
    SerialStream stream(pty.slavePath, 115200);
    stream.socket->close();
    stream.socket->close();
  }
  SerialStream again(pty.slavePath, 115200);  // the hold was released
  EXPECT_TRUE(again.socket->isOpen());
}

// --------------------------------------------------------------------- TCP

// A listening loopback socket that plays the network peer.
class TcpPeer {
 public:
  explicit TcpPeer(int backlog = 4) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::listen(listener_, backlog) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      throw std::runtime_error("tcp peer setup failed");
    }
    port = ntohs(a.sin_port);
  }
  ~TcpPeer() {
    closeConnection();
    ::close(listener_);
  }
  // Accepts the stream's connection (it is already queued after construction).
  void accept(int receiveBuffer = 0) {
    pollfd p{listener_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(connection, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
  }
  // What arrives within `timeout` for the first byte, up to `max` bytes.
  Bytes receive(std::size_t max, std::chrono::milliseconds timeout) const {
    Bytes out;
    auto deadline = Clock::now() + timeout;
    while (out.size() < max) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{connection, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) break;
      std::uint8_t buf[65536];
      ssize_t n = ::recv(connection, buf, std::min(sizeof buf, max - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  void send(const Bytes& data) const {
    ASSERT_EQ(::send(connection, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }
  void closeConnection() {
    if (connection >= 0) ::close(connection);
    connection = -1;
  }
  // Stops accepting: a later connect is refused.
  void stopListening() {
    ::close(listener_);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  }

  int listener() const { return listener_; }

  int port = 0;
  int connection = -1;

 private:
  int listener_ = -1;
};

TEST(NetworkStream, RoutingLineIsSentOnlyWithBothModemValues) {
  struct Case {
    std::optional<int> modemAddress, modemPort;
    Bytes routingLine;
    const char* logTail;
  } cases[] = {
      {3, 5, {0x33, 0x3A, 0x35, 0x0A}, ", modem 3:5"},
      {12, 345, bytesOf("12:345\n"), ", modem 12:345"},
      {3, std::nullopt, {}, ", modem 3:None"},
      {std::nullopt, 5, {}, ", modem None:5"},
      {std::nullopt, std::nullopt, {}, ", modem None:None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logTail);
    TcpPeer peer;
    VerboseCapture log;
    NetworkStream stream("127.0.0.1", peer.port, c.modemAddress, c.modemPort);
    std::string logged = log.take();
    EXPECT_NE(
        logged.find("] Connecting to 127.0.0.1:" + std::to_string(peer.port) + c.logTail + "\r\n"),
        std::string::npos)
        << logged;
    peer.accept();
    // Nothing but the routing line precedes the first frame.
    stream.write({0xFE, 0x01});
    Bytes expected = c.routingLine;
    expected.insert(expected.end(), {0xFE, 0x01});
    EXPECT_EQ(peer.receive(expected.size(), 1s), expected);
    EXPECT_TRUE(peer.receive(1, 20ms).empty());
  }
}

TEST(NetworkStream, ReadsTakeAtMost64BytesAndWaitWhenIdle) {
  TcpPeer peer;
  NetworkStream stream("localhost", peer.port);
  peer.accept();

  auto start = Clock::now();
  EXPECT_TRUE(stream.read().empty());
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 2s);

  Bytes sent(150);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = std::uint8_t(i);
  peer.send(sent);
  Bytes got;
  for (int i = 0; i < 20 && got.size() < sent.size(); ++i) {
    Bytes part = stream.read();
    EXPECT_LE(part.size(), 64u);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, sent);
}

TEST(NetworkStream, AfterThePeerClosesReadsReturnEmptyAndIdle) {
  TcpPeer peer;
  NetworkStream stream("127.0.0.1", peer.port);
  peer.accept();
  peer.send(bytesOf("last"));
  peer.closeConnection();
  EXPECT_EQ(stream.read(), bytesOf("last"));  // data sent before the close
  EXPECT_FALSE(stream.peerClosed());
  auto start = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(stream.read().empty());
  // Each empty read waits as an idle read does: a receive loop over the
  // stream does not spin.
  EXPECT_GE(Clock::now() - start, 5 * 90ms);
  EXPECT_TRUE(stream.peerClosed());
}

TEST(NetworkStream, WritesFailOnceThePeerHasGone) {
  TcpPeer peer;
  NetworkStream stream("127.0.0.1", peer.port);
  peer.accept();
  peer.closeConnection();
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    try {
      stream.write(bytesOf("frame"));
      std::this_thread::sleep_for(5ms);
    } catch (const NetworkError&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
}

TEST(NetworkStream, WriteThatCannotFinishWithinTheTimeOutFails) {
  TcpPeer peer;
  NetworkStream stream("127.0.0.1", peer.port);
  peer.accept(4096);  // a peer that reads nothing, with a small buffer
  Bytes huge(16 << 20);
  auto start = Clock::now();
  EXPECT_THROW(stream.write(huge), NetworkError);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(NetworkStream, ConcurrentWritesAreNeverInterleaved) {
  TcpPeer peer;
  NetworkStream stream("127.0.0.1", peer.port);
  peer.accept();
  constexpr std::size_t BLOCK = 4000, BLOCKS = 10, THREADS = 3;
  Bytes received;
  std::thread reader([&] { received = peer.receive(BLOCK * BLOCKS * THREADS, 3s); });
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      Bytes block(BLOCK, std::uint8_t('a' + t));
      for (std::size_t i = 0; i < BLOCKS; ++i) stream.write(block);
    });
  }
  for (auto& w : writers) w.join();
  reader.join();
  ASSERT_EQ(received.size(), BLOCK * BLOCKS * THREADS);
  for (std::size_t b = 0; b < received.size(); b += BLOCK) {
    ASSERT_EQ(Bytes(received.begin() + b, received.begin() + b + BLOCK), Bytes(BLOCK, received[b]))
        << "block at " << b;
  }
}

// A loopback listener that takes no connection: its accept queue (backlog 0)
// is filled with connections that are never accepted, so the system drops
// every further handshake and a connect to it gets no answer.
class FullListener : public TcpPeer {
 public:
  FullListener() : TcpPeer(0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    for (int i = 0; i < 2; ++i) {
      fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::this_thread::sleep_for(100ms);  // the fillers' handshakes are done
  }
  ~FullListener() {
    for (int fd : fillers) ::close(fd);
  }

  std::vector<int> fillers;
};

// A connect that gets no answer gives up after the time-out it was given and
// names the address; the console line is the usual one.
TEST(NetworkStream, ConnectWithoutAnAnswerGivesUpAfterItsTimeOut) {
  FullListener silent;
  std::atomic<bool> done{false};
  std::string error, out;
  std::thread connecting([&] {
    out = stdoutOf([&] {
      try {
        NetworkStream stream("127.0.0.1", silent.port, std::nullopt, std::nullopt, 0.5);
      } catch (const NetworkError& e) {
        error = e.what();
      }
    });
    done = true;
  });
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(100ms);
  const bool gaveUp = done.load();
  // A connect that would wait for minutes is refused at its next handshake.
  if (!gaveUp) silent.stopListening();
  connecting.join();
  EXPECT_TRUE(gaveUp) << "the connect did not give up within 10 s";
  const std::string address = "127.0.0.1:" + std::to_string(silent.port);
  EXPECT_NE(error.find("no answer from " + address), std::string::npos) << error;
  EXPECT_EQ(out, "Network connection failed\n");
}

// A connect that a signal interrupts is still under way: it completes once
// the peer takes it. The peer's accept queue is full at first, so the
// connect waits; a signal interrupts it; then the queue is emptied.
TEST(NetworkStream, ConnectInterruptedByASignalCompletesLater) {
  FullListener full;
  std::vector<int>& fillers = full.fillers;

  struct sigaction interrupt {
  }, previous{};
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);  // no SA_RESTART: the wait for the connection fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);

  std::atomic<bool> done{false};
  std::string error;
  std::thread connecting([&] {
    try {
      NetworkStream stream("127.0.0.1", full.port);
    } catch (const std::exception& e) {
      error = e.what();
    }
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load()) << "the connect did not wait for the full queue";
  ::pthread_kill(connecting.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(100ms);
  while (!done) {  // room in the queue: the retried handshake gets through
    pollfd p{full.listener(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    const int accepted = ::accept4(full.listener(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) fillers.push_back(accepted);
  }
  connecting.join();
  EXPECT_EQ(error, "");
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(NetworkStream, ConstructionFailuresAreReported) {
  TcpPeer refusing;
  refusing.stopListening();
  struct Case {
    const char* what;
    std::string address;
    int port;
  } cases[] = {
      {"refused", "127.0.0.1", refusing.port},
      {"port zero", "127.0.0.1", 0},
      {"port out of range", "127.0.0.1", 70000},
  };
  for (const auto& c : cases) {
    std::string out = stdoutOf(
        [&] { EXPECT_THROW(NetworkStream(c.address, c.port, 3, 5), NetworkError) << c.what; });
    EXPECT_EQ(out, "Network connection failed\n") << c.what;
  }
}

// A caller that only needs to know that the link is gone catches one type,
// whatever the transport and whichever call failed.
TEST(LinkError, EveryTransportFailureIsALinkError) {
  PtyPair pty;
  TcpPeer refusing;
  refusing.stopListening();
  TcpPeer gone;
  struct Case {
    const char* what;
    std::function<void()> fail;
  } cases[] = {
      {"serial open", [] { SerialStream("/dev/zalt-missing-port", 115200); }},
      {"serial read after hang-up",
       [&] {
         SerialStream stream(pty.slavePath, 115200);
         pty.hangUp();
         stream.read();
       }},
      {"tcp connect refused", [&] { NetworkStream("127.0.0.1", refusing.port); }},
      {"tcp write after the peer left",
       [&] {
         NetworkStream stream("127.0.0.1", gone.port);
         gone.accept();
         gone.closeConnection();
         for (int i = 0; i < 50; ++i) {
           stream.write(bytesOf("frame"));
           std::this_thread::sleep_for(5ms);
         }
       }},
      {"udp port out of range", [] { DatagramStream("127.0.0.1", 70000); }},
  };
  for (const auto& c : cases) {
    stdoutOf([&] { EXPECT_THROW(c.fail(), LinkError) << c.what; });
  }
}

// --------------------------------------------------------------------- UDP

int freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t size = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends one datagram from a socket bound to `fromHost` to 127.0.0.1:port.
void sendDatagram(const char* fromHost, int port, const Bytes& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, fromHost, &from.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(std::uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(data.size()));
  ::close(fd);
}

TEST(DatagramStream, OnlyShortDatagramsFromThePeersHostAreDelivered) {
  int port = freeUdpPort();
  DatagramStream stream("127.0.0.1", port);
  struct Case {
    const char* fromHost;
    std::size_t size;
    bool delivered;
  } cases[] = {
      {"127.0.0.1", 1, true},     {"127.0.0.1", 64, true},  {"127.0.0.1", 65, false},
      {"127.0.0.1", 1400, false}, {"127.0.0.2", 10, false}, {"127.0.0.3", 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fromHost) + " " + std::to_string(c.size));
    Bytes data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i + 1);
    sendDatagram(c.fromHost, port, data);
    EXPECT_EQ(stream.read(), c.delivered ? data : Bytes{});
    // A dropped datagram is gone; the next one from the peer arrives.
    sendDatagram("127.0.0.1", port, bytesOf("next"));
    EXPECT_EQ(stream.read(), bytesOf("next"));
  }
}

TEST(DatagramStream, WriteSendsOneDatagramToThePeerPort) {
  int port = freeUdpPort();
  // The peer is this host at the same port: the stream hears itself.
  DatagramStream stream("localhost", port, 3, 5);
  stream.write(bytesOf("one"));
  stream.write(bytesOf("two"));
  EXPECT_EQ(stream.read(), bytesOf("one"));
  EXPECT_EQ(stream.read(), bytesOf("two"));
  auto start = Clock::now();
  EXPECT_TRUE(stream.read().empty());
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 2s);
}

TEST(DatagramStream, LogLineShowsAbsentModemValuesAsNone) {
  struct Case {
    std::optional<int> modemAddress, modemPort;
    const char* tail;
  } cases[] = {{std::nullopt, std::nullopt, ", modem None:None"}, {7, 9, ", modem 7:9"}};
  for (const auto& c : cases) {
    int port = freeUdpPort();
    VerboseCapture log;
    DatagramStream stream("127.0.0.1", port, c.modemAddress, c.modemPort);
    EXPECT_NE(log.take().find("] Udp 127.0.0.1:" + std::to_string(port) + c.tail + "\r\n"),
              std::string::npos);
  }
}

TEST(DatagramStream, PortAlreadyTakenFailsWithNetworkConnectionFailed) {
  int port = freeUdpPort();
  DatagramStream first("127.0.0.1", port);
  std::string out =
      stdoutOf([&] { EXPECT_THROW(DatagramStream("127.0.0.1", port), NetworkError); });
  EXPECT_EQ(out, "Network connection failed\n");
  // The first stream is unaffected.
  first.write(bytesOf("still"));
  EXPECT_EQ(first.read(), bytesOf("still"));
}

// A UDP socket of another program on this host, bound to `host`:`port`
// (with address reuse where asked, as the virtual board binds): the board on
// its own loopback address, or another client.
class UdpHolder {
 public:
  UdpHolder(const char* host, int port, bool reuse) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("udp holder setup failed");
    }
  }
  ~UdpHolder() { ::close(fd_); }
  // One datagram within `timeout` (its sender in `from`), or nothing.
  Bytes receive(std::chrono::milliseconds timeout, sockaddr_in* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) != 1) return {};
    std::uint8_t buffer[2048];
    sockaddr_in source{};
    socklen_t size = sizeof source;
    ssize_t n =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &size);
    if (from) *from = source;
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
  }
  void sendTo(const sockaddr_in& to, const Bytes& data) const {
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              ssize_t(data.size()));
  }

 private:
  int fd_ = -1;
};

struct Opened {
  std::unique_ptr<DatagramStream> stream;
  std::string error;
};

// A stream to the board on 127.0.0.2:port; when the port cannot be had, no
// stream and the error's text, after checking what it and the console say.
Opened openBoardClient(int port) {
  Opened opened;
  const std::string out = stdoutOf([&] {
    try {
      opened.stream = std::make_unique<DatagramStream>("127.0.0.2", port);
    } catch (const NetworkError& e) {
      opened.error = e.what();
    }
  });
  if (!opened.stream) {
    EXPECT_EQ(out, "Network connection failed\n");
    EXPECT_NE(opened.error.find("UDP port " + std::to_string(port) + " is in use"),
              std::string::npos)
        << opened.error;
  }
  return opened;
}

// The port is shared with a holder on another single address of this host,
// the board on 127.0.0.2, however that one bound; a holder that would
// receive the stream's datagrams (every address, or the one the stream sends
// from) keeps the port to itself, and still gets what is sent to it.
TEST(DatagramStream, PortIsSharedOnlyWithAHolderOnAnotherAddressOfThisHost) {
  struct Case {
    const char* holder;
    bool reuse;
    bool opens;
  } cases[] = {
      {"127.0.0.2", true, true}, {"127.0.0.2", false, true}, {"0.0.0.0", true, false},
      {"0.0.0.0", false, false}, {"127.0.0.1", true, false}, {"127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.holder) + (c.reuse ? " with reuse" : " without reuse"));
    const int port = freeUdpPort();
    UdpHolder holder(c.holder, port, c.reuse);
    const auto [stream, error] = openBoardClient(port);
    EXPECT_EQ(stream != nullptr, c.opens) << error;
    if (!stream) {
      sendDatagram("127.0.0.1", port, bytesOf("mine"));
      EXPECT_EQ(holder.receive(1s), bytesOf("mine"));
      continue;
    }
    if (std::string(c.holder) != "127.0.0.2") continue;
    // The board answers whoever spoke to it.
    stream->write(bytesOf("ask"));
    sockaddr_in client{};
    EXPECT_EQ(holder.receive(1s, &client), bytesOf("ask"));
    holder.sendTo(client, bytesOf("answer"));
    EXPECT_EQ(stream->read(), bytesOf("answer"));
  }
}

// Two clients of the board on this host: the second cannot have the port,
// says which one, and the first keeps receiving every answer.
TEST(DatagramStream, SecondClientOfTheBoardOnThisHostFailsAndTheFirstKeepsItsAnswers) {
  const int port = freeUdpPort();
  UdpHolder board("127.0.0.2", port, true);
  DatagramStream first("127.0.0.2", port);
  const auto second = openBoardClient(port).stream;  // held while the board answers
  EXPECT_EQ(second, nullptr);

  first.write(bytesOf("ask"));
  sockaddr_in client{};
  ASSERT_EQ(board.receive(1s, &client), bytesOf("ask"));
  for (int i = 0; i < 10; ++i) {
    const Bytes answer{std::uint8_t(i)};
    board.sendTo(client, answer);
    EXPECT_EQ(first.read(), answer) << i;
  }
}

}  // namespace
}  // namespace trov
