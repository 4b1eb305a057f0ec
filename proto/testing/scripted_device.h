// Test helper: a scripted autopilot for the device-model tests, the trov
// tests and the device-model benchmark.
//
// ScriptedAutopilot holds a small device (protocol information, parameters,
// components with fields and files, system command results) and computes the
// answers to one request frame with its own independent payload encoders.
// `tamper` sees every request with its answers and may drop, reorder or
// replace them, which is how tests make a device lose acknowledgements or go
// silent for one request.
//
// It is driven either by a FakeDevice on an in-memory stream pair
// (attachTo) or by PtyDevice on the master side of a pseudo-terminal, which
// can also pace its bytes like a serial line of a given speed with a fixed
// turnaround.
//
// Header-only. Thread rules: answer() and the model are guarded by `mutex`;
// tests that change the model while a link runs take it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zlib.h>

#include "proto/testing/fake_stream.h"
#include "proto/wire/parser.h"

namespace trov::testing {

// Little-endian payload builder.
class Out {
 public:
  Out& u8(unsigned v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Out& u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
  Out& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Out& f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
  }
  Out& text(const std::string& s) {
    u8(static_cast<unsigned>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Out& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Bytes bytes;
};

inline std::uint32_t le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

inline std::uint32_t zlibCrc(const Bytes& b) {
  return static_cast<std::uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

struct ScriptedField {
  int type = 8;  // uint32
  int size = 1;
  int flags = 7;
  std::string name;
  int scale = 0;
  std::string unit;
  Bytes min;  // packed elements (one, or `size` of them when size > 1)
  Bytes max;
  Bytes value;  // packed elements
};

struct ScriptedFile {
  int status = 3;
  Bytes content;
};

struct ScriptedComponent {
  std::string name;
  int type = 1;
  std::uint32_t hash = 0x1234;
  int swMajor = 1, swMinor = 2;
  std::uint32_t swRevision = 3;
  int hwMajor = 1, hwMinor = 0;
  bool extended = true;  // COMPONENT_INFO_EXT / COMPONENT_FIELD_INFO_EXT
  std::map<int, ScriptedField> fields;
  std::map<int, ScriptedFile> files;
};

class ScriptedAutopilot {
 public:
  using Tamper = std::function<void(const Frame& request, std::vector<Frame>& answers)>;

  // Result codes used in answers.
  static constexpr int SUCCESS = 0, COMPONENT_NOT_FOUND = 1, FIELD_NOT_FOUND = 2,
                       FIELD_TYPE_MISMATCH = 3, FIELD_READ_ONLY = 6, FILE_NOT_FOUND = 7,
                       FILE_ACCESS_ERROR = 11, FILE_POSITION_ERROR = 12;

  std::mutex mutex;
  int protoMajor = 1, protoMinor = 6, firmwareVersion = 321, uavType = 4;
  std::uint32_t uavNumber = 1001;
  std::vector<std::pair<std::string, float>> params;
  std::vector<ScriptedComponent> components;
  std::map<int, int> commandResults;  // command -> result (SUCCESS when absent)
  Tamper tamper;

  // The answers to one request (tamper applied); logs the request.
  std::vector<Frame> answer(const Frame& request) {
    std::lock_guard lock(mutex);
    log_.push_back(request);
    std::vector<Frame> answers;
    respond(request, answers);
    if (tamper) tamper(request, answers);
    return answers;
  }

  std::vector<Frame> requests() {
    std::lock_guard lock(mutex);
    return log_;
  }
  std::size_t countRequests(std::uint8_t id) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const Frame& f) { return f.id == id; }));
  }
  void clearLog() {
    std::lock_guard lock(mutex);
    log_.clear();
  }

  // Frames the device sends unasked.
  static Frame telemetry(int component, const Bytes& payload) {
    return Frame{56, Out().u8(component).u8(0).raw(payload).bytes};
  }

  // Plays this device on the far end of an in-memory pair.
  std::unique_ptr<FakeDevice> attachTo(std::shared_ptr<FakeStream> end) {
    return std::make_unique<FakeDevice>(std::move(end), [this](FakeDevice& device, const Frame& f) {
      for (const auto& a : answer(f)) device.reply(a.id, a.payload);
    });
  }

 private:
  void respond(const Frame& r, std::vector<Frame>& out) {
    const Bytes& p = r.payload;
    auto reply = [&](std::uint8_t id, const Out& o) { out.push_back(Frame{id, o.bytes}); };
    auto at = [&](std::size_t i) -> unsigned { return i < p.size() ? p[i] : 0u; };
    switch (r.id) {
      case 34:  // PROTOCOL_REQUEST
        reply(35,
              Out().u8(protoMajor).u8(protoMinor).u16(firmwareVersion).u8(uavType).u32(uavNumber));
        break;
      case 5: {  // REQ_PARAM
        const unsigned n = at(0);
        if (n == 255 || n >= params.size()) {
          reply(6, Out().u8(static_cast<unsigned>(params.size())));
        } else {
          reply(7, paramOut(n));
        }
        break;
      }
      case 7: {  // PARAM (set)
        const unsigned n = at(0);
        float value;
        std::uint32_t bits = le32(p, 1);
        std::memcpy(&value, &bits, 4);
        std::string name;
        for (std::size_t i = 5; i < p.size() && p[i] != 0; ++i)
          name.push_back(static_cast<char>(p[i]));
        std::optional<unsigned> found;
        if (!name.empty()) {
          for (unsigned i = 0; i < params.size(); ++i) {
            if (params[i].first == name) found = i;
          }
        } else if (n < params.size()) {
          found = n;
        }
        if (!found) {
          reply(6, Out().u8(static_cast<unsigned>(params.size())));
        } else {
          params[*found].second = value;
          reply(7, paramOut(*found));
        }
        break;
      }
      case 41:  // COMPONENT_COUNT_REQUEST
        reply(42, Out().u8(static_cast<unsigned>(components.size())));
        break;
      case 43: {  // COMPONENT_INFO_REQUEST
        const unsigned c = at(0);
        if (c >= components.size()) {
          reply(45, Out().u8(c).u8(COMPONENT_NOT_FOUND));
          break;
        }
        const auto& k = components[c];
        const unsigned fieldCount = static_cast<unsigned>(k.fields.size());
        if (k.extended) {
          reply(73, Out()
                        .u8(c)
                        .u8(k.type)
                        .u8(fieldCount)
                        .u8(k.swMajor)
                        .u8(k.swMinor)
                        .u32(k.swRevision)
                        .u8(k.hwMajor)
                        .u8(k.hwMinor)
                        .u32(k.hash)
                        .text(k.name));
        } else {
          reply(44, Out()
                        .u8(c)
                        .u8(k.type)
                        .u8(fieldCount)
                        .u8(k.swMinor)
                        .u16(k.swRevision)
                        .u32(k.hash)
                        .text(k.name));
        }
        break;
      }
      case 49: {  // COMPONENT_FIELD_DESCRIBE
        const unsigned c = at(0), f = at(1);
        const ScriptedField* field = findField(c, f);
        if (field == nullptr) {
          reply(51, Out().u8(c).u8(f).u8(FIELD_NOT_FOUND));
        } else if (components[c].extended) {
          reply(74, Out()
                        .u8(c)
                        .u8(f)
                        .u8(field->type)
                        .u8(field->size)
                        .u8(field->flags)
                        .u8(static_cast<unsigned>(field->scale) & 0xFF)
                        .text(field->name)
                        .text(field->unit)
                        .raw(field->min)
                        .raw(field->max));
        } else {
          reply(50, Out()
                        .u8(c)
                        .u8(f)
                        .u8(field->type)
                        .text(field->name)
                        .u8(static_cast<unsigned>(field->scale) & 0xFF)
                        .text(field->unit)
                        .raw(field->min)
                        .raw(field->max));
        }
        break;
      }
      case 46: {  // COMPONENT_FIELD_REQUEST
        const unsigned c = at(0), f = at(1);
        const ScriptedField* field = findField(c, f);
        if (field == nullptr) {
          reply(48, Out().u8(c).u8(f).u8(FIELD_NOT_FOUND));
        } else {
          reply(47, Out().u8(c).u8(f).u8(field->type).raw(field->value));
        }
        break;
      }
      case 47: {  // COMPONENT_FIELD (write)
        const unsigned c = at(0), f = at(1);
        ScriptedField* field = findField(c, f);
        int result = SUCCESS;
        if (field == nullptr) {
          result = FIELD_NOT_FOUND;
        } else if (static_cast<int>(at(2)) != field->type) {
          result = FIELD_TYPE_MISMATCH;
        } else if (!(field->flags & 2)) {
          result = FIELD_READ_ONLY;
        } else {
          field->value.assign(p.begin() + 3, p.end());
        }
        reply(48, Out().u8(c).u8(f).u8(result));
        break;
      }
      case 54: {  // SYSTEM_COMMAND
        const unsigned code = at(0);
        const auto it = commandResults.find(static_cast<int>(code));
        reply(55, Out().u8(code).u8(it == commandResults.end() ? SUCCESS : it->second));
        break;
      }
      case 60: {  // COMPONENT_FILE_DESCRIBE
        const unsigned c = at(0), f = at(1);
        if (c >= components.size()) {
          reply(62, Out().u8(c).u8(f).u8(COMPONENT_NOT_FOUND));
          break;
        }
        const ScriptedFile* file = findFile(c, f);
        if (file == nullptr) {
          reply(62, Out().u8(c).u8(f).u8(FILE_NOT_FOUND));
        } else {
          reply(61, Out()
                        .u8(c)
                        .u8(f)
                        .u8(file->status)
                        .u32(static_cast<std::uint32_t>(file->content.size()))
                        .u32(zlibCrc(file->content)));
        }
        break;
      }
      case 65: {  // COMPONENT_FILE_READ
        const unsigned c = at(0), f = at(1);
        const std::uint32_t pos = le32(p, 2);
        const unsigned length = at(6) | at(7) << 8, fragment = at(8);
        const ScriptedFile* file = findFile(c, f);
        if (file == nullptr) {
          reply(67, Out().u8(c).u8(f).u32(pos).u8(FILE_NOT_FOUND));
          break;
        }
        const std::size_t size = file->content.size();
        if (pos >= size || fragment == 0) {
          reply(67, Out().u8(c).u8(f).u32(pos).u8(FILE_POSITION_ERROR));
          break;
        }
        const std::size_t end = std::min<std::size_t>(size, pos + length);
        for (std::size_t off = pos; off < end; off += fragment) {
          const std::size_t n = std::min<std::size_t>(fragment, end - off);
          reply(66, Out()
                        .u8(c)
                        .u8(f)
                        .u32(static_cast<std::uint32_t>(off))
                        .raw(Bytes(file->content.begin() + off, file->content.begin() + off + n)));
        }
        break;
      }
      case 63: {  // COMPONENT_FILE_WRITE
        const unsigned c = at(0), f = at(1);
        const std::uint32_t pos = le32(p, 2);
        ScriptedFile* file = findFile(c, f);
        int result = SUCCESS;
        const std::size_t length = p.size() - 6;
        if (file == nullptr) {
          result = FILE_NOT_FOUND;
        } else if (!(file->status & 2)) {
          result = FILE_ACCESS_ERROR;
        } else if (length == 0) {
          if (pos == 0) {
            file->content.clear();  // restart
          } else if (pos != 0xFFFFFFFFu && pos != file->content.size()) {
            result = FILE_POSITION_ERROR;  // finalize at the wrong length
          }
        } else if (pos > file->content.size()) {
          result = FILE_POSITION_ERROR;
        } else {
          if (file->content.size() < pos + length) file->content.resize(pos + length);
          std::copy(p.begin() + 6, p.end(), file->content.begin() + pos);
        }
        reply(64, Out().u8(c).u8(f).u32(pos).u8(result));
        break;
      }
      default:
        break;
    }
  }

  Out paramOut(unsigned n) const {
    Out o;
    o.u8(n).f32(params[n].second);
    Bytes name(32, 0);
    std::copy_n(params[n].first.begin(), std::min<std::size_t>(32, params[n].first.size()),
                name.begin());
    o.raw(name);
    return o;
  }
  ScriptedField* findField(unsigned c, unsigned f) {
    if (c >= components.size()) return nullptr;
    auto it = components[c].fields.find(static_cast<int>(f));
    return it == components[c].fields.end() ? nullptr : &it->second;
  }
  ScriptedFile* findFile(unsigned c, unsigned f) {
    if (c >= components.size()) return nullptr;
    auto it = components[c].files.find(static_cast<int>(f));
    return it == components[c].files.end() ? nullptr : &it->second;
  }

  std::vector<Frame> log_;
};

// Plays a ScriptedAutopilot on the master side of a pseudo-terminal. With
// bytesPerSecond > 0 both directions are paced like a serial line of that
// speed: a request counts as received when its last byte would have arrived,
// its answers go out `turnaround` after that, one byte time per byte.
class PtyDevice {
 public:
  PtyDevice(int masterFd, ScriptedAutopilot& device, double bytesPerSecond = 0,
            std::chrono::microseconds turnaround = std::chrono::microseconds(0))
      : fd_(masterFd), device_(device), rate_(bytesPerSecond), turnaround_(turnaround) {
    reader_ = std::thread([this] { readLoop(); });
    worker_ = std::thread([this] { workLoop(); });
  }
  ~PtyDevice() { stop(); }
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (worker_.joinable()) worker_.join();
  }

  // Sends a frame now (unpaced), e.g. telemetry.
  void send(const Frame& frame) { writeAll(Parser::create(frame.id, frame.payload)); }

  std::uint64_t bytesReceived() const { return rx_.load(); }
  std::uint64_t bytesSent() const { return tx_.load(); }
  std::uint64_t framesReceived() const { return frames_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  // Bytes written to the pseudo-terminal at once when pacing.
  static constexpr std::size_t PIECE = 16;

  Clock::duration byteTime(std::size_t n) const {
    if (rate_ <= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / rate_));
  }

  void readLoop() {
    Parser parser;
    std::uint8_t buffer[4096];
    Clock::time_point lineFree = Clock::now();
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      rx_ += static_cast<std::uint64_t>(n);
      const auto now = Clock::now();
      std::size_t offset = 0;
      while (offset < static_cast<std::size_t>(n)) {
        offset += parser.process(buffer + offset, static_cast<std::size_t>(n) - offset);
        if (parser.state() == Parser::State::DONE) {
          const auto& packet = parser.packet();
          Frame frame{packet.id, packet.data};
          ++frames_;
          lineFree = std::max(lineFree, now) + byteTime(packet.data.size() + Parser::OVERHEAD);
          std::lock_guard lock(mutex_);
          queue_.emplace_back(lineFree + turnaround_, std::move(frame));
          cv_.notify_all();
        }
      }
    }
  }

  void workLoop() {
    Clock::time_point lineFree = Clock::now();
    while (true) {
      std::pair<Clock::time_point, Frame> item;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      // Answers go out on the line's own schedule: the first byte no earlier
      // than the turnaround after the request, each piece of a frame
      // delivered when its last byte has crossed the line (so the host can
      // work on the front of a frame while the rest is under way). Late
      // wake-ups do not add up.
      Clock::time_point t = std::max(lineFree, item.first);
      for (const auto& a : device_.answer(item.second)) {
        const Bytes bytes = Parser::create(a.id, a.payload);
        const std::size_t piece = rate_ > 0 ? PIECE : bytes.size();
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
          const std::size_t n = std::min(piece, bytes.size() - at);
          t += byteTime(n);
          std::this_thread::sleep_until(t);
          writeAll(Bytes(bytes.begin() + at, bytes.begin() + at + n));
        }
      }
      lineFree = t;
    }
  }

  void writeAll(const Bytes& bytes) {
    std::lock_guard lock(writeMutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          pollfd pfd{fd_, POLLOUT, 0};
          ::poll(&pfd, 1, 10);
          continue;
        }
        return;  // the host side is gone
      }
      done += static_cast<std::size_t>(n);
    }
    tx_ += bytes.size();
  }

  int fd_;
  ScriptedAutopilot& device_;
  double rate_;
  std::chrono::microseconds turnaround_;
  std::mutex mutex_;
  std::mutex writeMutex_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, Frame>> queue_;
  bool stop_ = false;
  std::atomic<std::uint64_t> rx_{0}, tx_{0}, frames_{0};
  std::thread reader_, worker_;
};

}  // namespace trov::testing
