// Windows serial ports: the Win32 communications API (DCB for the line
// settings, COMMTIMEOUTS for the read time-out), overlapped I/O so that a
// write does not wait behind a read in progress, and an open that shares
// nothing for the exclusive hold.
//
// A read takes what is pending at once (ClearCommError tells how much);
// when nothing is, it waits for one byte up to the time-out and then takes
// what came with it. Each is an overlapped ReadFile.
#include "proto/transport/serial_port.h"

#include <windows.h>

#include <thread>
#include <utility>

namespace trov {

namespace {

using Clock = std::chrono::steady_clock;

// The system's text for a Win32 error code, without its trailing line end.
std::string systemText(DWORD err) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "error " + std::to_string(err);
  if (text) ::LocalFree(text);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

std::string reason(const std::string& device, DWORD err) { return device + ": " + systemText(err); }

HANDLE handleOf(void* h) { return static_cast<HANDLE>(h); }

// "COM3" -> "\\.\COM3"; a name already in device-namespace form is kept.
std::string devicePath(const std::string& device) {
  if (device.rfind("\\\\", 0) == 0) return device;
  return "\\\\.\\" + device;
}

// Waits for an overlapped operation started on `h` that answered
// ERROR_IO_PENDING; returns the bytes moved, or throws. With a finite
// `limit` an operation still pending then is cancelled and counts as
// having moved what it moved (usually nothing).
DWORD finish(HANDLE h, OVERLAPPED& ov, const std::string& device, DWORD limit = INFINITE) {
  if (::WaitForSingleObject(ov.hEvent, limit) == WAIT_TIMEOUT) {
    ::CancelIoEx(h, &ov);
  }
  DWORD n = 0;
  if (!::GetOverlappedResult(h, &ov, &n, TRUE)) {
    const DWORD err = ::GetLastError();
    // Cancelled, or ended by the port's read time-out (Wine reports that
    // as a failure): what was moved counts.
    if (err == ERROR_OPERATION_ABORTED || err == ERROR_TIMEOUT) return n;
    throw SerialError(reason(device, err));
  }
  return n;
}

}  // namespace

bool SerialPort::isOpen() const { return handle_ != nullptr; }

void SerialPort::open() {
  if (handle_) return;
  if (baudrate_ <= 0) {
    throw SerialError(device_ + ": invalid baud rate " + std::to_string(baudrate_));
  }
  // Share mode 0: nobody else opens the port while we hold it.
  HANDLE h = ::CreateFileA(devicePath(device_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
      throw SerialError(device_ + ": port is busy (held by another program)");
    }
    throw SerialError(reason(device_, err));
  }
  handle_ = h;
  readEvent_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  writeEvent_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  readTimeoutSet_ = std::chrono::milliseconds(-1);
  try {
    if (!readEvent_ || !writeEvent_) {
      throw SerialError(reason(device_, ::GetLastError()));
    }
    configure();
  } catch (...) {
    close();
    throw;
  }
}

void SerialPort::close() {
  for (void** h : {&handle_, &readEvent_, &writeEvent_}) {
    if (*h) ::CloseHandle(handleOf(*h));
    *h = nullptr;
  }
}

void SerialPort::configure() {
  HANDLE h = handleOf(handle_);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_FUNCTION || err == ERROR_INVALID_HANDLE) {
      throw SerialError(device_ + ": not a serial port");
    }
    throw SerialError(reason(device_, err));
  }
  dcb.BaudRate = static_cast<DWORD>(baudrate_);
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  // The modem lines are left as they are (no handshake role for them).
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE) {
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
  }
  if (!::SetCommState(h, &dcb)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_PARAMETER) {
      throw SerialError(device_ + ": unsupported baud rate " + std::to_string(baudrate_));
    }
    throw SerialError(reason(device_, err));
  }
  readTimeoutSet_ = std::chrono::milliseconds(-1);
}

std::size_t SerialPort::read(std::uint8_t* buffer, std::size_t max,
                             std::chrono::milliseconds timeout) {
  if (!handle_) throw SerialError(device_ + ": port is closed");
  if (max == 0) return 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(max, 1u << 20));
  // What is pending already is taken at once.
  if (const DWORD pending = inputQueued(); pending > 0) {
    return readWith(buffer, std::min(want, pending), timeout);
  }
  // Nothing yet: wait up to the time-out for one byte, then take whatever
  // else has arrived with it.
  DWORD n = readWith(buffer, 1, timeout);
  if (n == 0 || want == 1) return n;
  if (const DWORD pending = inputQueued(); pending > 0) {
    n += readWith(buffer + 1, std::min(want - 1, pending), timeout);
  }
  return n;
}

unsigned long SerialPort::inputQueued() const {
  DWORD errors = 0;
  COMSTAT status{};
  if (!::ClearCommError(handleOf(handle_), &errors, &status)) {
    throw SerialError(reason(device_, ::GetLastError()));
  }
  return status.cbInQue;
}

unsigned long SerialPort::readWith(std::uint8_t* buffer, unsigned long count,
                                   std::chrono::milliseconds timeout) {
  HANDLE h = handleOf(handle_);
  if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);
  // 0 / 0 / time-out: the read returns once `count` bytes are there, or with
  // fewer when the time-out has run out. (The documented MAXDWORD /
  // MAXDWORD / constant form, "return once a byte is there", would do the
  // whole read in one call, but Wine takes its multiplier literally.)
  // Writes never time out here; the stall limit watches them.
  if (timeout != readTimeoutSet_) {
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant =
        static_cast<DWORD>(std::min<long long>(timeout.count(), MAXDWORD - 1));
    if (!::SetCommTimeouts(h, &t)) throw SerialError(reason(device_, ::GetLastError()));
    readTimeoutSet_ = timeout;
  }
  OVERLAPPED ov{};
  ov.hEvent = handleOf(readEvent_);
  ::ResetEvent(ov.hEvent);
  DWORD n = 0;
  if (::ReadFile(h, buffer, count, &n, &ov)) return n;
  const DWORD err = ::GetLastError();
  if (err == ERROR_TIMEOUT) return n;
  if (err != ERROR_IO_PENDING) throw SerialError(reason(device_, err));
  // The driver ends the read at the time-out; waiting much longer than that
  // means it never will, so it is cancelled.
  return finish(h, ov, device_, static_cast<DWORD>(timeout.count()) + 5000);
}

void SerialPort::write(const std::uint8_t* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!handle_) throw SerialError(device_ + ": port is closed");
  HANDLE h = handleOf(handle_);
  auto lastProgress = Clock::now();
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        lastProgress + writeStallLimit_ - Clock::now());
    if (left.count() <= 0) throw SerialError(device_ + ": write stalled");
    OVERLAPPED ov{};
    ov.hEvent = handleOf(writeEvent_);
    ::ResetEvent(ov.hEvent);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    DWORD n = 0;
    if (!::WriteFile(h, data, chunk, &n, &ov)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) throw SerialError(reason(device_, err));
      // A write that makes no progress for the stall limit is cancelled.
      n = finish(h, ov, device_, static_cast<DWORD>(left.count()));
    }
    if (n > 0) {
      data += n;
      size -= n;
      lastProgress = Clock::now();
    }
  }
}

int SerialPort::outputQueued() const {
  DWORD errors = 0;
  COMSTAT status{};
  if (!::ClearCommError(handleOf(handle_), &errors, &status)) return 0;
  return static_cast<int>(status.cbOutQue);
}

void SerialPort::drain() {
  if (!handle_) throw SerialError(device_ + ": port is closed");
  int queued = outputQueued();
  // Ten bit times per byte, 8N1.
  const auto lineTime = std::chrono::milliseconds(
      queued > 0 ? static_cast<long long>(queued) * 10 * 1000 / baudrate_ + 1 : 0);
  const auto limit = drainLimit_ + lineTime;
  const auto deadline = Clock::now() + limit;
  while (queued > 0) {
    if (Clock::now() >= deadline) {
      throw SerialError(device_ + ": output did not drain within " + std::to_string(limit.count()) +
                        " ms (the adapter is not sending)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queued = outputQueued();
  }
  // Overlapped writes have completed when write() returned; nothing of
  // ours is left in the system's queue once it reads empty.
}

namespace {

void purge(void* handle, const std::string& device, DWORD what) {
  if (!handle) throw SerialError(device + ": port is closed");
  if (!::PurgeComm(handleOf(handle), what)) {
    throw SerialError(reason(device, ::GetLastError()));
  }
}

void setModemLine(void* handle, const std::string& device, DWORD function) {
  if (!handle) throw SerialError(device + ": port is closed");
  if (::EscapeCommFunction(handleOf(handle), function)) return;
  // Ports without modem lines (and Wine's ports on pseudo-terminals).
  const DWORD err = ::GetLastError();
  if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) return;
  throw SerialError(reason(device, err));
}

}  // namespace

void SerialPort::flushInput() { purge(handle_, device_, PURGE_RXCLEAR); }

void SerialPort::flushOutput() { purge(handle_, device_, PURGE_TXCLEAR); }

void SerialPort::setDtr(bool on) { setModemLine(handle_, device_, on ? SETDTR : CLRDTR); }

void SerialPort::setRts(bool on) { setModemLine(handle_, device_, on ? SETRTS : CLRRTS); }

int lineRate(int) { return 0; }

}  // namespace trov
