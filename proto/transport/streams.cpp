/*
 * Implements the three ByteStream transports: a serial port, a TCP client and a UDP socket bound
 * to the peer's port. The helpers in the anonymous namespace resolve IPv4 addresses, connect
 * against one deadline, send under a time limit and turn socket errors into NetworkError text.
 * Each constructor logs a verbose line, builds its socket inside a SocketGuard and stores it only
 * when setup has fully succeeded. Any failure prints one console line through the shared console
 * stream and is rethrown as NetworkError. Writes are serialised by a per-stream mutex, while reads
 * on the socket streams return empty instead of throwing.
 */
#include "proto/transport/streams.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "proto/transport/socket_shim.h"
#include "proto/wire/diagnostics.h"

namespace trov {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Passed to SerialPort::read as the wait for the first byte.
constexpr auto SERIAL_READ_TIMEOUT = 10ms;
// Used as SO_RCVTIMEO and SO_SNDTIMEO, the idle wait after a closed peer, and the whole-call limit
// of every TCP write.
constexpr auto SOCKET_TIMEOUT = 100ms;
// Largest TCP read, and largest UDP datagram that is delivered rather than dropped.
constexpr std::size_t MAX_SOCKET_READ = 64;
// connectSocket's result when the deadline passed first.
constexpr int CONNECT_TIMED_OUT = -1;

// Atomic so that setConsoleStream may swap it while another thread prints; printLine loads it on
// each call.
std::atomic<std::ostream*> consoleStream{&std::cout};

void printLine(const char* text) { *consoleStream.load() << text << std::endl; }

std::string optionalText(const std::optional<int>& value) {
  return value ? std::to_string(*value) : "None";
}

std::string endpointText(const char* lead, const std::string& address, int port,
                         const std::optional<int>& modemAddress,
                         const std::optional<int>& modemPort) {
  return std::string(lead) + address + ":" + std::to_string(port) + ", modem " +
         optionalText(modemAddress) + ":" + optionalText(modemPort);
}

NetworkError socketError(int err, const char* what) {
  return NetworkError(std::string(what) + ": " + sockets::errorText(err));
}
NetworkError socketError(std::errc err, const char* what) {
  return NetworkError(std::string(what) + ": " + std::make_error_code(err).message());
}

using sockets::NO_SOCKET;
using sockets::Socket;

// Owns a socket until it is handed over.
struct SocketGuard {
  Socket fd = NO_SOCKET;
  ~SocketGuard() {
    if (fd != NO_SOCKET) sockets::closeSocket(fd);
  }
  // Hands the socket over and leaves NO_SOCKET, so the destructor closes nothing.
  Socket release() { return std::exchange(fd, NO_SOCKET); }
};

struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head) ::freeaddrinfo(head);
  }
};

// The IPv4 addresses of `host` (a name or dotted text) for `port`.
void resolve(const std::string& host, int port, int socketType, AddressList& out) {
  // Checked before any lookup, so port 0 or 70000 fails with this text.
  if (port < 1 || port > 65535) {
    throw NetworkError("invalid port " + std::to_string(port));
  }
  sockets::startSockets();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socketType;
  // The service is the port's decimal text; with the AF_INET hint every entry holds a sockaddr_in.
  int r = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &out.head);
  // An empty list is treated as a failure, so callers may use head without checking it.
  if (r != 0 || !out.head) {
    throw NetworkError(host + ": " + ::gai_strerror(r));
  }
}

void setTimeouts(Socket fd) {
  if (!sockets::setTimeout(fd, SO_RCVTIMEO, SOCKET_TIMEOUT) ||
      !sockets::setTimeout(fd, SO_SNDTIMEO, SOCKET_TIMEOUT)) {
    throw socketError(sockets::lastError(), "setsockopt time-out");
  }
}

// Sends every byte within `limit` (for the whole call), or throws. (Where
// a send itself waits, up to SO_SNDTIMEO, the limit is checked between
// sends.)
void sendAll(Socket fd, const std::uint8_t* data, std::size_t size, Clock::duration limit) {
  // One deadline for the whole buffer, not one per send.
  const auto deadline = Clock::now() + limit;
  while (size > 0) {
    const auto n = ::send(fd, reinterpret_cast<const char*>(data), static_cast<int>(size),
                          sockets::NO_SIGNAL | sockets::DONT_WAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    const int err = sockets::lastError();
    // A send interrupted by a signal is retried at once.
    if (n < 0 && sockets::interrupted(err)) continue;
    if (n < 0 && !sockets::timedOut(err)) throw socketError(err, "send");
    // Truncated to whole milliseconds: with 0.4 ms left, left is 0 and the call throws instead of
    // polling for 0 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // When SEND_WAITS is set, a timed-out send ends the call at once instead of polling.
    if (left.count() <= 0 || sockets::SEND_WAITS) {
      throw socketError(std::errc::timed_out, "send");
    }
    sockets::PollEntry p{fd, POLLOUT, 0};
    // A poll that times out or reports room both loop back to another send, where the deadline is
    // checked again.
    if (sockets::pollSockets(&p, 1, static_cast<int>(left.count())) < 0 &&
        !sockets::interrupted(sockets::lastError())) {
      throw socketError(sockets::lastError(), "poll");
    }
  }
}

// Connects `fd` without blocking past `deadline`; the socket blocks again
// afterwards. Returns 0, the error code, or CONNECT_TIMED_OUT when the peer
// has not answered by then. A signal that interrupts the wait leaves the
// connection under way, so the wait goes on.
int connectSocket(Socket fd, const sockaddr* address, sockets::Length size,
                  Clock::time_point deadline) {
  // Non-blocking so that connect returns at once and the wait is bounded by waitConnected.
  if (!sockets::setNonBlocking(fd, true)) return sockets::lastError();
  if (::connect(fd, address, size) != 0) {
    if (!sockets::connectPending(sockets::lastError())) return sockets::lastError();
    for (;;) {
      // Rounded up so that 0.3 ms left waits 1 ms; only a passed deadline counts as a time-out.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return CONNECT_TIMED_OUT;
      // Each wait is capped at 60 s to fit an int; a longer deadline is reached through repeated
      // waits.
      const int r = sockets::waitConnected(fd, static_cast<int>(std::min<long long>(left, 60000)));
      if (r < 0 && sockets::interrupted(sockets::lastError())) continue;
      if (r < 0) return sockets::lastError();
      if (r == 0) continue;  // the deadline is checked above
      int error = 0;
      sockets::Length length = sizeof error;
      // Once the wait reports the socket ready, SO_ERROR holds the outcome of the handshake.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return sockets::lastError();
      }
      if (error != 0) return error;
      break;
    }
  }
  // Blocking again so that NetworkStream::read waits through SO_RCVTIMEO.
  return sockets::setNonBlocking(fd, false) ? 0 : sockets::lastError();
}

// The local address that datagrams to `peer` leave from, when `peer` is an
// address of this host other than that one (network byte order).
std::optional<std::uint32_t> sourceOnThisHost(std::uint32_t peer) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = peer;
  SocketGuard probe;
  // A bind to `peer` succeeds only when `peer` is an address of this host.
  probe.fd = ::socket(AF_INET, SOCK_DGRAM | sockets::CLOSE_ON_EXEC, 0);
  if (probe.fd == NO_SOCKET ||
      ::bind(probe.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;  // not an address of this host
  }
  // The bound probe is closed before a fresh socket is opened; release keeps the guard from
  // closing it twice.
  sockets::closeSocket(probe.release());
  probe.fd = ::socket(AF_INET, SOCK_DGRAM | sockets::CLOSE_ON_EXEC, 0);
  address.sin_port = htons(9);  // any port: a datagram connect sends nothing
  sockets::Length size = sizeof address;
  // After the connect, getsockname gives the source address the routing chose; if it equals
  // `peer`, there is no other address to offer.
  if (probe.fd == NO_SOCKET ||
      ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      address.sin_addr.s_addr == peer) {
    return std::nullopt;
  }
  return address.sin_addr.s_addr;
}

// "0.25", "1", "30": seconds as a person writes them.
std::string secondsText(double seconds) {
  char text[32];
  // %g gives "30" for 30.0 and "0.5" for 0.5.
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

void setConsoleStream(std::ostream& out) { consoleStream.store(&out); }

// ---------------------------------------------------------------- serial

SerialStream::SerialStream(const std::string& dev, int rate) : rate_(rate) {
  try {
    // The console line is printed and the same SerialError is rethrown.
    socket = std::make_unique<SerialPort>(dev, rate);
  } catch (const SerialError&) {
    printLine(("Could not open serial port " + dev).c_str());
    throw;
  }
}

Bytes SerialStream::read() {
  try {
    // Thrown inside the try, so an emptied `socket` also prints "Serial port error".
    if (!socket) throw SerialError("serial stream has no port");
    std::uint8_t buffer[MAX_READ];
    const std::size_t n = socket->read(buffer, sizeof buffer, SERIAL_READ_TIMEOUT);
    return Bytes(buffer, buffer + n);
  } catch (const SerialError&) {
    printLine("Serial port error");
    throw;
  }
}

void SerialStream::write(const Bytes& data) {
  // Unlike read, this path prints nothing on failure.
  if (!socket) throw SerialError("serial stream has no port");
  socket->write(data);
}

// ------------------------------------------------------------------- TCP

NetworkStream::NetworkStream(const std::string& networkAddress, int networkPort,
                             std::optional<int> modemAddress, std::optional<int> modemPort,
                             double connectTimeout) {
  // Logged before any check, so an invalid port still produces the verbose line.
  verbose(endpointText("Connecting to ", networkAddress, networkPort, modemAddress, modemPort));
  try {
    AddressList addresses;
    resolve(networkAddress, networkPort, SOCK_STREAM, addresses);
    // Written as !(x > 0) so that NaN is rejected along with zero and negative values.
    if (!(connectTimeout > 0)) throw NetworkError("the connect time-out must be more than 0");
    // Capped at 1e6 s so that converting to Clock::duration cannot overflow; 30 gives a deadline
    // 30 s from now.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::min(connectTimeout, 1e6)));
    SocketGuard sock;
    NetworkError lastError = socketError(std::errc::connection_refused, "connect");
    // Addresses are tried in order, all against the same deadline.
    for (addrinfo* a = addresses.head; a; a = a->ai_next) {
      sock.fd = ::socket(AF_INET, SOCK_STREAM | sockets::CLOSE_ON_EXEC, 0);
      if (sock.fd == NO_SOCKET) throw socketError(sockets::lastError(), "socket");
      const int err =
          connectSocket(sock.fd, a->ai_addr, static_cast<sockets::Length>(a->ai_addrlen), deadline);
      if (err == 0) break;
      // Closing resets sock.fd to NO_SOCKET, which the check after the loop relies on.
      sockets::closeSocket(sock.release());
      // The shared deadline has passed, so the remaining addresses are not tried.
      if (err == CONNECT_TIMED_OUT) {
        throw NetworkError("no answer from " + networkAddress + ":" + std::to_string(networkPort) +
                           " within " + secondsText(connectTimeout) + " s");
      }
      lastError = socketError(err, "connect");
    }
    if (sock.fd == NO_SOCKET) throw lastError;
    setTimeouts(sock.fd);
    // TCP_NODELAY sends short frames at once rather than holding them to be combined.
    int one = 1;
    if (::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one) != 0) {
      throw socketError(sockets::lastError(), "setsockopt TCP_NODELAY");
    }
    // With modem 3 and 5 the line is "3:5\n"; with only one value set, nothing is sent.
    if (modemAddress && modemPort) {
      std::string line = std::to_string(*modemAddress) + ":" + std::to_string(*modemPort) + "\n";
      sendAll(sock.fd, reinterpret_cast<const std::uint8_t*>(line.data()), line.size(),
              SOCKET_TIMEOUT);
    }
    // The guard gives up the socket only here, so any throw above closes it.
    fd_ = sockets::toStored(sock.release());
  } catch (const std::exception& e) {
    printLine("Network connection failed");
    throw NetworkError(e.what());
  }
}

NetworkStream::~NetworkStream() {
  if (fd_ != -1) sockets::closeSocket(sockets::fromStored(fd_));
}

Bytes NetworkStream::read() {
  std::uint8_t buffer[MAX_SOCKET_READ];
  int n;
  // Retried on a signal so that an interruption is not taken for an error.
  do {
    // Waits up to SO_RCVTIMEO.
    n = static_cast<int>(
        ::recv(sockets::fromStored(fd_), reinterpret_cast<char*>(buffer), sizeof buffer, 0));
  } while (n < 0 && sockets::interrupted(sockets::lastError()));
  if (n > 0) return Bytes(buffer, buffer + n);
  // SO_RCVTIMEO elapsed without data: a normal idle read.
  if (n < 0 && sockets::timedOut(sockets::lastError())) return {};  // waited
  // The peer has closed (or the connection failed): every recv would return
  // at once. Wait as an idle read does, so that the reader does not spin.
  peerClosed_ = true;
  std::this_thread::sleep_for(SOCKET_TIMEOUT);
  return {};
}

void NetworkStream::write(const Bytes& data) {
  // Held for the whole sendAll, so a partly sent buffer is never interleaved with another
  // thread's.
  std::lock_guard<std::mutex> lock(writeMutex_);
  sendAll(sockets::fromStored(fd_), data.data(), data.size(), SOCKET_TIMEOUT);
}

// ------------------------------------------------------------------- UDP

DatagramStream::DatagramStream(const std::string& networkAddress, int networkPort,
                               std::optional<int> modemAddress, std::optional<int> modemPort) {
  verbose(endpointText("Udp ", networkAddress, networkPort, modemAddress, modemPort));
  try {
    AddressList addresses;
    resolve(networkAddress, networkPort, SOCK_DGRAM, addresses);
    // Only the first resolved address becomes the peer.
    const auto* peer = reinterpret_cast<const sockaddr_in*>(addresses.head->ai_addr);
    peerHost_ = peer->sin_addr.s_addr;
    peerPort_ = peer->sin_port;

    SocketGuard sock;
    sock.fd = ::socket(AF_INET, SOCK_DGRAM | sockets::CLOSE_ON_EXEC, 0);
    if (sock.fd == NO_SOCKET) throw socketError(sockets::lastError(), "socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // The local port equals the peer's, per the header's contract.
    local.sin_port = peerPort_;
    // Set before bind so that the port is not shared with a socket that could receive this
    // stream's datagrams.
    if (!sockets::bindExclusively(sock.fd)) {
      throw socketError(sockets::lastError(), "setsockopt exclusive address");
    }
    if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      // The port is taken on some local address. When the peer is on this
      // host at an address of its own (the virtual board on 127.0.0.2), the
      // stream binds only the address it sends from (127.0.0.1): it gets
      // the board's answers and shares the port with no other client, so a
      // second client of the board fails here too.
      const int taken = sockets::lastError();
      // Only an address-in-use error tries the fallback; any other bind error is reported as it
      // is.
      if (!sockets::addressInUse(taken)) throw socketError(taken, "bind");
      const auto source = sourceOnThisHost(peerHost_);
      // Zero is used only when there is no source, and that case throws just below.
      local.sin_addr.s_addr = source.value_or(0);
      if (!source ||
          ::bind(sock.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw NetworkError("UDP port " + std::to_string(networkPort) +
                           " is in use on this host (by another program or another client of " +
                           networkAddress + ":" + std::to_string(networkPort) + ")");
      }
    }
    setTimeouts(sock.fd);
    fd_ = sockets::toStored(sock.release());
  } catch (const std::exception& e) {
    printLine("Network connection failed");
    throw NetworkError(e.what());
  }
}

DatagramStream::~DatagramStream() {
  if (fd_ != -1) sockets::closeSocket(sockets::fromStored(fd_));
}

Bytes DatagramStream::read() {
  // One byte more than MAX_SOCKET_READ: a 65-byte datagram gives n = 65 and is dropped, while 64
  // bytes fit and are delivered.
  std::uint8_t buffer[MAX_SOCKET_READ + 1];
  sockaddr_in source{};
  sockets::Length sourceSize = sizeof source;
  int n;
  do {
    // A datagram longer than the buffer gives its real length (MSG_TRUNC)
    // or fails (Winsock): either way it is dropped below.
    n = static_cast<int>(::recvfrom(sockets::fromStored(fd_), reinterpret_cast<char*>(buffer),
                                    sizeof buffer, sockets::TRUNCATED_FLAG,
                                    reinterpret_cast<sockaddr*>(&source), &sourceSize));
  } while (n < 0 && sockets::interrupted(sockets::lastError()));
  // Time-outs, errors and oversize datagrams all return empty.
  if (n < 0 || static_cast<std::size_t>(n) > MAX_SOCKET_READ) return {};
  // Only the source host is compared, not its port; a short or non-IPv4 source address is dropped
  // too.
  if (sourceSize < static_cast<sockets::Length>(sizeof source) || source.sin_family != AF_INET ||
      source.sin_addr.s_addr != peerHost_) {
    return {};
  }
  return Bytes(buffer, buffer + n);
}

void DatagramStream::write(const Bytes& data) {
  // Serialises writers; each write is one sendto.
  std::lock_guard<std::mutex> lock(writeMutex_);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = peerHost_;
  peer.sin_port = peerPort_;
  int n;
  do {
    // NO_SIGNAL keeps a failing send from raising a signal, and an interrupted send is retried.
    n = static_cast<int>(::sendto(sockets::fromStored(fd_),
                                  reinterpret_cast<const char*>(data.data()),
                                  static_cast<int>(data.size()), sockets::NO_SIGNAL,
                                  reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
  } while (n < 0 && sockets::interrupted(sockets::lastError()));
  if (n < 0) throw socketError(sockets::lastError(), "sendto");
  // A datagram sent only in part counts as a failure, reported as message_size.
  if (static_cast<std::size_t>(n) != data.size()) {
    throw socketError(std::errc::message_size, "sendto");
  }
}

}  // namespace trov
