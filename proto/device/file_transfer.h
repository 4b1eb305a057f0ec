// Component files: the descriptor (index, status bits, probe) and the
// windowed chunk transfer that reads or writes a whole file.
//
// A transfer is queued on the Messenger as a FileReadRequest or
// FileWriteRequest and runs on its request thread. The body keeps a window
// of outstanding bytes ahead of the position the device has confirmed,
// watches the exchange with one timer per transfer (restarted whenever a
// request goes out, never by an answer), goes back to the confirmed position
// when the timer expires, and checks the result with CRC-32 against the
// device's checksum of the file.
//
// Thread rules:
//  - readImpl / writeImpl block the calling thread (normally the request
//    thread) until the transfer ends. The answer handlers run on the receive
//    thread, the timer's action on the timer thread; they share one
//    RequestState, guarded by its mutex, held by shared ownership so that a
//    late handler call after forget() is harmless.
//  - getProgress, state() and data() may be called from any thread.
//  - Only one transfer at a time per file (the request thread runs one
//    request at a time; direct callers of readImpl/writeImpl must keep to
//    that too).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "proto/transport/byte_stream.h"
#include "proto/link/messenger.h"
#include "proto/wire/result.h"
#include "proto/link/sync.h"
#include "proto/wire/value.h"
#include "base/digest.h"

namespace trov {

class Component;
class File;

// The state of one transfer; made at its start.
class RequestState {
 public:
  base::Mutex mutex;  // guards every member below but sem
  std::uint32_t checksum GUARDED_BY(mutex) = 0;
  Result result GUARDED_BY(mutex){Result::SUCCESS};
  std::uint32_t position GUARDED_BY(mutex) = 0;
  std::uint32_t total GUARDED_BY(mutex) = 0;
  int retries GUARDED_BY(mutex) = 0;
  // Go back to `position`: the timer expired or the device refused a chunk
  // with a retryable error. Either way one try is counted, once.
  bool timeout GUARDED_BY(mutex) = false;
  // The retryable error that asked to go back, if one did (write).
  std::optional<Result> refusal GUARDED_BY(mutex);
  Bytes data GUARDED_BY(mutex);  // read only: the `position` bytes confirmed so far
  std::size_t chunkSize GUARDED_BY(mutex) = 0;
  Semaphore sem;
};

class File : public std::enable_shared_from_this<File> {
 public:
  static constexpr int READABLE = 1;
  static constexpr int WRITABLE = 2;
  static constexpr std::size_t DEFAULT_CHUNK_SIZE = 48;
  static constexpr std::size_t DEFAULT_BURST_SIZE = 4;

  // (size in bytes, checksum) as the device reports them.
  using Info = std::pair<std::uint32_t, std::uint32_t>;
  using InfoCallback = std::function<void(File&, Result, std::optional<Info>)>;
  using DoneCallback = std::function<void(File&, Result)>;

  File(Component& component, std::uint8_t index, int status = 0);
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Component& component;
  const std::uint8_t index;
  // Status bits (READABLE, WRITABLE); written by the probe's answer handler.
  std::atomic<int> status;

  // "R" or "-", then "W" or "-".
  static std::string flagsToString(int status);

  // The file probe (COMPONENT_FILE_DESCRIBE with flags 3 when verify, else
  // 1). Blocking (no callback, blocking true): returns (size, checksum);
  // throws CommandError with the device's result, CommandTimeout when no
  // answer came. Queued: returns none; the callback gets (file, result,
  // pair or none) when an answer arrives.
  std::optional<Info> readFileInfo(bool verify = false, InfoCallback callback = {},
                                   bool blocking = true);

  // Queue a whole-file read / write on the Messenger and return at once (the
  // File must be owned by a std::shared_ptr, as a Component holds it). The
  // callback gets (file, result) on the request thread when the transfer
  // has ended. Sizes that break the limits (chunkSize 1..249, chunkSize ×
  // burstSize 2..65535) throw std::invalid_argument and queue nothing.
  void read(std::size_t chunkSize = DEFAULT_CHUNK_SIZE, std::size_t burstSize = DEFAULT_BURST_SIZE,
            bool verify = false, DoneCallback callback = {});
  void write(Bytes data, std::size_t chunkSize = DEFAULT_CHUNK_SIZE,
             std::size_t burstSize = DEFAULT_BURST_SIZE, bool append = false, bool verify = true,
             DoneCallback callback = {});

  // The transfer bodies: block until the transfer ends; throw CommandError
  // (CommandTimeout, ChecksumError, or the device's result) when it fails.
  // A failed try (the timer expired, or the device refused a written chunk
  // with FILE_ERROR, FILE_TIMEOUT or QUEUE_ERROR) counts once; when the tries
  // run out, a device that refused the last one gives its own result. A
  // read keeps only the bytes received; one that does not fit in memory
  // ends at once with FILE_TOO_LARGE.
  void readImpl(std::size_t chunkSize = DEFAULT_CHUNK_SIZE,
                std::size_t burstSize = DEFAULT_BURST_SIZE, bool verify = false);
  void writeImpl(const Bytes& data, std::size_t chunkSize = DEFAULT_CHUNK_SIZE,
                 std::size_t burstSize = DEFAULT_BURST_SIZE, bool append = false,
                 bool verify = true);

  // (position ÷ total, position, total) of the running transfer; (1.0, 0, 0)
  // when none runs.
  Progress getProgress() const;

  // The running transfer's state, or null.
  std::shared_ptr<RequestState> state() const;
  // The content of the last completed read, or of the last completed write
  // that was not an append; none otherwise.
  std::optional<Bytes> data() const;

  // One COMPONENT_FILE_READ for size × count bytes in fragments of size;
  // sent without waiting. A size or count of 0 throws std::invalid_argument.
  void readFileChunk(std::uint32_t position, std::size_t size, std::size_t count);
  // One COMPONENT_FILE_WRITE of the data; sent without waiting. Empty data
  // throws std::invalid_argument.
  void writeFileChunk(std::uint32_t position, const std::uint8_t* data, std::size_t size);
  // Control writes: blocking, long time-out (defaultTimeout ×
  // defaultWriteMult per attempt). Throw CommandError / CommandTimeout.
  void restartWrite();
  void finalizeWrite(std::uint32_t total);

  // Answer handlers of a running transfer (receive thread) and the timer's
  // action. Exposed for tests.
  void onFileChunkRead(const std::shared_ptr<RequestState>& state, const Record& record);
  void onFileChunkWritten(const std::shared_ptr<RequestState>& state, const Record& record);
  static void onFileChunkTimeout(const std::shared_ptr<RequestState>& state);

  // Validates chunk and burst sizes (see read/write).
  static void checkSizes(std::size_t chunkSize, std::size_t burstSize);

 private:
  friend class Component;
  void controlWrite(std::uint32_t position);
  void setState(std::shared_ptr<RequestState> state);
  void setData(std::optional<Bytes> data);
  // Time-out step of both loops; false when the transfer has run out of
  // tries. `requestPosition` is moved back to the confirmed position.
  bool handleTimeout(RequestState& state, std::uint32_t& requestPosition) REQUIRES(state.mutex);
  // Waits for the next wake-up of the transfer body (an answer or the
  // timer); a stopping Messenger ends the transfer with GENERIC_TIMEOUT.
  void waitForWake(RequestState& state);
  // Starts the streaming phase of a transfer: publishes `state` as the
  // file's state and subscribes a handler that passes the records with one
  // of `ids` to `onAnswer`. Dropping the returned guard ends the phase:
  // `timer` is cancelled, the handler forgotten and the state cleared.
  using AnswerHandler = void (File::*)(const std::shared_ptr<RequestState>&, const Record&);
  std::shared_ptr<void> beginStreaming(const std::shared_ptr<RequestState>& state, Timer& timer,
                                       AnswerHandler onAnswer, std::vector<std::uint8_t> ids);

  mutable base::Mutex mutex_;
  std::shared_ptr<RequestState> state_ GUARDED_BY(mutex_);
  std::optional<Bytes> data_ GUARDED_BY(mutex_);
};

// Base of the two file requests queued on the Messenger.
class FileRequest : public Request {
 public:
  FileRequest(std::shared_ptr<File> stream, std::shared_ptr<const void> owner,
              std::size_t chunkSize, std::size_t burstSize, File::DoneCallback callback);
  std::optional<Progress> getProgress() const override { return stream->getProgress(); }

  const std::shared_ptr<File> stream;
  const std::size_t chunkSize;
  const std::size_t burstSize;
  const File::DoneCallback callback;

 protected:
  // Runs the body; turns its outcome into a Result and calls the callback.
  void finish(const std::function<void()>& body);

 private:
  std::shared_ptr<const void> owner_;  // keeps the component alive
};

class FileReadRequest : public FileRequest {
 public:
  FileReadRequest(std::shared_ptr<File> stream, std::shared_ptr<const void> owner,
                  std::size_t chunkSize, std::size_t burstSize, bool verify,
                  File::DoneCallback callback);
  void handle() override;
  const bool verify;
};

class FileWriteRequest : public FileRequest {
 public:
  FileWriteRequest(std::shared_ptr<File> stream, std::shared_ptr<const void> owner, Bytes data,
                   std::size_t chunkSize, std::size_t burstSize, bool append, bool verify,
                   File::DoneCallback callback);
  void handle() override;
  const Bytes data;
  const bool append;
  const bool verify;
};

// The standard CRC-32 (zlib's), continued from `previous` (0 to start).
using base::crc32Of;

}  // namespace trov
