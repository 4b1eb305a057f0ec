// The few places where BSD sockets and Winsock differ, for the TCP and UDP
// streams (streams.cpp): the socket type, closing, the error code of the
// last call, time-out options and flags, a connect that does not block, and
// a bind that shares its port with nobody. Everything else is the same calls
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
#include <fcntl.h>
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
inline bool addressInUse(int err) { return err == WSAEADDRINUSE; }
// A connect on a non-blocking socket that goes on in the background.
inline bool connectPending(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
inline bool setNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}
// Waits up to `ms` for a pending connect to end: 1 when it has (succeeded or
// failed: SO_ERROR tells), 0 on the time-out, -1 on an error. Winsock reports
// a failed connect in the exception set (select, as WSAPoll misses it on
// older systems).
inline int waitConnected(Socket s, int ms) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = ms % 1000 * 1000;
  const int r = ::select(0, nullptr, &writable, &failed, &tv);
  return r == SOCKET_ERROR ? -1 : (r > 0 ? 1 : 0);
}
// Before bind: no other socket may bind the port on any overlapping address
// while this one holds it (without it, a socket of the same user could bind
// a more specific address and take this one's datagrams).
inline bool bindExclusively(Socket s) {
  const BOOL one = TRUE;
  return ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                      sizeof one) == 0;
}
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

inline void startSockets() {}
inline int lastError() { return errno; }
inline bool interrupted(int err) { return err == EINTR; }
inline bool timedOut(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
inline bool addressInUse(int err) { return err == EADDRINUSE; }
// A connect on a non-blocking socket that goes on in the background (also
// when a signal interrupted the call).
inline bool connectPending(int err) { return err == EINPROGRESS || err == EINTR; }
inline bool setNonBlocking(Socket s, bool on) {
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}
inline int waitConnected(Socket s, int ms) {
  pollfd p{s, POLLOUT, 0};
  return ::poll(&p, 1, ms);  // -1, 0 or 1: the one socket
}
// Without SO_REUSEADDR a port is shared with nobody on an overlapping
// address: every address, or the same one.
inline bool bindExclusively(Socket) { return true; }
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
