#include "proto/transport/streams.h"

#include <cerrno>
#include <chrono>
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

constexpr auto SERIAL_READ_TIMEOUT = 10ms;
constexpr auto SOCKET_TIMEOUT = 100ms;
constexpr std::size_t MAX_READ = 64;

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
  if (port < 1 || port > 65535) {
    throw NetworkError("invalid port " + std::to_string(port));
  }
  sockets::startSockets();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socketType;
  int r = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &out.head);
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
    if (n < 0 && sockets::interrupted(err)) continue;
    if (n < 0 && !sockets::timedOut(err)) throw socketError(err, "send");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || sockets::SEND_WAITS) {
      throw socketError(std::errc::timed_out, "send");
    }
    sockets::PollEntry p{fd, POLLOUT, 0};
    if (sockets::pollSockets(&p, 1, static_cast<int>(left.count())) < 0 &&
        !sockets::interrupted(sockets::lastError())) {
      throw socketError(sockets::lastError(), "poll");
    }
  }
}

// Connects a blocking socket. A signal that interrupts connect() leaves the
// connection under way: calling connect() again would fail (EALREADY), so
// the rest is waited for until it completes or fails. Returns 0, or the
// error code.
int connectSocket(Socket fd, const sockaddr* address, sockets::Length size) {
  if (::connect(fd, address, size) == 0) return 0;
  if (!sockets::interrupted(sockets::lastError())) return sockets::lastError();
  for (;;) {
    sockets::PollEntry p{fd, POLLOUT, 0};
    const int r = sockets::pollSockets(&p, 1, -1);
    if (r < 0 && sockets::interrupted(sockets::lastError())) continue;
    if (r < 0) return sockets::lastError();
    int error = 0;
    sockets::Length length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      return sockets::lastError();
    }
    return error;
  }
}

}  // namespace

void setConsoleStream(std::ostream& out) { consoleStream.store(&out); }

// ---------------------------------------------------------------- serial

SerialStream::SerialStream(const std::string& dev, int rate) {
  try {
    socket = std::make_unique<SerialPort>(dev, rate);
  } catch (const SerialError&) {
    printLine(("Could not open serial port " + dev).c_str());
    throw;
  }
}

Bytes SerialStream::read() {
  try {
    if (!socket) throw SerialError("serial stream has no port");
    return socket->read(1, SERIAL_READ_TIMEOUT);
  } catch (const SerialError&) {
    printLine("Serial port error");
    throw;
  }
}

void SerialStream::write(const Bytes& data) {
  if (!socket) throw SerialError("serial stream has no port");
  socket->write(data);
}

// ------------------------------------------------------------------- TCP

NetworkStream::NetworkStream(const std::string& networkAddress, int networkPort,
                             std::optional<int> modemAddress, std::optional<int> modemPort) {
  verbose(endpointText("Connecting to ", networkAddress, networkPort, modemAddress, modemPort));
  try {
    AddressList addresses;
    resolve(networkAddress, networkPort, SOCK_STREAM, addresses);
    SocketGuard sock;
    NetworkError lastError = socketError(std::errc::connection_refused, "connect");
    for (addrinfo* a = addresses.head; a; a = a->ai_next) {
      sock.fd = ::socket(AF_INET, SOCK_STREAM | sockets::CLOSE_ON_EXEC, 0);
      if (sock.fd == NO_SOCKET) throw socketError(sockets::lastError(), "socket");
      const int err =
          connectSocket(sock.fd, a->ai_addr, static_cast<sockets::Length>(a->ai_addrlen));
      if (err == 0) break;
      lastError = socketError(err, "connect");
      sockets::closeSocket(sock.release());
    }
    if (sock.fd == NO_SOCKET) throw lastError;
    setTimeouts(sock.fd);
    int one = 1;
    if (::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one) != 0) {
      throw socketError(sockets::lastError(), "setsockopt TCP_NODELAY");
    }
    if (modemAddress && modemPort) {
      std::string line = std::to_string(*modemAddress) + ":" + std::to_string(*modemPort) + "\n";
      sendAll(sock.fd, reinterpret_cast<const std::uint8_t*>(line.data()), line.size(),
              SOCKET_TIMEOUT);
    }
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
  std::uint8_t buffer[MAX_READ];
  int n;
  do {
    // Waits up to SO_RCVTIMEO.
    n = static_cast<int>(
        ::recv(sockets::fromStored(fd_), reinterpret_cast<char*>(buffer), sizeof buffer, 0));
  } while (n < 0 && sockets::interrupted(sockets::lastError()));
  if (n > 0) return Bytes(buffer, buffer + n);
  if (n < 0 && sockets::timedOut(sockets::lastError())) return {};  // waited
  // The peer has closed (or the connection failed): every recv would return
  // at once. Wait as an idle read does, so that the reader does not spin.
  peerClosed_ = true;
  std::this_thread::sleep_for(SOCKET_TIMEOUT);
  return {};
}

void NetworkStream::write(const Bytes& data) {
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
    const auto* peer = reinterpret_cast<const sockaddr_in*>(addresses.head->ai_addr);
    peerHost_ = peer->sin_addr.s_addr;
    peerPort_ = peer->sin_port;

    SocketGuard sock;
    sock.fd = ::socket(AF_INET, SOCK_DGRAM | sockets::CLOSE_ON_EXEC, 0);
    if (sock.fd == NO_SOCKET) throw socketError(sockets::lastError(), "socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = peerPort_;
    if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      // The port is taken. A peer on this host bound to one address of its
      // own (a virtual board on 127.0.0.2 with address reuse) can share it:
      // the second try allows reuse, which the system grants only when
      // every socket on the port allows it, so a second stream for the same
      // port still fails (the first one bound without reuse). Not on
      // Windows, where SO_REUSEADDR would take the port from its holder.
      const int taken = sockets::lastError();
      const int one = 1;
      if (!sockets::REUSE_SHARES || taken != EADDRINUSE ||
          ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
                       sizeof one) != 0 ||
          ::bind(sock.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw socketError(taken, "bind");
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
  std::uint8_t buffer[MAX_READ + 1];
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
  if (n < 0 || static_cast<std::size_t>(n) > MAX_READ) return {};
  if (sourceSize < static_cast<sockets::Length>(sizeof source) || source.sin_family != AF_INET ||
      source.sin_addr.s_addr != peerHost_) {
    return {};
  }
  return Bytes(buffer, buffer + n);
}

void DatagramStream::write(const Bytes& data) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = peerHost_;
  peer.sin_port = peerPort_;
  int n;
  do {
    n = static_cast<int>(::sendto(sockets::fromStored(fd_),
                                  reinterpret_cast<const char*>(data.data()),
                                  static_cast<int>(data.size()), sockets::NO_SIGNAL,
                                  reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
  } while (n < 0 && sockets::interrupted(sockets::lastError()));
  if (n < 0) throw socketError(sockets::lastError(), "sendto");
  if (static_cast<std::size_t>(n) != data.size()) {
    throw socketError(std::errc::message_size, "sendto");
  }
}

}  // namespace trov
