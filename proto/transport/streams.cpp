#include "proto/transport/streams.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "proto/wire/diagnostics.h"

namespace trov {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSerialReadTimeout = 10ms;
constexpr auto kSocketTimeout = 100ms;
constexpr std::size_t kMaxRead = 64;

void printLine(const char* text) { std::cout << text << std::endl; }

std::string optionalText(const std::optional<int>& value) {
  return value ? std::to_string(*value) : "None";
}

std::string endpointText(const char* lead, const std::string& address,
                         int port, const std::optional<int>& modemAddress,
                         const std::optional<int>& modemPort) {
  return std::string(lead) + address + ":" + std::to_string(port) +
         ", modem " + optionalText(modemAddress) + ":" +
         optionalText(modemPort);
}

NetworkError socketError(int err, const char* what) {
  return NetworkError(std::string(what) + ": " + std::generic_category().message(err));
}

// Owns a socket descriptor until it is handed over.
struct SocketGuard {
  int fd = -1;
  ~SocketGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head) ::freeaddrinfo(head);
  }
};

// The IPv4 addresses of `host` (a name or dotted text) for `port`.
void resolve(const std::string& host, int port, int socketType,
             AddressList& out) {
  if (port < 1 || port > 65535) {
    throw NetworkError("invalid port " + std::to_string(port));
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socketType;
  int r = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints,
                        &out.head);
  if (r != 0 || !out.head) {
    throw NetworkError(host + ": " + ::gai_strerror(r));
  }
}

void setTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = 0;
  tv.tv_usec = std::chrono::microseconds(kSocketTimeout).count();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    throw socketError(errno, "setsockopt time-out");
  }
}

// Sends every byte within `limit` (for the whole call), or throws.
void sendAll(int fd, const std::uint8_t* data, std::size_t size,
             Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw socketError(errno, "send");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) throw socketError(ETIMEDOUT, "send");
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      throw socketError(errno, "poll");
    }
  }
}

// Connects a blocking socket. A signal that interrupts connect() leaves the
// connection under way: calling connect() again would fail (EALREADY), so
// the rest is waited for until it completes or fails. Returns 0, or -1 with
// errno set.
int connectSocket(int fd, const sockaddr* address, socklen_t size) {
  if (::connect(fd, address, size) == 0) return 0;
  if (errno != EINTR) return -1;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    if (error == 0) return 0;
    errno = error;
    return -1;
  }
}

}  // namespace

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
    return socket->read(1, kSerialReadTimeout);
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

NetworkStream::NetworkStream(const std::string& networkAddress,
                             int networkPort, std::optional<int> modemAddress,
                             std::optional<int> modemPort) {
  verbose(endpointText("Connecting to ", networkAddress, networkPort,
                       modemAddress, modemPort));
  try {
    AddressList addresses;
    resolve(networkAddress, networkPort, SOCK_STREAM, addresses);
    SocketGuard sock;
    int lastError = ECONNREFUSED;
    for (addrinfo* a = addresses.head; a; a = a->ai_next) {
      sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (sock.fd < 0) throw socketError(errno, "socket");
      if (connectSocket(sock.fd, a->ai_addr, a->ai_addrlen) == 0) break;
      lastError = errno;
      ::close(sock.release());
    }
    if (sock.fd < 0) throw socketError(lastError, "connect");
    setTimeouts(sock.fd);
    int one = 1;
    if (::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) !=
        0) {
      throw socketError(errno, "setsockopt TCP_NODELAY");
    }
    if (modemAddress && modemPort) {
      std::string line =
          std::to_string(*modemAddress) + ":" + std::to_string(*modemPort) +
          "\n";
      sendAll(sock.fd, reinterpret_cast<const std::uint8_t*>(line.data()),
              line.size(), kSocketTimeout);
    }
    fd_ = sock.release();
  } catch (const std::exception& e) {
    printLine("Network connection failed");
    throw NetworkError(e.what());
  }
}

NetworkStream::~NetworkStream() {
  if (fd_ >= 0) ::close(fd_);
}

Bytes NetworkStream::read() {
  std::uint8_t buffer[kMaxRead];
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, sizeof buffer, 0);  // waits up to SO_RCVTIMEO
  } while (n < 0 && errno == EINTR);
  if (n > 0) return Bytes(buffer, buffer + n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};  // waited
  // The peer has closed (or the connection failed): every recv would return
  // at once. Wait as an idle read does, so that the reader does not spin.
  peerClosed_ = true;
  std::this_thread::sleep_for(kSocketTimeout);
  return {};
}

void NetworkStream::write(const Bytes& data) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  sendAll(fd_, data.data(), data.size(), kSocketTimeout);
}

// ------------------------------------------------------------------- UDP

DatagramStream::DatagramStream(const std::string& networkAddress,
                               int networkPort,
                               std::optional<int> modemAddress,
                               std::optional<int> modemPort) {
  verbose(endpointText("Udp ", networkAddress, networkPort, modemAddress,
                       modemPort));
  try {
    AddressList addresses;
    resolve(networkAddress, networkPort, SOCK_DGRAM, addresses);
    const auto* peer = reinterpret_cast<const sockaddr_in*>(addresses.head->ai_addr);
    peerHost_ = peer->sin_addr.s_addr;
    peerPort_ = peer->sin_port;

    SocketGuard sock;
    sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) throw socketError(errno, "socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = peerPort_;
    if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&local),
               sizeof local) != 0) {
      throw socketError(errno, "bind");
    }
    setTimeouts(sock.fd);
    fd_ = sock.release();
  } catch (const std::exception& e) {
    printLine("Network connection failed");
    throw NetworkError(e.what());
  }
}

DatagramStream::~DatagramStream() {
  if (fd_ >= 0) ::close(fd_);
}

Bytes DatagramStream::read() {
  std::uint8_t buffer[kMaxRead + 1];
  sockaddr_in source{};
  socklen_t sourceSize = sizeof source;
  ssize_t n;
  do {
    // MSG_TRUNC: n is the datagram's real length even when it is cut.
    n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&source), &sourceSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) > kMaxRead) return {};
  if (sourceSize < sizeof source || source.sin_family != AF_INET ||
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
  ssize_t n;
  do {
    n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw socketError(errno, "sendto");
  if (static_cast<std::size_t>(n) != data.size()) {
    throw socketError(EMSGSIZE, "sendto");
  }
}

}  // namespace trov
