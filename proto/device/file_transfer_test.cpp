/*
 * Drives File's windowed reads and writes against a scripted device and checks the exact requests
 * it sees, the file content, data(), state() and the reported result. The fixture creates
 * component 0, runs its info and file probes, then clears the device log so that only the
 * transfer's own requests are recorded. Most tests install a `tamper` hook, which sees each
 * request and may drop, hold, reorder or rewrite the device's answers before they go out. Held
 * answers are later injected through `link.fake->reply`, so a test can decide when the body is
 * woken.
 */
#include "proto/device/file_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <tuple>

#include "proto/testing/device_fixture.h"

namespace trov {
namespace {

using namespace trov::testing;

// One decoded file read request; the defaulted equality and the stream operator let EXPECT_EQ
// compare whole lists and print them on failure.
struct ReadRequest {
  std::uint32_t position;
  unsigned length, fragment;
  bool operator==(const ReadRequest&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ReadRequest& r) {
  return out << "(" << r.position << ", " << r.length << ", " << r.fragment << ")";
}

// Decodes every logged FILE_READ: the position is the little-endian 32-bit value at payload byte
// 2, the length is the 16-bit little-endian value in bytes 6 and 7, and byte 8 is the fragment
// size.
std::vector<ReadRequest> readRequests(ScriptedAutopilot& device) {
  std::vector<ReadRequest> out;
  for (const auto& f : device.requests()) {
    if (f.id == FILE_READ) {
      out.push_back({le32(f.payload, 2), f.payload[6] | unsigned(f.payload[7]) << 8, f.payload[8]});
    }
  }
  return out;
}

// (position, data length) of every file write the device received.
std::vector<std::pair<std::uint32_t, std::size_t>> writes(ScriptedAutopilot& device) {
  std::vector<std::pair<std::uint32_t, std::size_t>> out;
  for (const auto& f : device.requests()) {
    // The data length is the payload minus its 6 leading bytes (two bytes, then the position), so
    // the restart and finalize control writes show up with length 0.
    if (f.id == FILE_WRITE) out.emplace_back(le32(f.payload, 2), f.payload.size() - 6);
  }
  return out;
}

// Deterministic content: byte i is (i × 31 + seed) truncated to 8 bits, e.g. seed 1 gives 1, 32,
// 63, 94. Different seeds keep a written file distinct from what the device held before.
Bytes pattern(std::size_t n, unsigned seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

class FileTransfer : public ::testing::Test {
 protected:
  // The probes run before clearLog, so tests that count requests never see them.
  void SetUp() override {
    imu = Component::create(*link.messenger, 0);
    imu->readInfo();
    imu->readFileInfo();
    link.device.clearLog();
    // Exact request sequences are checked: no resend while the device is
    // merely slow. Tests that need the timer shorten it.
    link.messenger->defaultTimeout = 0.5;
  }
  // The device-side file of component 0, whose content tests set beforehand or compare afterwards.
  ScriptedFile& deviceFile(int index = 0) { return link.device.components[0].files[index]; }

  // Runs a queued transfer and returns its result.
  Result run(const std::function<void(File::DoneCallback)>& start) {
    // The callback releases a shared semaphore; the 5 s bound turns a transfer that never ends
    // into a test failure instead of a hang.
    auto done = std::make_shared<Semaphore>();
    Result result;
    start([&, done](File&, Result r) {
      result = r;
      done->release();
    });
    EXPECT_TRUE(done->tryAcquireFor(std::chrono::seconds(5)));
    return result;
  }
  // Unlike File::read, verify defaults to true here; with chunk 48 and burst 4 each read request
  // asks for up to 192 bytes.
  Result read(int index = 0, bool verify = true, std::size_t chunk = 48, std::size_t burst = 4) {
    auto f = imu->file(static_cast<std::uint8_t>(index));
    return run([&](File::DoneCallback cb) { f->read(chunk, burst, verify, cb); });
  }
  Result write(const Bytes& data, bool append = false, bool verify = true, int index = 0,
               std::size_t burst = 4) {
    auto f = imu->file(static_cast<std::uint8_t>(index));
    // The chunk size is fixed at 48; only the burst can vary.
    return run([&](File::DoneCallback cb) { f->write(data, 48, burst, append, verify, cb); });
  }
  // Waits until the device has received `count` file writes.
  bool waitForWrites(std::size_t count) {
    // Polls the device log for up to 400 × 5 ms, about 2 s.
    for (int i = 0; i < 400; ++i) {
      if (writes(link.device).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool waitForReads(std::size_t count) {
    for (int i = 0; i < 400; ++i) {
      if (readRequests(link.device).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  DeviceLink link;
  std::shared_ptr<Component> imu;
};

// The default device file holds 1000 bytes: five full 192-byte requests reach 960, and the last 40
// bytes, less than a chunk, go as one fragment of 40. Once the transfer ends, the state is cleared
// and progress falls back to (1.0, 0, 0).
TEST_F(FileTransfer, ReadAsksForBurstsAsTheWindowEmpties) {
  EXPECT_EQ(read(), Result(Result::SUCCESS));
  EXPECT_EQ(imu->file(0)->data(), deviceFile().content);
  EXPECT_EQ(readRequests(link.device), (std::vector<ReadRequest>{{0, 192, 48},
                                                                 {192, 192, 48},
                                                                 {384, 192, 48},
                                                                 {576, 192, 48},
                                                                 {768, 192, 48},
                                                                 {960, 40, 40}}));
  EXPECT_FALSE(imu->file(0)->state());
  EXPECT_EQ(imu->file(0)->getProgress(), (Progress{1.0, 0, 0}));
}

TEST_F(FileTransfer, SecondBurstGoesOutOnlyWhenLessThanAWindowIsOutstanding) {
  // Hold back the device's answers to the first burst until released, then
  // let them through one by one and see when the second request leaves.
  link.messenger->defaultTimeout = 2.0;  // no resend while answers are held
  std::vector<Frame> held, heldSecond;
  link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
    // Only the first two bursts (positions 0 and 192) are held; later bursts are answered
    // normally.
    if (request.id == FILE_READ && le32(request.payload, 2) == 0) {
      held = answers;
      answers.clear();
    } else if (request.id == FILE_READ && le32(request.payload, 2) == 192) {
      heldSecond = answers;  // kept until the first burst is complete
      answers.clear();
    }
  };
  auto f = imu->file(0);
  auto done = std::make_shared<Semaphore>();
  f->read(48, 4, false, [&, done](File&, Result) { done->release(); });
  ASSERT_TRUE(waitForReads(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // `held` is filled by the hook on the device's side, so it is read under the device mutex and
  // copied, and the replies go out without that lock held.
  std::unique_lock lock(link.device.mutex);
  ASSERT_EQ(held.size(), 4u);
  const auto heldCopy = held;
  lock.unlock();
  for (int i = 0; i < 3; ++i) {
    // Each injected answer confirms 48 more bytes. The request at 192 must not leave after 48 or
    // 96 bytes, only once 144 of the first 192 are confirmed.
    link.fake->reply(heldCopy[i].id, heldCopy[i].payload);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto requests = readRequests(link.device);
    // 48 and 96 bytes in: still a window outstanding; 144 in: next burst.
    if (i < 2) {
      EXPECT_EQ(requests.size(), 1u) << "after answer " << i;
    } else {
      EXPECT_TRUE(waitForReads(2)) << "after answer " << i;
    }
  }
  link.fake->reply(heldCopy[3].id, heldCopy[3].payload);
  lock.lock();
  const auto second = heldSecond;
  lock.unlock();
  // The second burst's answers are released only after the first burst is complete, so its bytes
  // arrive in order.
  for (const auto& a : second) link.fake->reply(a.id, a.payload);
  ASSERT_TRUE(done->tryAcquireFor(std::chrono::seconds(5)));
  EXPECT_EQ(f->data(), deviceFile().content);
}

TEST_F(FileTransfer, RemainderIsAskedInWholeChunksThenOneFragment) {
  // 100 bytes: the first request covers the two whole chunks (96 bytes, fragments of 48), and the
  // 4 left over go as one fragment.
  deviceFile().content = pattern(100);
  EXPECT_EQ(read(), Result(Result::SUCCESS));
  EXPECT_EQ(readRequests(link.device), (std::vector<ReadRequest>{{0, 96, 48}, {96, 4, 4}}));
  EXPECT_EQ(imu->file(0)->data(), deviceFile().content);
}

TEST_F(FileTransfer, ReadDropsAnswersAtTheWrongPositionAndStillCompletes) {
  // Every burst's first answer comes again at the end, and before each burst
  // a stale answer from the previous one arrives.
  Frame previous;
  // For the burst at 192, for example, the device sends the stale first answer of the burst at 0,
  // then 192, 240, 288, 336, then 192 again. The read must skip every answer that is not at its
  // confirmed position.
  link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
    if (request.id != FILE_READ || answers.empty()) return;
    const Frame first = answers.front();
    answers.push_back(first);
    if (!previous.payload.empty()) answers.insert(answers.begin(), previous);
    previous = first;
  };
  EXPECT_EQ(read(), Result(Result::SUCCESS));
  EXPECT_EQ(imu->file(0)->data(), deviceFile().content);
}

// With verify on, only the probe runs. The result is an empty Bytes, not none.
TEST_F(FileTransfer, ReadOfAnEmptyFileSendsNoChunkRequest) {
  deviceFile().content.clear();
  EXPECT_EQ(read(0, true), Result(Result::SUCCESS));
  EXPECT_EQ(imu->file(0)->data(), Bytes{});
  EXPECT_TRUE(readRequests(link.device).empty());
}

TEST_F(FileTransfer, ReadErrors) {
  link.messenger->defaultTimeout = 0.1;  // these rely on the timer
  struct Case {
    const char* what;
    int errorResult;  // COMPONENT_FILE_READ_ERROR sent for the first request
    int expected;
  } const cases[] = {
      {"FILE_NOT_FOUND ends the read", 7, Result::FILE_NOT_FOUND},
      {"FILE_POSITION_ERROR ends the read", 12, Result::FILE_POSITION_ERROR},
      {"FILE_TIMEOUT is tolerated", 13, Result::SUCCESS},
      {"QUEUE_ERROR is tolerated", 14, Result::SUCCESS},
  };
  for (const auto& c : cases) {
    link.device.clearLog();
    bool sent = false;
    const int code = c.errorResult;
    // Only the first FILE_READ is answered with a FILE_READ_ERROR. It carries that request's own
    // position bytes, then the code; later requests are answered normally.
    link.device.tamper = [&sent, code](const Frame& request, std::vector<Frame>& answers) {
      if (request.id != FILE_READ || sent) return;
      sent = true;
      answers = {Frame{FILE_READ_ERROR,
                       Out()
                           .u8(0)
                           .u8(0)
                           .raw(Bytes(request.payload.begin() + 2, request.payload.begin() + 6))
                           .u8(code)
                           .bytes}};
    };
    const auto before = imu->file(0)->data();
    // The tolerated codes leave the read to the 0.1 s timer, which resends from the confirmed
    // position. The fatal ones end it after one request and leave data() as it was.
    EXPECT_EQ(read(), Result(c.expected)) << c.what;
    if (c.expected == Result::SUCCESS) {
      EXPECT_EQ(imu->file(0)->data(), deviceFile().content) << c.what;
    } else {
      EXPECT_EQ(readRequests(link.device).size(), 1u) << c.what;
      EXPECT_EQ(imu->file(0)->data(), before) << c.what;
    }
  }
}

TEST_F(FileTransfer, ReadOfAMissingFileFailsAtTheProbe) {
  // Index 6 has no file on the scripted device, so readImpl, called directly here, fails in its
  // probe.
  File missing(*imu, 6);
  EXPECT_THROW(
      {
        try {
          missing.readImpl();
        } catch (const CommandError& e) {
          EXPECT_EQ(e.value, Result::FILE_NOT_FOUND);
          // Rethrown so that EXPECT_THROW sees the CommandError after its value has been checked.
          throw;
        }
      },
      CommandError);
  EXPECT_TRUE(readRequests(link.device).empty());
}

TEST_F(FileTransfer, SilentDeviceMidReadEndsWithATimeoutAfterThreeResends) {
  link.messenger->defaultTimeout = 0.1;  // these rely on the timer
  int answered = 0;
  link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
    // The first request is answered; every later one is dropped.
    if (request.id == FILE_READ && answered++ > 0) answers.clear();
  };
  const auto before = imu->file(0)->data();
  EXPECT_EQ(read(), Result(Result::GENERIC_TIMEOUT));
  const auto requests = readRequests(link.device);
  // The first burst is answered; its follow-up is sent once and resent three
  // times from the confirmed position.
  ASSERT_EQ(requests.size(), 5u);
  // With the 0.1 s timer: one request at 0, then the request at 192, then three resends at 192,
  // the confirmed position. That makes 5 requests, after which the tries have run out.
  EXPECT_EQ(requests[1], (ReadRequest{192, 192, 48}));
  for (std::size_t i = 2; i < requests.size(); ++i)
    EXPECT_EQ(requests[i], (ReadRequest{192, 192, 48}));
  // A failed read keeps the previous content, and the state is cleared.
  EXPECT_EQ(imu->file(0)->data(), before);
  EXPECT_FALSE(imu->file(0)->state());
}

TEST_F(FileTransfer, ChecksumMismatchAfterAReadKeepsTheOldData) {
  EXPECT_EQ(read(), Result(Result::SUCCESS));
  const auto good = imu->file(0)->data();
  link.device.tamper = [](const Frame& request, std::vector<Frame>& answers) {
    if (request.id == FILE_READ) {
      // The data bytes end the answer payload, so flipping the low bit of the last byte damages
      // one byte of each fragment.
      for (auto& a : answers) a.payload.back() ^= 0x01;  // the device's data is damaged
    }
  };
  // The CRC-32 of the received bytes no longer matches the device's checksum.
  EXPECT_EQ(read(0, true), Result(Result::CHECKSUM_ERROR));
  EXPECT_EQ(imu->file(0)->data(), good);
  EXPECT_EQ(read(0, false), Result(Result::SUCCESS));  // without verify it is taken as is
  EXPECT_NE(imu->file(0)->data(), good);
}

TEST_F(FileTransfer, WriteRestartsSendsAWindowOfChunksFinalizesAndVerifies) {
  const Bytes data = pattern(100, 9);
  // 100 bytes give: restart {0,0}, chunks at 0, 48 and 96 (48, 48 and 4 bytes), finalize {100,0},
  // and then the verifying probe with flags 3.
  EXPECT_EQ(write(data), Result(Result::SUCCESS));
  EXPECT_EQ(deviceFile().content, data);
  EXPECT_EQ(imu->file(0)->data(), data);
  EXPECT_EQ(writes(link.device), (std::vector<std::pair<std::uint32_t, std::size_t>>{
                                     {0, 0}, {0, 48}, {48, 48}, {96, 4}, {100, 0}}));
  const auto log = link.device.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().id, FILE_DESCRIBE);
  EXPECT_EQ(log.back().payload[2], 3);
}

TEST_F(FileTransfer, ThirdChunkLeavesOnlyAfterTheFirstAcknowledgement) {
  link.messenger->defaultTimeout = 2.0;  // no resend while acknowledgements are held
  std::vector<Frame> heldAcks;
  link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
    // Holds the acknowledgements of the first two chunk writes (payload longer than 6 bytes); the
    // restart is answered normally.
    if (request.id == FILE_WRITE && request.payload.size() > 6 && heldAcks.size() < 2) {
      heldAcks.push_back(answers[0]);
      answers.clear();
    }
  };
  auto f = imu->file(0);
  auto done = std::make_shared<Semaphore>();
  f->write(pattern(100), 48, 4, false, false, [&, done](File&, Result) { done->release(); });
  ASSERT_TRUE(waitForWrites(3));  // restart + 2 chunks
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With two 48-byte chunks unacknowledged, the third chunk does not leave.
  EXPECT_EQ(writes(link.device).size(), 3u);
  std::unique_lock lock(link.device.mutex);
  const auto ack0 = heldAcks.at(0);
  lock.unlock();
  link.fake->reply(ack0.id, ack0.payload);
  ASSERT_TRUE(waitForWrites(4));
  // The acknowledgement at 0 lets the last 4 bytes go. The held acknowledgement of 48 is never
  // sent, and the one for 96 confirms through 100 anyway (see the test below).
  EXPECT_EQ(writes(link.device)[3], (std::pair<std::uint32_t, std::size_t>{96, 4}));
  ASSERT_TRUE(done->tryAcquireFor(std::chrono::seconds(5)));
}

TEST_F(FileTransfer, LostAndReorderedAcknowledgementsStillComplete) {
  link.messenger->defaultTimeout = 0.1;  // these rely on the timer
  struct Case {
    const char* what;
    std::function<void(std::vector<Frame>& acks)> tamper;  // acknowledgements of one pass
  } const cases[] = {
      {"every other acknowledgement lost",
       [](std::vector<Frame>& acks) {
         // Static, so the alternation carries on across resends within the case.
         static int n = 0;
         if (n++ % 2 == 0) acks.clear();
       }},
      {"acknowledgements arrive late and swapped", [](std::vector<Frame>&) {}},
  };
  for (const auto& c : cases) {
    link.device.clearLog();
    std::vector<Frame> late;
    // The swapped case is chosen by its description; its `tamper` member is unused.
    const bool swap = std::string(c.what).find("swapped") != std::string::npos;
    link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
      if (request.id != FILE_WRITE || request.payload.size() == 6) return;
      if (!swap) {
        c.tamper(answers);
        return;
      }
      // Hold each acknowledgement back and send it after the next one.
      std::vector<Frame> now = answers;
      answers.clear();
      if (late.empty()) {
        late = now;
      } else {
        answers = now;
        answers.insert(answers.end(), late.begin(), late.end());
        late.clear();
      }
    };
    // 1000 bytes need many passes, so both the timer and out-of-order confirmation are exercised.
    const Bytes data = pattern(1000, 3);
    EXPECT_EQ(write(data), Result(Result::SUCCESS)) << c.what;
    EXPECT_EQ(deviceFile().content, data) << c.what;
  }
}

TEST_F(FileTransfer, AcknowledgementOfALaterChunkConfirmsTheEarlierOne) {
  auto f = imu->file(0);
  // A hand-made state of a 200-byte write in 48-byte chunks, fed straight to the answer handler.
  auto state = std::make_shared<RequestState>();
  state->total = 200;
  state->chunkSize = 48;
  auto ack = [&](std::uint32_t position, int result) {
    Record r(64);
    r.set("component", std::int64_t{0})
        .set("file", std::int64_t{0})
        .set("position", std::int64_t{position})
        .set("result", std::int64_t{result});
    f->onFileChunkWritten(state, r);
  };
  // An acknowledgement at 48 confirms through that chunk's end: 48 + 48 = 96.
  ack(48, 0);
  EXPECT_EQ(state->position, 96u);
  ack(0, 0);  // reordered: nothing changes
  EXPECT_EQ(state->position, 96u);
  // A chunk at 192 ends at min(192 + 48, 200) = 200.
  ack(192, 0);  // the last, short chunk
  EXPECT_EQ(state->position, 200u);
  // Each of the three answers for this component woke the body once, including the one that moved
  // nothing.
  EXPECT_EQ(state->sem.available(), 3u);
  Record other(64);
  other.set("component", std::int64_t{1})
      .set("file", std::int64_t{0})
      .set("position", std::int64_t{0})
      .set("result", std::int64_t{0});
  // Component 1 does not match the file's component, so the record is ignored.
  f->onFileChunkWritten(state, other);
  EXPECT_EQ(state->sem.available(), 3u);  // another component's answer wakes nothing
}

TEST_F(FileTransfer, RetryableWriteErrors) {
  struct Case {
    const char* what;
    std::vector<int> results;  // results given to successive chunk writes (then SUCCESS)
    int expected;
    // Only chunk writes are counted, not the restart or finalize.
    long sends;  // of the one chunk: one per try
  } const cases[] = {
      {"two FILE_ERROR in a row are two of four tries", {8, 8}, Result::SUCCESS, 3},
      {"one FILE_ERROR then progress", {8, 0, 0, 8, 0}, Result::SUCCESS, 2},
      {"FILE_ERROR on every try is the device's error", {8, 8, 8, 8}, Result::FILE_ERROR, 4},
      {"the last try's error is reported", {14, 8, 14, 13}, Result::FILE_TIMEOUT, 4},
      {"FILE_ACCESS_ERROR ends at once", {11}, Result::FILE_ACCESS_ERROR, 1},
  };
  // The codes are used as the case names give them: 8 FILE_ERROR, 11 FILE_ACCESS_ERROR, 13
  // FILE_TIMEOUT, 14 QUEUE_ERROR.
  for (const auto& c : cases) {
    link.device.clearLog();
    std::size_t next = 0;
    std::vector<int> results = c.results;
    link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
      if (request.id != FILE_WRITE || request.payload.size() == 6 || next >= results.size()) return;
      // Byte 6 of the acknowledgement is overwritten with this chunk write's scripted result;
      // writes beyond the scripted list keep the device's own result.
      answers[0].payload[6] = static_cast<std::uint8_t>(results[next++]);
      // A refused chunk is not stored: undo it on the device.
    };
    deviceFile().content.clear();
    const Bytes data = pattern(48, 5);  // one chunk: each error is "without progress"
    // Verify off, so the outcome rests on the chunk results alone.
    const Result result = write(data, false, false);
    EXPECT_EQ(result, Result(c.expected)) << c.what;
    const auto w = writes(link.device);
    const auto sent = std::count_if(w.begin(), w.end(), [](const auto& x) { return x.second > 0; });
    EXPECT_EQ(sent, c.sends) << c.what;
    if (c.expected != Result::SUCCESS) {
      // A failed write stops after its last chunk, never sends a finalize, and leaves data()
      // empty.
      EXPECT_NE(w.back().second, 0u) << c.what << ": no finalize after a failed write";
      EXPECT_FALSE(imu->file(0)->data()) << c.what;
    }
  }
}

TEST_F(FileTransfer, ALostChunkCostsOneTryNotTwo) {
  // The chunk at 0 is lost twice; each time the device refuses the chunk
  // after it (FILE_ERROR: it does not follow what it has). The refusal and
  // the lost chunk are one failed try: the third try goes through.
  link.messenger->defaultTimeout = 2.0;  // the refusals, not the timer, drive this
  int lost = 0, refused = 0;
  link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
    if (request.id != FILE_WRITE || request.payload.size() == 6) return;
    const std::uint32_t at = le32(request.payload, 2);
    // The chunk at 0 is dropped twice, and the chunk at 48 is refused once for each loss.
    if (at == 0 && lost < 2) {
      ++lost;
      answers.clear();
    } else if (at == 48 && refused < lost) {
      ++refused;
      answers[0].payload[6] = 8;
    }
  };
  const Bytes data = pattern(96, 9);
  EXPECT_EQ(write(data, false, true), Result(Result::SUCCESS));
  EXPECT_EQ(deviceFile().content, data);
  // Two losses, each one try, so the third try succeeds within four tries.
  EXPECT_EQ(lost, 2);
  EXPECT_EQ(refused, 2);
}

TEST_F(FileTransfer, ReadBufferGrowsWithTheDataNotWithTheDeclaredSize) {
  // The device declares 4 GiB but holds 1000 bytes: the read takes what
  // comes, ends with the device's error for the position past it, and never
  // holds more than it has received.
  link.messenger->defaultTimeout = 0.3;  // the timer brings the request past the end
  std::size_t largestBuffer = 0;
  link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
    if (request.id == FILE_DESCRIBE) {
      // Bytes 3 to 6 of the probe answer hold the size; setting them all to 0xFF declares
      // 0xFFFFFFFF bytes.
      for (int i = 3; i < 7; ++i) answers[0].payload[i] = 0xFF;  // the size
    }
    if (request.id == FILE_READ) {
      if (auto state = imu->file(0)->state()) {
        std::lock_guard lock(state->mutex);
        largestBuffer = std::max(largestBuffer, state->data.size());
        // At each request, the buffer holds exactly the confirmed bytes.
        EXPECT_EQ(state->data.size(), state->position);
      }
    }
  };
  // After the real 1000 bytes the device rejects the next position. The read ends with that error
  // and publishes no data.
  EXPECT_EQ(read(0, false), Result(Result::FILE_POSITION_ERROR));
  EXPECT_GT(largestBuffer, 0u);
  EXPECT_LE(largestBuffer, 1000u);
  EXPECT_FALSE(imu->file(0)->data());
}

TEST_F(FileTransfer, MemoryRunningOutEndsATransferWithItsOwnResult) {
  struct Starved : FileRequest {
    using FileRequest::FileRequest;
    void handle() override {
      // A body that throws std::bad_alloc stands for memory running out; finish reports it as
      // FILE_TOO_LARGE rather than letting it escape handle.
      finish([] { throw std::bad_alloc(); });
    }
  };
  Result result;
  // The owner is null and handle runs on the test thread; nothing is queued.
  Starved request(imu->file(0), nullptr, 48, 4, [&](File&, Result r) { result = r; });
  request.handle();
  EXPECT_EQ(result, Result(Result::FILE_TOO_LARGE));
  EXPECT_EQ(result.name(), "FILE_TOO_LARGE");
}

TEST_F(FileTransfer, FileErrorCountResetsWithProgress) {
  // One chunk in flight at a time (burst 2: a window of 48 bytes); every
  // chunk is refused once with FILE_ERROR, then taken. Two errors never come
  // in a row without progress between them.
  bool error = true;
  // Chunk writes alternate between refused and taken, so every chunk is sent exactly twice.
  link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
    if (request.id != FILE_WRITE || request.payload.size() == 6) return;
    if (error) {
      answers[0].payload[6] = 8;
    }
    error = !error;
  };
  const Bytes data = pattern(480, 2);
  EXPECT_EQ(write(data, false, true, 0, 2), Result(Result::SUCCESS));
  EXPECT_EQ(deviceFile().content, data);
  // 480 bytes is 10 chunks: restart + 10 × 2 sends + finalize = 22 writes.
  EXPECT_EQ(writes(link.device).size(), 1u + 2u * 10u + 1u);
}

TEST_F(FileTransfer, EmptyWriteRestartsAndFinalizesAtTheEmptyMark) {
  EXPECT_EQ(write(Bytes{}), Result(Result::SUCCESS));
  EXPECT_TRUE(deviceFile().content.empty());
  EXPECT_EQ(writes(link.device),
            (std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 0}, {0xFFFFFFFFu, 0}}));
  EXPECT_EQ(imu->file(0)->data(), Bytes{});
}

TEST_F(FileTransfer, AppendContinuesTheDevicesChecksum) {
  deviceFile().content = pattern(100, 4);
  const Bytes tail = pattern(10, 8);
  EXPECT_EQ(write(tail, true, true), Result(Result::SUCCESS));
  Bytes whole = pattern(100, 4);
  whole.insert(whole.end(), tail.begin(), tail.end());
  EXPECT_EQ(deviceFile().content, whole);
  // An append sends no restart and no finalize: one 10-byte chunk at the device's current size,
  // 100.
  EXPECT_EQ(writes(link.device), (std::vector<std::pair<std::uint32_t, std::size_t>>{{100, 10}}));
  EXPECT_FALSE(imu->file(0)->data());
  // Append verification continues the CRC from the device's checksum of the old content; this
  // identity is what makes that work.
  EXPECT_EQ(crc32Of(tail, crc32Of(pattern(100, 4))), crc32Of(whole));
}

TEST_F(FileTransfer, WriteVerificationFailsOnAWrongSizeOrChecksum) {
  struct Case {
    const char* what;
    std::function<void(Frame&)> change;  // applied to the verifying probe's answer
  } const cases[] = {
      {"checksum differs", [](Frame& a) { a.payload[7] ^= 0xFF; }},
      {"size differs", [](Frame& a) { a.payload[3] += 1; }},
  };
  for (const auto& c : cases) {
    link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
      // Only the verifying probe (flags 3) is altered; byte 7 lies in the checksum field and byte
      // 3 in the size field.
      if (request.id == FILE_DESCRIBE && request.payload[2] == 3) c.change(answers[0]);
    };
    EXPECT_EQ(write(pattern(60)), Result(Result::CHECKSUM_ERROR)) << c.what;
    EXPECT_FALSE(imu->file(0)->data()) << c.what;
    // The finalize at 60 still went out: verification fails after the write itself completed.
    EXPECT_EQ(writes(link.device).back(), (std::pair<std::uint32_t, std::size_t>{60, 0})) << c.what;
  }
}

TEST_F(FileTransfer, RestartRefusedEndsBeforeAnyChunk) {
  // File 1 on the scripted device is read-only, so the restart is refused with 11 and no chunk
  // follows.
  EXPECT_EQ(write(pattern(10), false, true, 1), Result(11));  // read-only file
  EXPECT_EQ(writes(link.device).size(), 1u);
}

TEST_F(FileTransfer, ProgressIsReportedWhileStreaming) {
  deviceFile().content = pattern(4000);
  std::atomic<bool> sawMiddle{false};
  link.device.tamper = [&](const Frame& request, std::vector<Frame>&) {
    if (request.id != FILE_READ) return;
    // Progress is sampled from the device side while requests arrive, through the Messenger's view
    // of the queued request.
    const auto p = link.messenger->getProgress();
    if (p.total == 4000 && p.completed > 0 && p.completed < 4000 && p.fraction > 0 &&
        p.fraction < 1) {
      sawMiddle = true;
    }
  };
  EXPECT_EQ(read(), Result(Result::SUCCESS));
  EXPECT_TRUE(sawMiddle.load());
}

TEST_F(FileTransfer, StoppingTheLinkEndsARunningTransferWithoutWaitingForItsTries) {
  // Four tries of 5 s would take 20 s, so a finish within 2 s shows that stopping ends the
  // transfer.
  link.messenger->defaultTimeout = 5.0;  // a lone timer would take 20 s to give up
  link.device.tamper = [](const Frame& request, std::vector<Frame>& answers) {
    if (request.id == FILE_READ) answers.clear();
  };
  auto f = imu->file(0);
  auto done = std::make_shared<Semaphore>();
  auto result = std::make_shared<Result>();
  // The result lives in a shared_ptr so that a late callback writes into live storage.
  f->read(48, 4, false, [done, result](File&, Result r) {
    *result = r;
    done->release();
  });
  ASSERT_TRUE(waitForReads(1));
  const auto start = std::chrono::steady_clock::now();
  link.messenger->stop();
  ASSERT_TRUE(done->tryAcquireFor(std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(*result, Result(Result::GENERIC_TIMEOUT));
  EXPECT_FALSE(f->state());
}

TEST(FileSizes, LimitsAreRefusedBeforeAnythingIsQueued) {
  // Bad pairs: chunk 0; chunk 250; product 0; product 1; 249 × 264 = 65736, above 65535. Good
  // pairs: 1 × 2 = 2, 249 × 263 = 65487, 2 × 1 = 2.
  const std::pair<std::size_t, std::size_t> bad[] = {{0, 4}, {250, 1}, {48, 0}, {1, 1}, {249, 264}};
  const std::pair<std::size_t, std::size_t> good[] = {{1, 2}, {249, 263}, {48, 4}, {2, 1}};
  for (const auto& [chunk, burst] : bad) {
    EXPECT_THROW(File::checkSizes(chunk, burst), std::invalid_argument) << chunk << "x" << burst;
  }
  for (const auto& [chunk, burst] : good) {
    EXPECT_NO_THROW(File::checkSizes(chunk, burst)) << chunk << "x" << burst;
  }
}

TEST(FileCrc, IsZlibsCrc32AndContinues) {
  const std::string text = "123456789";
  const Bytes bytes(text.begin(), text.end());
  // 0xCBF43926 is the standard CRC-32 check value for "123456789"; the CRC of empty input is 0.
  EXPECT_EQ(crc32Of(bytes), 0xCBF43926u);
  EXPECT_EQ(crc32Of(Bytes{}), 0u);
  // Continuing from the CRC of "1234" over "56789" gives the same value as one pass over all nine
  // bytes.
  EXPECT_EQ(crc32Of(Bytes(bytes.begin() + 4, bytes.end()),
                    crc32Of(Bytes(bytes.begin(), bytes.begin() + 4))),
            0xCBF43926u);
}

}  // namespace
}  // namespace trov
