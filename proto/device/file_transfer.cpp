/*
 * Moves file contents between host and device in chunks. read and write check sizes, then queue a
 * FileReadRequest or FileWriteRequest through invokeAsync. Its handle runs readImpl or writeImpl
 * inside finish, which turns exceptions into a Result for the DoneCallback. Each body creates a
 * RequestState and subscribes a handler through beginStreaming that routes answers to
 * onFileChunkRead or onFileChunkWritten. Those handlers advance position or set result under the
 * state's mutex and release its semaphore. The body sends windowed requests, arms a Timer whose
 * expiry also releases the semaphore, and sleeps in waitForWake; it decides under the lock what to
 * send next, and setState exposes the state to getProgress.
 */
#include "proto/device/file_transfer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "proto/device/component.h"
#include "proto/wire/diagnostics.h"
#include "proto/wire/message.h"
#include "base/strings.h"

namespace trov {

namespace {

// Used only to finalize an empty file, since finalizing at position 0 would send the same packet
// as restartWrite.
constexpr std::uint32_t EMPTY_FILE_END = 0xFFFFFFFFu;
// What a read reserves before the first chunk arrives.
constexpr std::size_t INITIAL_READ_BUFFER = 64 * 1024;

bool sameFile(const Record& record, const File& file) {
  return record.integer("component") == file.component.address &&
         record.integer("file") == file.index;
}

// Ends a transfer body according to its result.
void throwFor(const Result& result) {
  // Success returns normally. A time-out becomes CommandTimeout, and every other failure becomes
  // CommandError with the device's code.
  if (result.value == Result::GENERIC_TIMEOUT) throw CommandTimeout();
  if (!result.ok()) throw CommandError(result.value);
}

}  // namespace

File::File(Component& owner, std::uint8_t fileIndex, int fileStatus)
    : component(owner), index(fileIndex), status(fileStatus) {}

std::string File::flagsToString(int bits) {
  std::string text;
  text += (bits & READABLE) ? 'R' : '-';
  text += (bits & WRITABLE) ? 'W' : '-';
  return text;
}

void File::checkSizes(std::size_t chunkSize, std::size_t burstSize) {
  // The chunk limit is the largest data a single COMPONENT_FILE_WRITE carries.
  if (chunkSize == 0 || chunkSize > Message::MAX_FILE_WRITE_DATA) {
    throw std::invalid_argument(
        base::format("chunk size %zu is outside 1..%zu", chunkSize, Message::MAX_FILE_WRITE_DATA));
  }
  // The product must be at least 2 because the bodies use half of it as the window. A window of 0
  // would never let a request out, so for example chunk 1 with burst 1 is refused while chunk 1
  // with burst 2 passes.
  if (burstSize == 0 || chunkSize * burstSize < 2 || chunkSize * burstSize > 65535) {
    throw std::invalid_argument(base::format(
        "chunk size %zu times burst size %zu is outside 2..65535", chunkSize, burstSize));
  }
}

// state_ is set and cleared by the transfer body while getProgress reads it from other threads, so
// every access takes mutex_.
std::shared_ptr<RequestState> File::state() const {
  base::Lock lock(mutex_);
  return state_;
}

void File::setState(std::shared_ptr<RequestState> state) {
  base::Lock lock(mutex_);
  state_ = std::move(state);
}

// Returns a copy taken under mutex_. It is none after a write has started and until a read or a
// full write completes.
std::optional<Bytes> File::data() const {
  base::Lock lock(mutex_);
  return data_;
}

void File::setData(std::optional<Bytes> content) {
  base::Lock lock(mutex_);
  data_ = std::move(content);
}

Progress File::getProgress() const {
  auto running = state();
  // With no transfer running, progress reports complete. A total of 0 also gives 1.0 instead of a
  // division by zero; for example, 16384 of 65536 gives 0.25.
  if (!running) return Progress{1.0, 0, 0};
  base::Lock lock(running->mutex);
  const double fraction =
      running->total == 0 ? 1.0 : static_cast<double>(running->position) / running->total;
  return Progress{fraction, running->position, running->total};
}

std::optional<File::Info> File::readFileInfo(bool verify, InfoCallback callback, bool blocking) {
  Record packet(Message::COMPONENT_FILE_DESCRIBE);
  packet.set("component", std::int64_t{component.address})
      .set("file", std::int64_t{index})
      .set("flags", std::int64_t{verify ? 3 : 1});
  // The predicate holds the file and its component: an answer may still
  // reach it after the request has ended and the file was dropped.
  Predicate predicate = [this, self = weak_from_this().lock(), owner = component.keepAlive(),
                         callback](const Record& record) {
    return listen({Message::COMPONENT_FILE_INFO, Message::COMPONENT_FILE_INFO_ERROR}, record,
                  [&](const Record& r) {
                    if (!sameFile(r, *this)) return false;
                    if (r.id == Message::COMPONENT_FILE_INFO_ERROR) {
                      if (callback) {
                        callback(*this, Result(static_cast<int>(r.integer("result"))),
                                 std::nullopt);
                      }
                      return true;
                    }
                    // Only the status is stored on the file. Size and checksum reach the caller
                    // through the callback or the returned Info.
                    status = static_cast<int>(r.integer("status"));
                    if (callback) {
                      callback(*this, Result(Result::SUCCESS),
                               Info{static_cast<std::uint32_t>(r.integer("size")),
                                    static_cast<std::uint32_t>(r.integer("checksum"))});
                    }
                    return true;
                  });
  };
  const auto answer = deviceRequest(component.messenger, packet, predicate, !blocking || callback,
                                    Message::COMPONENT_FILE_INFO_ERROR);
  // A queued request yields none, so a caller that dereferences the result must make a blocking
  // call.
  if (!answer) return std::nullopt;
  return Info{static_cast<std::uint32_t>(answer->integer("size")),
              static_cast<std::uint32_t>(answer->integer("checksum"))};
}

void File::read(std::size_t chunkSize, std::size_t burstSize, bool verify, DoneCallback callback) {
  // Sizes are checked in the caller's thread, so bad arguments throw there and are never queued.
  // shared_from_this requires that the file is already owned by a shared_ptr.
  checkSizes(chunkSize, burstSize);
  component.messenger.invokeAsync(
      std::make_shared<FileReadRequest>(shared_from_this(), component.keepAlive(), chunkSize,
                                        burstSize, verify, std::move(callback)));
}

void File::write(Bytes content, std::size_t chunkSize, std::size_t burstSize, bool append,
                 bool verify, DoneCallback callback) {
  checkSizes(chunkSize, burstSize);
  component.messenger.invokeAsync(std::make_shared<FileWriteRequest>(
      shared_from_this(), component.keepAlive(), std::move(content), chunkSize, burstSize, append,
      verify, std::move(callback)));
}

// Asks for size × count bytes delivered in fragments of size; for example, 256 × 4 gives length
// 1024 with fragment 256. It does not wait, because the answers arrive through the subscription
// set up by beginStreaming.
void File::readFileChunk(std::uint32_t position, std::size_t size, std::size_t count) {
  if (size == 0 || count == 0)
    throw std::invalid_argument("file read: fragment size and count must not be 0");
  Record packet(Message::COMPONENT_FILE_READ);
  packet.set("component", std::int64_t{component.address})
      .set("file", std::int64_t{index})
      .set("position", std::int64_t{position})
      .set("length", static_cast<std::int64_t>(size * count))
      .set("fragment", static_cast<std::int64_t>(size));
  component.messenger.send(packet);
}

void File::writeFileChunk(std::uint32_t position, const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) throw std::invalid_argument("file write: a chunk must not be empty");
  Record packet(Message::COMPONENT_FILE_WRITE);
  packet.set("component", std::int64_t{component.address})
      .set("file", std::int64_t{index})
      .set("position", std::int64_t{position})
      .set("data", Bytes(bytes, bytes + size));
  component.messenger.send(packet);
}

// A write carrying no data is a control request. Unlike chunk writes, it waits for its own answer
// with retries and a time-out scaled by defaultWriteMult, and it throws on silence or failure.
void File::controlWrite(std::uint32_t position) {
  Record packet(Message::COMPONENT_FILE_WRITE);
  packet.set("component", std::int64_t{component.address})
      .set("file", std::int64_t{index})
      .set("position", std::int64_t{position})
      .set("data", Bytes{});
  // Holds the file and its component (see readFileInfo).
  Predicate predicate = [this, self = weak_from_this().lock(),
                         owner = component.keepAlive()](const Record& record) {
    return listen(Message::COMPONENT_FILE_WRITE_RESPONSE, record,
                  [&](const Record& r) { return sameFile(r, *this); });
  };
  Messenger& m = component.messenger;
  auto answer = m.invoke(packet, predicate, m.defaultRetryCount.load(),
                         m.defaultTimeout.load() * m.defaultWriteMult.load());
  if (!answer) throw CommandTimeout();
  const int result = static_cast<int>(answer->integer("result"));
  if (result != Result::SUCCESS) throw CommandError(result);
}

void File::restartWrite() {
  controlWrite(0);
  debug(base::format("File %d:%d write restarted", component.address, index));
}

void File::finalizeWrite(std::uint32_t total) {
  controlWrite(total == 0 ? EMPTY_FILE_END : total);
  debug(base::format("File %d:%d finalized at %u", component.address, index, total));
}

void File::onFileChunkTimeout(const std::shared_ptr<RequestState>& state) {
  {
    base::Lock lock(state->mutex);
    // Marked under the lock, while the semaphore is released after it, so a woken body always sees
    // the flag.
    state->timeout = true;
  }
  state->sem.release();
}

bool File::handleTimeout(RequestState& s, std::uint32_t& requestPosition) {
  // The caller must hold s.mutex. With no time-out pending, the loop goes on unchanged.
  if (!s.timeout) return true;
  // One failed try, whether the timer expired, the device refused a chunk,
  // or both happened before the body woke up.
  s.timeout = false;
  // Cleared so that a later failure caused only by the timer is not reported with this device
  // error.
  const std::optional<Result> refusal = std::exchange(s.refusal, std::nullopt);
  // The handlers reset retries to 0 whenever data is confirmed, so only consecutive failures
  // count. With defaultRetryCount 3, the third failure in a row ends the transfer.
  ++s.retries;
  if (debugEnabled) {
    debug(base::format("File %d:%d data timeout %u/%u/%u iteration %d", component.address, index,
                       s.position, requestPosition, s.total, s.retries));
  }
  if (s.retries < component.messenger.defaultRetryCount.load()) {
    // Going back to the confirmed position makes the loop ask again for everything not yet
    // confirmed.
    requestPosition = s.position;
    return true;
  }
  // The device's own error when it refused the last try, else silence.
  s.result = refusal.value_or(Result(Result::GENERIC_TIMEOUT));
  return false;
}

void File::waitForWake(RequestState& s) {
  Messenger& m = component.messenger;
  // The transfer's timer wakes the body within defaultTimeout; the bound
  // here only guards against a lost wake-up.
  const double bound = m.defaultTimeout.load() * 2 + 1.0;
  if (m.waitForCompletion(s.sem, bound)) return;
  base::Lock lock(s.mutex);
  // When the messenger is stopping, the transfer ends with a time-out unless it already failed.
  // Otherwise the missed wake counts as one failed try through handleTimeout.
  if (m.stopping()) {
    if (s.result.ok()) s.result = Result(Result::GENERIC_TIMEOUT);
  } else {
    s.timeout = true;
  }
}

void File::onFileChunkRead(const std::shared_ptr<RequestState>& state, const Record& record) {
  if (!sameFile(record, *this)) return;
  {
    RequestState& s = *state;
    base::Lock lock(s.mutex);
    const auto at = static_cast<std::uint32_t>(record.integer("position"));
    if (record.id == Message::COMPONENT_FILE_READ_RESPONSE) {
      const Bytes& chunk = record.bytes("data");
      // Only a chunk starting exactly at the confirmed position is taken. Chunks that arrive early
      // or repeated are dropped and requested again after the next time-out.
      if (at == s.position && s.position < s.total && !chunk.empty() && s.result.ok()) {
        // An answer running past the end of the file gives only what fits.
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(chunk.size(), s.total - s.position));
        if (debugEnabled) {
          debug(base::format("File %d:%d chunk [%06X:%06X] appended", component.address, index,
                             s.position, s.position + n));
        }
        // The buffer grows with the confirmed data (it holds `position`
        // bytes), never ahead of it to the size the device declared.
        try {
          s.data.insert(s.data.end(), chunk.begin(), chunk.begin() + n);
          s.retries = 0;
          s.position += n;
        } catch (const std::bad_alloc&) {
          verbose(base::format("File %d:%d of %u bytes does not fit in memory at %u",
                               component.address, index, s.total, s.position));
          // position stays put and the failed result makes the body leave its loop.
          s.result = Result(Result::FILE_TOO_LARGE);
        }
      } else if (debugEnabled) {
        debug(base::format("File %d:%d chunk [%06X:%06X] dropped", component.address, index, at,
                           at + static_cast<std::uint32_t>(chunk.size())));
      }
    } else {
      const Result result(static_cast<int>(record.integer("result")));
      if (verboseEnabled) {
        verbose(base::format("File %d:%d at %u error %s (%d)", component.address, index, at,
                             std::string(result.name()).c_str(), result.value));
      }
      // FILE_TIMEOUT and QUEUE_ERROR do not end the transfer; the timer will retry instead. Only
      // the first lasting error is kept.
      if (result.value != Result::FILE_TIMEOUT && result.value != Result::QUEUE_ERROR &&
          s.result.ok()) {
        s.result = result;
      }
    }
  }
  // Released for every answer about this file, dropped ones included, so the body always re-checks
  // the state.
  state->sem.release();
}

void File::onFileChunkWritten(const std::shared_ptr<RequestState>& state, const Record& record) {
  if (!sameFile(record, *this)) return;
  {
    RequestState& s = *state;
    base::Lock lock(s.mutex);
    const auto at = static_cast<std::uint32_t>(record.integer("position"));
    const Result result(static_cast<int>(record.integer("result")));
    if (result.ok()) {
      // An acknowledgement confirms everything up to the end of its chunk, including earlier
      // chunks whose own answers were lost. For example, with chunk 128 and position 0, an
      // acknowledgement at 256 moves position to 384.
      if (at >= s.position && at < s.total) {
        const std::uint32_t end =
            at + static_cast<std::uint32_t>(std::min<std::size_t>(s.chunkSize, s.total - at));
        if (debugEnabled) {
          debug(base::format("File %d:%d chunk [%06X:%06X] committed", component.address, index,
                             s.position, end));
        }
        s.retries = 0;
        s.position = end;
      } else if (debugEnabled) {
        // Nothing changes. At or past the end no chunk of this transfer
        // starts: dropped.
        debug(base::format("File %d:%d chunk at %u %s", component.address, index, at,
                           at < s.position ? "reordered" : "dropped"));
      }
    } else {
      if (verboseEnabled) {
        verbose(base::format("File %d:%d at %u error %s (%d)", component.address, index, at,
                             std::string(result.name()).c_str(), result.value));
      }
      // Only these errors lead to a retry. Any other error ends the transfer with the first such
      // result kept.
      const bool retryable = result.value == Result::FILE_ERROR ||
                             result.value == Result::FILE_TIMEOUT ||
                             result.value == Result::QUEUE_ERROR;
      if (retryable) {
        // Go back to the confirmed position; the body counts the try once
        // (handleTimeout), also when the timer expires for it as well.
        s.refusal = result;
        s.timeout = true;
      } else if (s.result.ok()) {
        s.result = result;
      }
    }
  }
  state->sem.release();
}

std::shared_ptr<void> File::beginStreaming(const std::shared_ptr<RequestState>& state, Timer& timer,
                                           AnswerHandler onAnswer, std::vector<std::uint8_t> ids) {
  Messenger& m = component.messenger;
  // A shared file is kept alive for a late handler call; one that is not
  // shared must outlive the link.
  auto self = weak_from_this().lock();
  auto owner = component.keepAlive();
  // The subscriber holds the state, file and component, so a late answer still finds them alive.
  // It returns false for every record, whether or not the record is routed.
  Subscriber handler = makeSubscriber(
      [this, self, owner, state, onAnswer, ids = std::move(ids)](const Record& record) {
        if (std::find(ids.begin(), ids.end(), record.id) != ids.end()) {
          (this->*onAnswer)(state, record);
        }
        return false;
      });
  // Published before subscribing, so getProgress can see the transfer as soon as answers may start
  // to move it.
  setState(state);
  m.subscribe(handler);
  // Runs when the body leaves the streaming phase, by return or by exception.
  return std::shared_ptr<void>(nullptr, [this, &m, &timer, handler](void*) {
    timer.cancel();
    m.forget(handler);
    setState(nullptr);
  });
}

void File::readImpl(std::size_t chunkSize, std::size_t burstSize, bool verify) {
  checkSizes(chunkSize, burstSize);
  auto state = std::make_shared<RequestState>();
  // total is the size the device reports. A file that changes size during the read ends early or
  // waits for data that never comes.
  const Info info = *readFileInfo(verify);
  const std::uint32_t total = info.first;
  {
    // Not shared yet; locked all the same, as every access to it is.
    base::Lock lock(state->mutex);
    state->total = total;
    state->checksum = info.second;
    state->chunkSize = chunkSize;
    // The declared size is the device's word: reserve a little, grow with
    // what arrives.
    if (total > state->data.max_size()) throw CommandError(Result::FILE_TOO_LARGE);
    // For example, a declared size of 10 MB reserves only 64 KiB at first.
    state->data.reserve(std::min<std::size_t>(total, INITIAL_READ_BUFFER));
  }

  // An empty file sends no reads and ends with empty content.
  if (total > 0) {
    Messenger& m = component.messenger;
    Timer timer;
    // Declared after timer, so the guard is destroyed first; its deleter cancels the timer while
    // the timer still exists.
    const auto streaming =
        beginStreaming(state, timer, &File::onFileChunkRead,
                       {Message::COMPONENT_FILE_READ_RESPONSE, Message::COMPONENT_FILE_READ_ERROR});

    // A new request goes out only while less than half a burst is unconfirmed. For example, chunk
    // 256 with burst 8 gives a window of 1024 bytes.
    const std::uint32_t window = static_cast<std::uint32_t>(chunkSize * burstSize / 2);
    std::uint32_t requestPosition = 0;
    for (;;) {
      std::uint32_t sendAt = 0;
      std::size_t fragment = 0, fragments = 0;
      {
        base::Lock lock(state->mutex);
        if (state->position >= state->total || !state->result.ok()) break;
        if (!handleTimeout(*state, requestPosition)) break;
        // Keeps requestPosition from falling behind data already confirmed, which happens after a
        // retry reset it.
        requestPosition = std::max(requestPosition, state->position);
        if (requestPosition < state->total && requestPosition - state->position < window) {
          std::size_t n =
              std::min<std::size_t>(chunkSize * burstSize, state->total - requestPosition);
          if (n > chunkSize) {
            // Rounded down to whole fragments, with the tail left for a later single fragment. For
            // example, with total 5000, request at 3000, chunk 256 and burst 8, n = 2000 is cut to
            // 1792 bytes in 7 fragments, and the last 208 bytes go later as one fragment.
            n -= n % chunkSize;
            fragment = chunkSize;
            fragments = n / chunkSize;
          } else {
            fragment = n;
            fragments = 1;
          }
          sendAt = requestPosition;
          requestPosition += static_cast<std::uint32_t>(n);
        }
      }
      if (fragments > 0) {
        readFileChunk(sendAt, fragment, fragments);
        // Restarted for every request, so the time-out counts from the last thing sent.
        timer.start(m.defaultTimeout.load(), [state] { onFileChunkTimeout(state); });
      }
      // Waits even when nothing was sent, until an answer, a time-out or the bound wakes the body.
      waitForWake(*state);
    }
  }

  Result result;
  Bytes content;
  {
    base::Lock lock(state->mutex);
    result = state->result;
    content = std::move(state->data);
  }
  throwFor(result);
  // Checked only after a successful transfer, against the checksum the device reported at the
  // start.
  if (verify && info.second != crc32Of(content)) throw ChecksumError();
  setData(std::move(content));
}

void File::writeImpl(const Bytes& content, std::size_t chunkSize, std::size_t burstSize,
                     bool append, bool verify) {
  checkSizes(chunkSize, burstSize);
  setData(std::nullopt);  // whatever happens next, the old content is no longer the file's
  auto state = std::make_shared<RequestState>();
  std::uint32_t start = 0;
  std::uint32_t expected = 0;
  // Appending starts at the device's current size and continues its checksum. A fresh write
  // restarts the file first and checksums the new content alone.
  if (append) {
    const Info info = *readFileInfo(verify);
    start = info.first;
    expected = crc32Of(content, info.second);
  } else {
    restartWrite();
    expected = crc32Of(content);
  }
  // For example, a start of 0xFFFFFF00 with 0x200 bytes would wrap the 32-bit position, so it is
  // refused.
  if (content.size() > std::numeric_limits<std::uint32_t>::max() - start) {
    throw std::invalid_argument("file write: data runs past the 32-bit position range");
  }
  {
    // Not shared yet; locked all the same, as every access to it is.
    base::Lock lock(state->mutex);
    state->chunkSize = chunkSize;
    state->position = start;
    state->total = start + static_cast<std::uint32_t>(content.size());
  }

  {
    Messenger& m = component.messenger;
    Timer timer;
    const auto streaming = beginStreaming(state, timer, &File::onFileChunkWritten,
                                          {Message::COMPONENT_FILE_WRITE_RESPONSE});

    const std::uint32_t window = static_cast<std::uint32_t>(chunkSize * burstSize / 2);
    std::uint32_t requestPosition = start;
    std::vector<std::pair<std::uint32_t, std::size_t>> sends;
    for (;;) {
      sends.clear();
      {
        base::Lock lock(state->mutex);
        if (state->position >= state->total || !state->result.ok()) break;
        if (!handleTimeout(*state, requestPosition)) break;
        requestPosition = std::max(requestPosition, state->position);
        // Chunks are sent one by one until the window is full. For example, chunk 128 with burst 4
        // gives a window of 256, so from position 0 the chunks at 0 and 128 go out.
        while (requestPosition < state->total && requestPosition - state->position < window) {
          const std::size_t n = std::min<std::size_t>(chunkSize, state->total - requestPosition);
          sends.emplace_back(requestPosition, n);
          requestPosition += static_cast<std::uint32_t>(n);
        }
      }
      for (const auto& [at, n] : sends) {
        // Positions are file offsets, so the start is subtracted to index into the content.
        writeFileChunk(at, content.data() + (at - start), n);
        timer.start(m.defaultTimeout.load(), [state] { onFileChunkTimeout(state); });
      }
      waitForWake(*state);
    }
  }

  Result result;
  std::uint32_t total = 0;
  {
    base::Lock lock(state->mutex);
    result = state->result;
    total = state->total;
  }
  throwFor(result);
  // Only a fresh write is finalized, with the total size.
  if (!append) finalizeWrite(total);
  if (verify) {
    const Info info = *readFileInfo(true);
    // The device's size and checksum must both match what was sent; otherwise ChecksumError is
    // thrown.
    if (info.first != total || info.second != expected) throw ChecksumError();
  }
  // Appended data is not cached, because the file's full content is not known here.
  if (!append) setData(content);
}

// ===========================================================================
// Requests

FileRequest::FileRequest(std::shared_ptr<File> file, std::shared_ptr<const void> owner,
                         std::size_t chunk, std::size_t burst, File::DoneCallback done)
    : stream(std::move(file)),
      chunkSize(chunk),
      burstSize(burst),
      callback(std::move(done)),
      owner_(std::move(owner)) {}

void FileRequest::finish(const std::function<void()>& body) {
  Result result(Result::SUCCESS);
  // A CommandError keeps its code, running out of memory reports FILE_TOO_LARGE, and any other
  // std::exception ends as GENERIC_TIMEOUT. The callback then gets that result once.
  try {
    body();
  } catch (const CommandError& e) {
    result = Result(e.value);
  } catch (const std::bad_alloc&) {
    verbose(base::format("File %d:%d transfer failed: out of memory", stream->component.address,
                         stream->index));
    result = Result(Result::FILE_TOO_LARGE);
  } catch (const std::exception& e) {
    // The link failed under the transfer (a write refused, a stream error):
    // no answer can come, so it ends as a time-out.
    verbose(base::format("File %d:%d transfer failed: %s", stream->component.address, stream->index,
                         e.what()));
    result = Result(Result::GENERIC_TIMEOUT);
  }
  if (callback) callback(*stream, result);
}

FileReadRequest::FileReadRequest(std::shared_ptr<File> file, std::shared_ptr<const void> owner,
                                 std::size_t chunk, std::size_t burst, bool verifyContent,
                                 File::DoneCallback done)
    : FileRequest(std::move(file), std::move(owner), chunk, burst, std::move(done)),
      verify(verifyContent) {}

void FileReadRequest::handle() {
  // The file and component stay alive while the request exists, because the base class holds the
  // file in stream and the component in owner_.
  finish([this] { stream->readImpl(chunkSize, burstSize, verify); });
}

FileWriteRequest::FileWriteRequest(std::shared_ptr<File> file, std::shared_ptr<const void> owner,
                                   Bytes content, std::size_t chunk, std::size_t burst,
                                   bool appendData, bool verifyContent, File::DoneCallback done)
    : FileRequest(std::move(file), std::move(owner), chunk, burst, std::move(done)),
      data(std::move(content)),
      append(appendData),
      verify(verifyContent) {}

void FileWriteRequest::handle() {
  // The request owns the content it writes, so the caller's buffer can go away after write
  // returns.
  finish([this] { stream->writeImpl(data, chunkSize, burstSize, append, verify); });
}

}  // namespace trov
