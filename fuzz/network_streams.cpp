// The TCP and UDP streams on the loopback interface, with this target as the
// network peer.
//
// TCP: the input chooses the modem values (each present or absent, any int);
// a NetworkStream connects to our listener. The peer must see exactly the
// routing line "<address>:<port>\n" (only when both values are present) and
// then the first frame the stream writes. Then the peer sends the rest of
// the input in pieces the input chooses, and the stream's reads must give
// back exactly those bytes, at most 64 per read; once the peer has closed,
// a read is empty (checked once per run: such a read waits 0.1 s).
//
// UDP: the peer sends datagrams of sizes the input chooses (0..95 bytes),
// from the stream's peer host or from another host. Each read must give the
// next datagram from the peer host that has at most 64 bytes, and drop the
// others (an empty result).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "proto/transport/streams.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

sockaddr_in loopback(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

int boundSocket(int type, const char* host, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  const sockaddr_in a = loopback(host, port);
  check(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  check(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0);
  return ntohs(a.sin_port);
}

// Reads exactly n bytes from a connected socket (the peer's receive has a
// 2 s time-out, far beyond what loopback needs).
std::string receive(int fd, std::size_t n) {
  std::string got(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    const ssize_t r = ::recv(fd, got.data() + have, n - have, 0);
    check(r > 0);
    have += static_cast<std::size_t>(r);
  }
  return got;
}

std::int32_t word(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < 4 && at + i < in.size(); ++i)
    w |= std::uint32_t{in[at + i]} << (8 * i);
  return static_cast<std::int32_t>(w);
}

void tcp(std::span<const std::uint8_t> in) {
  static const int listener = [] {
    const int fd = boundSocket(SOCK_STREAM, "127.0.0.1", 0);
    check(::listen(fd, 4) == 0);
    return fd;
  }();
  const std::uint8_t form = in.empty() ? 0 : in[0];
  const std::optional<int> address = form & 1 ? std::optional<int>(word(in, 1)) : std::nullopt;
  const std::optional<int> port = form & 2 ? std::optional<int>(word(in, 5)) : std::nullopt;
  const std::size_t piece = (form >> 2) % 64 + 1;
  const auto rest = in.subspan(std::min<std::size_t>(in.size(), 9));

  trov::NetworkStream stream("127.0.0.1", portOf(listener), address, port);
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  check(peer >= 0);
  timeval tv{2, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const std::string line =
      address && port ? std::to_string(*address) + ":" + std::to_string(*port) + "\n" : "";
  const trov::Bytes frame{0x74, 0x72, 0x29, 0x00, 0x29, 0x52};
  stream.write(frame);
  check(receive(peer, line.size() + frame.size()) ==
        line + std::string(frame.begin(), frame.end()));

  trov::Bytes got;
  for (std::size_t at = 0; at < rest.size(); at += piece) {
    const std::size_t n = std::min(piece, rest.size() - at);
    check(::send(peer, rest.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
  }
  for (int idle = 0; got.size() < rest.size() && idle < 20;) {
    const trov::Bytes bytes = stream.read();
    check(bytes.size() <= 64);
    idle = bytes.empty() ? idle + 1 : 0;
    got.insert(got.end(), bytes.begin(), bytes.end());
  }
  check(got == trov::Bytes(rest.begin(), rest.end()));
  ::close(peer);
  // The peer has gone: reads are empty and say so. Such a read waits as an
  // idle one does (0.1 s), so it is made once per run, not for every input.
  static bool closedPeerRead = false;
  if (!closedPeerRead) {
    closedPeerRead = true;
    check(stream.read().empty() && stream.peerClosed());
  }
}

void udp(std::span<const std::uint8_t> in) {
  struct Link {
    std::unique_ptr<trov::DatagramStream> stream;
    int port = 0;
    int near = -1;   // on the stream's peer host
    int other = -1;  // on another loopback address
  };
  static const Link link = [] {
    Link l;
    const int probe = boundSocket(SOCK_DGRAM, "127.0.0.1", 0);
    l.port = portOf(probe);
    ::close(probe);
    l.stream = std::make_unique<trov::DatagramStream>("127.0.0.1", l.port);
    l.near = boundSocket(SOCK_DGRAM, "127.0.0.1", 0);
    l.other = boundSocket(SOCK_DGRAM, "127.0.0.2", 0);
    return l;
  }();
  const sockaddr_in to = loopback("127.0.0.1", link.port);
  std::size_t at = 0;
  while (at < in.size()) {
    const std::uint8_t form = in[at++];
    const std::size_t n = std::min<std::size_t>(form % 96, in.size() - at);
    const bool fromPeerHost = (form & 0x80) == 0;
    const auto datagram = in.subspan(at, n);
    at += n;
    check(::sendto(fromPeerHost ? link.near : link.other, datagram.data(), n, 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(n));
    const trov::Bytes got = link.stream->read();
    if (fromPeerHost && n <= 64) {
      check(got == trov::Bytes(datagram.begin(), datagram.end()));
    } else {
      check(got.empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    udp(rest);
  } else {
    tcp(rest);
  }
  return 0;
}
