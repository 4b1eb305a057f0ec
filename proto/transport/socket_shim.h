// The few places where BSD sockets and Winsock differ, for the TCP and UDP
// streams (streams.cpp): the socket type, closing, the error code of the
// last call, time-out options and flags. Everything else is the same calls
// on both.
//
// Thread rules: stateless, except that Winsock is started once per process
// (startSockets; thread-safe, never cleaned up before exit).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace trov::sockets {

#ifdef _WIN32
using Socket = SOCKET;
using Length = int;
constexpr int CLOSE_ON_EXEC = 0;   // handles are not inherited by default
constexpr int NO_SIGNAL = 0;       // no SIGPIPE to avoid
constexpr int DONT_WAIT = 0;       // sends wait up to SO_SNDTIMEO instead
constexpr int TRUNCATED_FLAG = 0;  // a longer datagram fails (WSAEMSGSIZE)
// Winsock sends are blocking with SO_SNDTIMEO: one call waits up to that.
constexpr bool SEND_WAITS = true;
// SO_REUSEADDR lets a socket take a port that another one holds.
constexpr bool REUSE_SHARES = false;

inline void startSockets() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline int lastError() { return ::WSAGetLastError(); }
inline bool interrupted(int err) { return err == WSAEINTR; }
// A time-out of a socket with SO_RCVTIMEO / SO_SNDTIMEO, or a send that
// would block.
inline bool timedOut(int err) { return err == WSAEWOULDBLOCK || err == WSAETIMEDOUT; }
inline int closeSocket(Socket s) { return ::closesocket(s); }
inline int pollSockets(WSAPOLLFD* p, unsigned long n, int ms) { return ::WSAPoll(p, n, ms); }
using PollEntry = WSAPOLLFD;
// The system's text for an error code of lastError().
inline std::string errorText(int err) { return std::system_category().message(err); }
// SO_RCVTIMEO / SO_SNDTIMEO take milliseconds as a DWORD.
inline bool setTimeout(Socket s, int option, std::chrono::milliseconds t) {
  const DWORD ms = static_cast<DWORD>(t.count());
  return ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}
#else
using Socket = int;
using Length = socklen_t;
constexpr int CLOSE_ON_EXEC = SOCK_CLOEXEC;
constexpr int NO_SIGNAL = MSG_NOSIGNAL;
constexpr int DONT_WAIT = MSG_DONTWAIT;
constexpr int TRUNCATED_FLAG = MSG_TRUNC;  // the result is the datagram's real length
constexpr bool SEND_WAITS = false;
// SO_REUSEADDR shares a port only when every socket on it allows it.
constexpr bool REUSE_SHARES = true;

inline void startSockets() {}
inline int lastError() { return errno; }
inline bool interrupted(int err) { return err == EINTR; }
inline bool timedOut(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
inline int closeSocket(Socket s) { return ::close(s); }
inline int pollSockets(pollfd* p, nfds_t n, int ms) { return ::poll(p, n, ms); }
using PollEntry = pollfd;
inline std::string errorText(int err) { return std::generic_category().message(err); }
inline bool setTimeout(Socket s, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000 * 1000);
  return ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}
#endif

constexpr Socket NO_SOCKET = static_cast<Socket>(-1);

// The stream classes keep their socket as a platform-neutral number.
inline Socket fromStored(std::intptr_t stored) { return static_cast<Socket>(stored); }
inline std::intptr_t toStored(Socket s) { return static_cast<std::intptr_t>(s); }

}  // namespace trov::sockets
