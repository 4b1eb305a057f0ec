// The three Trovlink byte streams: a serial port, a TCP client (optionally
// routed through a modem server) and a UDP socket. All implement ByteStream;
// destroying a stream closes its port or socket.
//
// Failures: construction prints one line on the console stream (standard
// output unless the program chose another, setConsoleStream) and throws
// ("Could not open serial port <dev>" then SerialError; "Network connection
// failed" then NetworkError). A failing serial read prints "Serial port error"
// and throws SerialError. Failing writes print nothing and throw (SerialError
// for the serial port, NetworkError for sockets; both are LinkErrors). TCP and UDP reads
// never throw: a time-out, a socket error or a closed peer give an empty
// result.
//
// In the verbose lines "Connecting to <address>:<port>, modem <a>:<p>" and
// "Udp <address>:<port>, modem <a>:<p>" an absent modem address or port is
// shown as None, e.g. "Connecting to 10.0.0.5:5760, modem None:None".
//
// Thread rules: read() is called by one thread; write() may be called by any
// number of threads at once and during a read; concurrent writes are
// serialised, so the bytes of one write are never mixed with another's.
// The owner of a SerialStream may close `socket` once no other thread reads
// or writes the stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "proto/transport/byte_stream.h"
#include "proto/transport/serial_port.h"

namespace trov {

// Raised when a TCP or UDP stream cannot be set up, or a socket write fails;
// what() has the reason (for a socket call, "<call>: <system's reason>").
class NetworkError : public LinkError {
 public:
  using LinkError::LinkError;
};

// Where the streams print their console lines ("Could not open serial
// port <dev>", "Serial port error", "Network connection failed"): standard
// output by default. A program whose standard output carries data (trov
// params --inf > backup) sends them to standard error instead. Set it before
// any stream is opened; `out` must outlive every stream.
void setConsoleStream(std::ostream& out);

class SerialStream : public ByteStream {
 public:
  // The most bytes one read returns.
  static constexpr std::size_t MAX_READ = 1024;

  // Opens `dev` at `rate`, 8N1, no flow control.
  SerialStream(const std::string& dev, int rate);

  // Waits up to 0.01 s for the first byte, then returns every byte that has
  // arrived (at most MAX_READ), or nothing.
  Bytes read() override;
  // Blocks until all bytes are handed to the port.
  void write(const Bytes& data) override;
  // The rate the port was opened at.
  int baudrate() const override { return rate_; }

  // The open port: its owner reads the name (port()) and may close it
  // (close()) before the stream is destroyed.
  std::unique_ptr<SerialPort> socket;

 private:
  int rate_;
};

class NetworkStream : public ByteStream {
 public:
  // The longest a connect waits for the peer's answer, in seconds.
  static constexpr double DEFAULT_CONNECT_TIMEOUT = 30.0;

  // Connects to networkAddress:networkPort (host name or IPv4 text); when
  // both modem values are given, sends the routing line "<address>:<port>\n"
  // right after connecting. A peer that has not answered the connect within
  // `connectTimeout` seconds (all its addresses together) is given up:
  // NetworkError "no answer from <address>:<port> within <t> s".
  NetworkStream(const std::string& networkAddress, int networkPort,
                std::optional<int> modemAddress = std::nullopt,
                std::optional<int> modemPort = std::nullopt,
                double connectTimeout = DEFAULT_CONNECT_TIMEOUT);
  ~NetworkStream() override;
  NetworkStream(const NetworkStream&) = delete;
  NetworkStream& operator=(const NetworkStream&) = delete;

  // Up to 64 bytes; empty after 0.1 s without data. Once the peer has
  // closed the connection (or it failed) every read is empty and waits
  // those 0.1 s too, so that the receive loop idles instead of spinning.
  Bytes read() override;
  // Sends all bytes, or throws NetworkError when that does not finish
  // within 0.1 s or the connection fails.
  void write(const Bytes& data) override;
  // True once a read found the connection closed by the peer (or failed).
  bool peerClosed() const { return peerClosed_.load(); }

 private:
  std::intptr_t fd_ = -1;  // the socket (a descriptor, or a Winsock SOCKET)
  std::atomic<bool> peerClosed_{false};
  std::mutex writeMutex_;
};

class DatagramStream : public ByteStream {
 public:
  // Binds all local interfaces at networkPort; the peer is
  // networkAddress:networkPort. The modem values only appear in the log line.
  // The port is shared with nobody who would receive its datagrams. When it
  // is taken and the peer is on this host at an address of its own (a board
  // on 127.0.0.2), only the address the stream sends from (127.0.0.1) is
  // bound; otherwise, and for a second client of that board, NetworkError
  // "UDP port <port> is in use on this host (...)".
  DatagramStream(const std::string& networkAddress, int networkPort,
                 std::optional<int> modemAddress = std::nullopt,
                 std::optional<int> modemPort = std::nullopt);
  ~DatagramStream() override;
  DatagramStream(const DatagramStream&) = delete;
  DatagramStream& operator=(const DatagramStream&) = delete;

  // The bytes of one datagram from the peer's host, waiting up to 0.1 s.
  // A datagram from another host or longer than 64 bytes is dropped and the
  // read returns empty; so do a time-out and an error.
  Bytes read() override;
  // Sends the bytes as one datagram to the peer; throws NetworkError.
  void write(const Bytes& data) override;

 private:
  std::intptr_t fd_ = -1;       // as NetworkStream's
  std::uint32_t peerHost_ = 0;  // network byte order
  std::uint16_t peerPort_ = 0;  // network byte order
  std::mutex writeMutex_;
};

}  // namespace trov
