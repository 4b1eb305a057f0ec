/*
 * Tests the Hub against a scripted device model, reached through a DeviceLink test fixture or, in
 * the last test, a real pseudo-terminal. Each test sets the device's answers through a `tamper`
 * hook or stream write filters, which drop, replace, delay or damage answers. It then runs Hub
 * calls on the test thread and checks both the results and the device's request log. The cases
 * cover connect and the description cache, the telemetry observer, the parameter list and its
 * late-answer rules, parameter writes and their closeness rule, system commands, counts, the inf
 * text and the link statistics.
 */
#include "proto/device/hub.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "base/testing/scratch_dir.h"
#include "proto/testing/device_fixture.h"
#include "proto/wire/message.h"
#include "proto/testing/pty_pair.h"
#include "proto/transport/streams.h"

namespace trov {
namespace {

using namespace trov::testing;

// Lists the frames' ids in their order, so the opening sequence of a connect can be compared as a
// whole.
std::vector<std::uint8_t> ids(const std::vector<Frame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) out.push_back(f.id);
  return out;
}

// Counts the frames of one id whose first payload byte is the given component address; an empty
// payload is skipped, so payload[0] is never read past its end.
std::size_t countFor(const std::vector<Frame>& frames, std::uint8_t id, int component) {
  std::size_t n = 0;
  for (const auto& f : frames) {
    if (f.id == id && !f.payload.empty() && f.payload[0] == component) ++n;
  }
  return n;
}

// Drops the answers to one request.
ScriptedAutopilot::Tamper silenceWhen(std::function<bool(const Frame&)> match) {
  // The tamper sees each request together with the answers the device would send; clearing them
  // leaves that attempt unanswered, so the host has to time out.
  return [match](const Frame& request, std::vector<Frame>& answers) {
    if (match(request)) answers.clear();
  };
}

TEST(HubConnect, DescribesEveryComponentAndTheSecondConnectUsesTheCache) {
  base::testing::ScratchDir dir;
  DeviceLink link(dir.path() / "cache");
  link.messenger->defaultTimeout = 0.5;  // every request is answered: exact counts
  link.hub().connect();

  // The whole request log of the first connect; the second link below starts with a log of its
  // own.
  const auto first = link.device.requests();
  // Protocol information twice, then the count, then component 0's identity.
  ASSERT_GE(first.size(), 4u);
  const auto sent = ids(first);
  EXPECT_EQ((std::vector<std::uint8_t>(sent.begin(), sent.begin() + 4)),
            (std::vector<std::uint8_t>{PROTOCOL_REQUEST, PROTOCOL_REQUEST, COMPONENT_COUNT_REQUEST,
                                       COMPONENT_INFO_REQUEST}));
  // Every request is answered in time, so each field is asked exactly once: three for component 0,
  // one for component 1.
  EXPECT_EQ(countFor(first, FIELD_DESCRIBE, 0), 3u);
  EXPECT_EQ(countFor(first, FILE_DESCRIBE, 0), 9u);  // 0..8 probed, errors skipped
  EXPECT_EQ(countFor(first, FIELD_DESCRIBE, 1), 1u);

  EXPECT_EQ(link.hub().version(), (Hub::Version{1, 6, 321}));
  EXPECT_EQ(link.hub().model.load(), 4);
  ASSERT_EQ(link.hub().components().size(), 2u);

  auto imu = link.hub()["IMU"];
  ASSERT_TRUE(imu);
  EXPECT_EQ(imu->address, 0);
  EXPECT_EQ(imu->count, 3u);
  EXPECT_EQ(imu->hash, 0xDEADBEEFu);
  EXPECT_EQ(imu->swVersion, (std::array<std::uint32_t, 3>{1, 2, 3}));
  EXPECT_EQ(imu->fields.size(), 3u);
  ASSERT_TRUE(imu->file(0));
  ASSERT_TRUE(imu->file(1));
  EXPECT_EQ(imu->file(0)->status.load(), 3);
  EXPECT_EQ(imu->file(1)->status.load(), 1);
  // Only files 0 and 1 exist; the probe of file 2 got an error and left no entry.
  EXPECT_FALSE(imu->file(2));
  // A decimal text is taken as an address, so "0" finds the same shared component object as the
  // name "IMU".
  EXPECT_EQ(link.hub()["0"], imu);

  // The older identity answer: type stands in the major place, hardware 1.0.
  auto gps = link.hub()[1];
  ASSERT_TRUE(gps);
  EXPECT_EQ(gps->name, "GPS");
  EXPECT_EQ(gps->count, 1u);
  EXPECT_EQ(gps->swVersion, (std::array<std::uint32_t, 3>{9, 2, 7}));
  EXPECT_EQ(gps->hwVersion, (std::array<std::uint32_t, 2>{1, 0}));

  // One cache file per component, named by its uid plus ".json", in the cache directory given to
  // the link.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cache" / (imu->uid() + ".json")));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cache" / (gps->uid() + ".json")));
  // Kept to check that the description loaded from the cache on the next connect is the same text.
  const std::string imuDescription = imu->makeComponentDescription();

  // A new link with the same cache: identities only, no field or file requests.
  DeviceLink again(dir.path() / "cache");
  again.hub().connect();
  const auto second = again.device.requests();
  EXPECT_EQ(again.device.countRequests(FIELD_DESCRIBE), 0u);
  EXPECT_EQ(again.device.countRequests(FILE_DESCRIBE), 0u);
  EXPECT_EQ(again.device.countRequests(COMPONENT_INFO_REQUEST), 2u);
  auto cachedImu = again.hub()["IMU"];
  ASSERT_TRUE(cachedImu);
  // The cached form must give the same description and must bring back the flag field as well.
  EXPECT_EQ(cachedImu->makeComponentDescription(), imuDescription);
  ASSERT_TRUE(cachedImu->flagField);
  EXPECT_EQ(cachedImu->flagField->name, "flags");
}

TEST(HubConnect, ComponentWhoseThirdFieldDoesNotAnswerIsDescribedAgainLater) {
  base::testing::ScratchDir dir;
  {
    DeviceLink link(dir.path());
    // payload[0] is the component address and payload[1] the field index: only field 2 of
    // component 0 goes unanswered.
    link.device.tamper = silenceWhen([](const Frame& r) {
      return r.id == FIELD_DESCRIBE && r.payload[0] == 0 && r.payload[1] == 2;
    });
    link.hub().connect();
    auto imu = link.hub()[0];
    ASSERT_TRUE(imu);
    std::vector<int> indices;
    for (const auto& [index, field] : imu->fields) indices.push_back(index);
    // Component 0 is kept with the two fields that answered.
    EXPECT_EQ(indices, (std::vector<int>{0, 1}));
    const auto log = link.device.requests();
    // A component whose fields are incomplete gets no file probes and no cache file, so a later
    // connect describes it again.
    EXPECT_EQ(countFor(log, FILE_DESCRIBE, 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / (imu->uid() + ".json")));
    // The other component is not held back by it.
    ASSERT_TRUE(link.hub()[1]);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / (link.hub()[1]->uid() + ".json")));
  }
  // Same directory: component 0 has no cache file and is described from the device, while
  // component 1 comes from its file.
  DeviceLink later(dir.path());
  later.hub().connect();
  const auto log = later.device.requests();
  EXPECT_EQ(countFor(log, FIELD_DESCRIBE, 0), 3u);
  EXPECT_EQ(countFor(log, FIELD_DESCRIBE, 1), 0u);  // cached
  EXPECT_EQ(later.hub()[0]->fields.size(), 3u);
}

TEST(HubConnect, BrokenCacheFileFallsBackToTheDeviceAndIsRewritten) {
  base::testing::ScratchDir dir;
  std::string uid;
  {
    DeviceLink link(dir.path());
    link.hub().connect();
    uid = link.hub()[0]->uid();
  }
  const auto file = dir.path() / (uid + ".json");
  // Each entry is the content of one case; "FIFO" and "/dev/zero" are markers that the loop turns
  // into a named pipe or a symlink at the cache path instead of text.
  const std::string broken[] = {"not json", "{\"fields\": [{\"field\": 0}], \"files\": []}",
                                "{\"fields\": [], \"files\": [{\"file\": 0}]}",
                                // deeper than the stack could follow
                                std::string(300000, '[') + std::string(300000, ']'),
                                // not regular files: never read
                                "FIFO", "/dev/zero"};
  for (const auto& text : broken) {
    // Clears the previous case's file, since mkfifo and create_symlink fail when the path already
    // exists.
    std::filesystem::remove(file);
    if (text == "FIFO") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else if (text == "/dev/zero") {
      std::filesystem::create_symlink(text, file);
    } else {
      std::ofstream(file, std::ios::trunc) << text;
    }
    // A reader stuck on the FIFO is let go after a while (and the test
    // fails), instead of hanging the test run.
    std::atomic<bool> connected{false};
    std::atomic<bool> stuck{false};
    // Polls for up to 100 × 50 ms = 5 s. If connect has not returned on the FIFO case, a
    // non-blocking write-side open succeeds only while a reader holds the pipe open; closing it
    // then gives that reader end-of-file and frees the test.
    std::thread watchdog([&] {
      for (int i = 0; i < 100 && !connected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (connected || text != "FIFO") return;
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        stuck = true;
        ::close(fd);
      }
    });
    DeviceLink link(dir.path());
    link.hub().connect();
    connected = true;
    watchdog.join();
    EXPECT_FALSE(stuck) << "the cache FIFO was opened for reading";
    // In every broken case, all three fields are asked from the device again and the file is
    // replaced by the fresh description.
    EXPECT_EQ(countFor(link.device.requests(), FIELD_DESCRIBE, 0), 3u) << text.substr(0, 40);
    EXPECT_EQ(link.hub()[0]->fields.size(), 3u) << text.substr(0, 40);
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), link.hub()[0]->makeComponentDescription()) << text.substr(0, 40);
  }
}

TEST(HubConnect, SilentDeviceLeavesNoComponents) {
  DeviceLink link;
  link.farEnd->setSilent(true);
  link.hub().connect();
  EXPECT_TRUE(link.hub().components().empty());
  EXPECT_EQ(link.hub().version(), (Hub::Version{0, 0, 0}));
  EXPECT_EQ(link.hub().model.load(), 255);
  // Four attempts of the protocol request and then nothing more: without that answer, connect
  // never asks for the component count.
  EXPECT_EQ(link.device.countRequests(PROTOCOL_REQUEST), 4u);
  EXPECT_EQ(link.device.countRequests(COMPONENT_COUNT_REQUEST), 0u);
}

TEST(HubConnect, ComponentWithoutIdentityIsLeftOutAndTheNextIsTried) {
  DeviceLink link;
  link.device.tamper = silenceWhen(
      [](const Frame& r) { return r.id == COMPONENT_INFO_REQUEST && r.payload[0] == 0; });
  link.hub().connect();
  // Component 0 had no identity and is left out; component 1 is still discovered, so the map holds
  // one entry.
  EXPECT_FALSE(link.hub()[0]);
  ASSERT_TRUE(link.hub()[1]);
  EXPECT_EQ(link.hub().components().size(), 1u);
}

// A damaged length byte leaves a frame parser waiting for a long frame that
// would take in every later attempt or answer. On the way to the device the
// filler after the first unanswered attempt ends that frame; on the way back
// the host gives up a frame that stops for half a time-out.
TEST(HubConnect, ARequestOrAnswerWhoseFrameWasCutStillGetsThrough) {
  // `ids` matches the byte at index 2 of a frame, and the filter damages the byte after it;
  // `answer` picks the device's side of the link instead of the host's.
  struct Case {
    const char* what;
    std::set<std::uint8_t> ids;  // the frame whose first copy is damaged
    bool answer;                 // on the way back
  };
  // The answers' ids: both forms of a component's identity (44, 73) and of
  // a field's description (51, 74).
  for (const Case& c : {Case{"protocol request", {PROTOCOL_REQUEST}, false},
                        Case{"component count", {COMPONENT_COUNT_REQUEST}, false},
                        Case{"a component's identity", {COMPONENT_INFO_REQUEST}, false},
                        Case{"a field description", {FIELD_DESCRIBE}, false},
                        Case{"a component's identity, answered", {44, 73}, true},
                        Case{"a field description, answered", {51, 74}, true}}) {
    SCOPED_TRACE(c.what);
    DeviceLink link;
    auto damaged = std::make_shared<bool>(false);
    // The length byte of the first such frame becomes 255: the parser waits
    // for 257 more bytes, more than all later attempts together.
    (c.answer ? link.farEnd : link.hostEnd)->setWriteFilter([damaged, ids = c.ids](Bytes bytes) {
      if (!*damaged && bytes.size() > 3 && ids.count(bytes[2])) {
        *damaged = true;
        bytes[3] = 0xFF;
      }
      return bytes;
    });
    link.hub().connect();
    // The damage must have happened, otherwise the case proves nothing.
    EXPECT_TRUE(*damaged);
    EXPECT_EQ(link.hub().components().size(), 2u);
    EXPECT_EQ(link.hub().version(), (Hub::Version{1, 6, 321}));
    const auto status = link.hub().connectStatus();
    EXPECT_TRUE(status.answered);
    EXPECT_FALSE(status.problem) << *status.problem;
    // The broken-frame time-out applies only while connect runs; it must be back to 0 afterwards.
    EXPECT_EQ(link.messenger->handler->brokenFrameTimeout(), 0.0);  // as it was
  }
}

TEST(HubConnect, StatusSaysWhetherTheDeviceAnsweredAndWhatFailedAfter) {
  {
    SCOPED_TRACE("silent");
    DeviceLink link;
    link.farEnd->setSilent(true);
    link.hub().connect();
    EXPECT_FALSE(link.hub().connectStatus().answered);
  }
  {
    SCOPED_TRACE("answers only the protocol request");
    DeviceLink link;
    // Only protocol answers get through, so the device counts as having answered, and the first
    // failed step is the component count.
    link.device.tamper = silenceWhen([](const Frame& r) { return r.id != PROTOCOL_REQUEST; });
    link.hub().connect();
    const auto status = link.hub().connectStatus();
    EXPECT_TRUE(status.answered);
    ASSERT_TRUE(status.problem);
    EXPECT_NE(status.problem->find("component count"), std::string::npos) << *status.problem;
  }
  {
    SCOPED_TRACE("a component without field descriptions");
    DeviceLink link;
    // Every field description is dropped; the problem names the first component that lacked one.
    link.device.tamper = silenceWhen([](const Frame& r) { return r.id == FIELD_DESCRIBE; });
    link.hub().connect();
    const auto status = link.hub().connectStatus();
    EXPECT_TRUE(status.answered);
    ASSERT_TRUE(status.problem);
    EXPECT_NE(status.problem->find("component 0"), std::string::npos) << *status.problem;
  }
}

TEST(HubCache, DirectoryIsMadeOneLevelDeepAndRefusedWhenItCannotBe) {
  base::testing::ScratchDir dir;
  {
    // The fixture's Messenger makes the one missing directory level.
    DeviceLink link(dir.path() / "made");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "made"));
  }
  auto [host, far] = FakeStream::makePair();
  // Two missing levels cannot be made, because only one level is created; the Messenger's
  // constructor, which makes the Hub, throws.
  EXPECT_ANY_THROW(Messenger(host, dir.path() / "missing" / "deeper"));
  std::ofstream(dir.path() / "plain") << "x";
  // A plain file where the directory should be is refused as well.
  EXPECT_ANY_THROW(Messenger(host, dir.path() / "plain"));
}

TEST(HubCache, WritersUseTheirOwnTemporaryFilesAndLeaveNoneBehind) {
  base::testing::ScratchDir dir;
  std::vector<std::filesystem::path> written;
  {
    DeviceLink link(dir.path());
    link.hub().connect();
    for (const auto& c : link.hub().components())
      written.push_back(dir.path() / (c->uid() + ".json"));
  }
  ASSERT_EQ(written.size(), 2u);
  // Every entry that is not a .json file counts as a left-over temporary file.
  const auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().extension() != ".json") names.push_back(entry.path().filename().string());
    }
    return names;
  };

  // Another writer's temporary file sits at the plain ".tmp" name.
  for (const auto& path : written) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path.string() + ".tmp");
  }
  {
    DeviceLink link(dir.path());
    EXPECT_NO_THROW(link.hub().connect());
  }
  for (const auto& path : written) {
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    // Removes the blocking directories, so the check that follows sees only the writer's own
    // files.
    std::filesystem::remove(path.string() + ".tmp");
  }
  EXPECT_TRUE(leftovers().empty());

  // The disk fills up while a description is written: connect fails, and
  // no temporary file is left behind.
  for (const auto& path : written) std::filesystem::remove(path);
  DeviceLink link(dir.path());
  // Lowers the soft file-size limit to 16 bytes and ignores SIGXFSZ, so a write past the limit
  // fails with an error instead of ending the process; the destructor restores both.
  struct FileSizeLimit {
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      previous = std::signal(SIGXFSZ, SIG_IGN);
      rlimit small = saved;
      small.rlim_cur = 16;  // less than any description
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, previous);
    }
    rlimit saved{};
    void (*previous)(int) = nullptr;
  };
  {
    FileSizeLimit full;
    // A description larger than 16 bytes cannot be written, so connect throws; afterwards no
    // temporary file may remain.
    EXPECT_ANY_THROW(link.hub().connect());
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST(HubTelemetry, ClearedObserverIsNeverCalledAgain) {
  DeviceLink link;
  link.hub().connect();
  // One telemetry frame for component 0, sent again every 200 µs by the flood thread, so the
  // observer keeps being called.
  const Frame telemetry = ScriptedAutopilot::telemetry(0, Out().u8(1).f32(20.0f).bytes);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) {
      link.fake->reply(telemetry.id, telemetry.payload);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<int> calls{0}, lateCalls{0};
  // Each round waits until the new observer is running, then clears it. The observer sleeps 2 ms,
  // so the clear usually meets a call under way; `cleared` is set only after the setter returns,
  // so any call that sees it would be a call made after the clear.
  for (int round = 0; round < 20; ++round) {
    // Each round has its own flag and semaphore, held by shared pointer, so a copy of an old
    // observer still refers to live objects.
    auto cleared = std::make_shared<std::atomic<bool>>(false);
    auto inside = std::make_shared<Semaphore>();
    link.hub().setOnFieldsChanged(
        [&, cleared, inside](std::uint8_t, const std::vector<std::uint8_t>&) {
          ++calls;
          inside->release();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));  // still running when cleared
          if (*cleared) ++lateCalls;
        });
    ASSERT_TRUE(inside->tryAcquireFor(std::chrono::seconds(5)));
    link.hub().setOnFieldsChanged(nullptr);
    *cleared = true;
  }
  stop = true;
  flood.join();
  // At least one call per round, since each round waits for its observer to be entered.
  EXPECT_GE(calls.load(), 20);
  EXPECT_EQ(lateCalls.load(), 0);
}

// Counts the REQ_PARAM requests whose first payload byte is the parameter number.
std::size_t requestsFor(ScriptedAutopilot& device, int number) {
  std::size_t n = 0;
  for (const auto& f : device.requests()) {
    if (f.id == REQ_PARAM && !f.payload.empty() && f.payload[0] == number) ++n;
  }
  return n;
}

// Drops the answers to the first `times` requests for each of `numbers`.
ScriptedAutopilot::Tamper dropFirstRequests(std::set<int> numbers, int times) {
  // `seen` is shared by every copy of the tamper and counts the requests per number across the
  // whole run.
  auto seen = std::make_shared<std::map<int, int>>();
  return [numbers, times, seen](const Frame& request, std::vector<Frame>& answers) {
    if (request.id != REQ_PARAM || request.payload.empty()) return;
    const int number = request.payload[0];
    // Post-increment: requests 0 to times-1 of each listed number lose their answers, and later
    // ones are answered.
    if (numbers.count(number) && (*seen)[number]++ < times) answers.clear();
  };
}

// Answers `answers` parameter requests (the count included), then nothing.
ScriptedAutopilot::Tamper silentAfter(int answered) {
  // Counts down over every request the tamper sees; once it reaches zero, nothing more is
  // answered.
  auto left = std::make_shared<int>(answered);
  return [left](const Frame&, std::vector<Frame>& out) {
    if (*left <= 0) {
      out.clear();
    } else {
      --*left;
    }
  };
}

TEST(HubParams, ListAsksAgainForWhatGotNoAnswerAndSaysWhetherItIsWhole) {
  struct Case {
    const char* what;
    ScriptedAutopilot::Tamper tamper;
    std::size_t params = 10;
    std::optional<int> count;
    int read;
  } const cases[] = {
      {"every attempt of one parameter lost in the first pass", dropFirstRequests({4}, 2), 10, 10,
       10},
      {"two parameters lost, apart", dropFirstRequests({2, 7}, 2), 10, 10, 10},
      {"three in a row lost", dropFirstRequests({3, 4, 5}, 2), 10, 10, 10},
      {"silent after the count and five parameters", silentAfter(6), 10, 10, 5},
      {"no answer to the count", silentAfter(0), 10, std::nullopt, 0},
      {"a device without parameters", nullptr, 0, 0, 0},
  };
  for (const auto& c : cases) {
    DeviceLink link;
    // Two attempts per number per pass, so dropFirstRequests(..., 2) empties the first pass for
    // those numbers and the second pass reads them.
    link.messenger->defaultRetryCount = 2;
    link.device.params.resize(c.params);
    link.device.tamper = c.tamper;
    const auto status = link.hub().getParamList();
    EXPECT_EQ(status.count, c.count) << c.what;
    EXPECT_EQ(status.read, c.read) << c.what;
    // complete() holds exactly when a count is known and every number up to it was read.
    EXPECT_EQ(status.complete(), c.count && *c.count == c.read) << c.what;
    EXPECT_EQ(link.hub().paramListStatus().read, status.read) << c.what;
    const auto list = link.hub().parameters();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(c.read)) << c.what;
    for (const auto& [number, parameter] : list) {
      // The device model names parameter n "P<n>" and gives it the value 0.5·n.
      EXPECT_EQ(parameter, (Hub::Parameter{"P" + std::to_string(number), 0.5 * number})) << c.what;
    }
  }
}

TEST(HubParams, ASilentDeviceEndsEachPassAfterARunOfNumbers) {
  DeviceLink link;
  link.messenger->defaultRetryCount = 2;
  link.device.params.resize(40);
  link.device.tamper = silentAfter(6);  // the count and parameters 0..4
  const auto status = link.hub().getParamList();
  EXPECT_EQ(status.read, 5);
  // The first numbers without answer are tried in both passes, with every
  // attempt; the numbers after them are not waited for (after a time-out two
  // requests stay in flight, so the next number may have been sent once per
  // pass, and none after it).
  for (int number = 5; number < 5 + Hub::SILENT_RUN; ++number) {
    // The first pass reads 0 to 4 and gives up after ten silent numbers; the second pass asks from
    // 5 again, brings nothing and ends the list. That makes 2 attempts × 2 passes = 4 requests for
    // each of 5 to 14.
    EXPECT_EQ(requestsFor(link.device, number), 2u * 2u) << number;
  }
  EXPECT_LE(requestsFor(link.device, 5 + Hub::SILENT_RUN), 2u);
  // Number 16 lies past the run plus the one request that may still be in flight, so it is never
  // sent.
  EXPECT_EQ(requestsFor(link.device, 5 + Hub::SILENT_RUN + 1), 0u);
}

TEST(HubParams, ParamInfoBelowTheCountIsNoAnswerAndAboveItIsIncorrectParameter) {
  DeviceLink link;
  link.messenger->defaultRetryCount = 2;
  // The device counts ten but answers parameter 6 with PARAM_INFO.
  link.device.tamper = [](const Frame& request, std::vector<Frame>& answers) {
    if (request.id == REQ_PARAM && request.payload[0] == 6)
      answers = {Frame{PARAM_INFO, Out().u8(10).bytes}};
  };
  const auto status = link.hub().getParamList();
  EXPECT_EQ(status.count, 10);
  // 6 lies below the known count of 10, so its PARAM_INFO answers nothing and only nine are read.
  EXPECT_EQ(status.read, 9);
  EXPECT_FALSE(status.complete());
  // Every attempt of three passes: the first, then two passes of one number
  // (a small sample) that bring nothing.
  EXPECT_EQ(requestsFor(link.device, 6), 3u * 2u);
  EXPECT_EQ(link.hub().knownParamCount(), 10);
  // At or above the count PARAM_INFO still means "no such parameter".
  EXPECT_THROW(link.hub().getParam(10), IncorrectParameter);
  EXPECT_THROW(link.hub().setParam(1.0, "", 12), IncorrectParameter);
}

// A board slower than the time-out answers every attempt: the late answers
// of one request arrive while the next one waits.
TEST(HubParams, LateAnswersNeverAnswerTheNextRequest) {
  struct Case {
    const char* what;
    int number;      // the parameter whose first request the late count answer meets
    bool ownAnswer;  // its own answer follows in the same attempt
    std::size_t asked;
  } const cases[] = {
      {"late count answer, then the answer of parameter 0", 0, true, 1},
      {"late count answer alone, for parameter 0", 0, false, 2},
      {"late count answer alone, in the middle of the list", 5, false, 2},
  };
  for (const auto& c : cases) {
    DeviceLink link;
    auto first = std::make_shared<bool>(true);
    // Only the first request for c.number is changed: a stale count answer is put in front, and
    // with ownAnswer false the real answer is dropped.
    link.device.tamper = [c, first](const Frame& request, std::vector<Frame>& answers) {
      if (request.id != REQ_PARAM || request.payload[0] != c.number || !*first) return;
      *first = false;
      if (!c.ownAnswer) answers.clear();
      answers.insert(answers.begin(), Frame{PARAM_INFO, Out().u8(10).bytes});
    };
    const auto status = link.hub().getParamList();
    EXPECT_TRUE(status.complete()) << c.what;
    EXPECT_EQ(status.read, 10) << c.what;
    // With its own answer in the same attempt, one request is enough; with the stale count answer
    // alone, that attempt times out and the number is asked once more.
    EXPECT_EQ(requestsFor(link.device, c.number), c.asked) << c.what;
    for (const auto& [number, parameter] : link.hub().parameters()) {
      EXPECT_EQ(parameter, (Hub::Parameter{"P" + std::to_string(number), 0.5 * number})) << c.what;
    }
  }
}

TEST(HubParams, ALateEchoOfAWriteNeverAnswersTheReadBack) {
  for (const bool byName : {true, false}) {
    std::vector<Frame> held;  // outlives the device's thread
    DeviceLink link;
    // The list must be whole, so that the name "P3" maps to number 3 and a write by name is
    // tracked in the ledger.
    ASSERT_TRUE(link.hub().getParamList().complete());
    // The write's first echo comes after the time-out, so the write is sent
    // again; the first echo answers the second attempt and the second echo
    // arrives during the read-back, before the read-back's own answer.
    // Meanwhile the value changed on the device, so the stale echo is wrong.
    ScriptedAutopilot* device = &link.device;
    // Trace: attempt 1 of the write has its echo held back and gets no answer; attempt 2 gets echo
    // 1 while echo 2 is held, and the device value becomes 9. The read-back of 3 then receives
    // echo 2 (5.0) before its own answer (9.0).
    link.device.tamper = [&held, device](const Frame& request, std::vector<Frame>& answers) {
      if (request.id == PARAM) {
        const auto echo = answers;
        answers = held;
        held = echo;
        if (answers.empty()) return;
        device->params[3].second = 9.0f;  // changed on the device after the write
      } else if (request.id == REQ_PARAM && request.payload[0] == 3 && !held.empty()) {
        answers.insert(answers.begin(), held.begin(), held.end());
        held.clear();
      }
    };
    const auto kept = byName ? link.hub().writeParam(5.0, "P3") : link.hub().writeParam(5.0, "", 3);
    // The write accepts echo 1, which carries 5.0.
    EXPECT_EQ(kept, (Hub::Parameter{"P3", 5.0}));
    const auto readBack = link.hub().getParam(3);
    ASSERT_TRUE(readBack);
    // 9.0 shows that echo 2 settled the write's second ledger entry and was not taken as the
    // read-back's answer.
    EXPECT_EQ(*readBack, (Hub::Parameter{"P3", 9.0})) << (byName ? "by name" : "by number");
    EXPECT_EQ(requestsFor(link.device, 3), 2u) << "the list and the read-back, each once";
  }
}

TEST(HubParams, SilentCountIsNoCountAndAnEmptyList) {
  DeviceLink link;
  link.hub().getParamList();  // fills the list first
  ASSERT_EQ(link.hub().parameters().size(), 10u);
  link.farEnd->setSilent(true);
  // A silent device gives no count to a blocking request.
  EXPECT_EQ(link.hub().getParamCount(), std::nullopt);
  const auto status = link.hub().getParamList();
  EXPECT_EQ(status.count, std::nullopt);
  EXPECT_FALSE(status.complete());
  // The list filled before is emptied when the count goes unanswered.
  EXPECT_TRUE(link.hub().parameters().empty());
}

TEST(HubParams, GetParamOfANumberTheDeviceLacksFailsWithIncorrectParameter) {
  DeviceLink link;
  EXPECT_THROW(link.hub().getParam(12), IncorrectParameter);
  // 0.5 × 3 = 1.5; a blocking read also stores its answer in the list.
  const auto p = link.hub().getParam(3);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Hub::Parameter{"P3", 1.5}));
  EXPECT_EQ(link.hub().parameters().at(3), *p);
}

TEST(HubParams, SetParamByNameAndByNumberFollowTheClosenessRule) {
  // 0.1 is not exact in 32 bits; the echo widened back to double is 0.10000000149011612, which
  // lies within 1e-05 × 0.1 of 0.1.
  const double echoOfPointOne = static_cast<double>(0.1f);
  // Closeness, |a−b| ≤ 1e-05 × max(|a|,|b|): for 0 against 1e-09 the bound is 1e-14 and the
  // difference 1e-09, so not close. For 1000 against 1000.005 the bound is about 0.01 and the
  // difference 0.005, so close. For 1 against 1.0001 the bound is about 1.0001e-05 and the
  // difference 1e-04, so not close.
  struct Case {
    const char* what;
    std::string name;
    std::optional<int> number;
    double value;
    std::optional<float> forcedEcho;  // the device answers with this value instead
    std::optional<double> returned;
    bool listUpdated;
  } const cases[] = {
      {"by name, 32-bit echo is close", "P2", std::nullopt, 0.1, std::nullopt, echoOfPointOne,
       true},
      {"by number", "", 5, 7.25, std::nullopt, 7.25, true},
      {"zero echoed as 1e-09 is not close", "P1", std::nullopt, 0.0, 1e-09f, std::nullopt, false},
      {"1000 echoed as 1000.005 is close", "", 6, 1000.0, 1000.005f, static_cast<double>(1000.005f),
       true},
      {"1 echoed as 1.0001 is not close", "", 7, 1.0, 1.0001f, std::nullopt, false},
  };
  for (const auto& c : cases) {
    DeviceLink link;
    if (c.forcedEcho) {
      const float echo = *c.forcedEcho;
      // Overwrites payload bytes 1 to 4 of every PARAM echo with the forced float; byte 0 is left
      // as it was.
      link.device.tamper = [echo](const Frame& request, std::vector<Frame>& answers) {
        if (request.id != PARAM) return;
        for (auto& a : answers) {
          Bytes v = Out().f32(echo).bytes;
          std::copy(v.begin(), v.end(), a.payload.begin() + 1);
        }
      };
    }
    // The outer optional tells "callback not called" apart from "called with no number".
    std::optional<std::optional<int>> calledNumber;
    std::optional<double> calledValue;
    auto called = std::make_shared<Semaphore>();
    // Queued form: the callback sees what the blocking form returns.
    link.hub().setParam(c.value, c.name, c.number,
                        [&, called](std::optional<int> n, std::optional<double> v) {
                          calledNumber = n;
                          calledValue = v;
                          called->release();
                        });
    ASSERT_TRUE(called->tryAcquireFor(std::chrono::seconds(2))) << c.what;
    // By name the callback gets no number; by number it gets the number as requested.
    EXPECT_EQ(*calledNumber, c.number) << c.what;
    EXPECT_EQ(calledValue, c.returned) << c.what;

    // The queued write has already updated the list; clearing it shows the blocking write's effect
    // alone.
    link.hub().clearParamList();
    EXPECT_EQ(link.hub().setParam(c.value, c.name, c.number), c.returned) << c.what;
    const auto list = link.hub().parameters();
    if (c.listUpdated) {
      ASSERT_EQ(list.size(), 1u) << c.what;
      // The entry holds the echoed value, not the value written.
      EXPECT_EQ(list.begin()->second.second, *c.returned) << c.what;
      if (!c.name.empty()) {
        EXPECT_EQ(list.begin()->second.first, c.name) << c.what;
      }
    } else {
      EXPECT_TRUE(list.empty()) << c.what;
    }
  }
}

TEST(HubParams, SetParamOfAMissingParameter) {
  DeviceLink link;
  // No count is known on a fresh link, so PARAM_INFO for 40 means no such parameter after one
  // request.
  EXPECT_THROW(link.hub().setParam(1.0, "", 40), IncorrectParameter);
  // By name the PARAM_INFO answer is not accepted: all attempts run out.
  EXPECT_THROW(link.hub().setParam(1.0, "NOPE"), CommandTimeout);
  // One write by number, plus four attempts of the write by name.
  EXPECT_EQ(link.device.countRequests(PARAM), 1u + 4u);
}

TEST(HubParams, SetParamNeedsExactlyOneOfNameAndNumber) {
  DeviceLink link;
  EXPECT_THROW(link.hub().setParam(1.0, "P1", 1), std::invalid_argument);
  EXPECT_THROW(link.hub().setParam(1.0, ""), std::invalid_argument);
  // Both calls fail before anything is written to the link.
  EXPECT_EQ(link.device.requests().size(), 0u);
}

TEST(HubCommands, ResultsAndTimeouts) {
  DeviceLink link;
  link.device.commandResults[4] = 15;  // COMMAND_UNSUPPORTED
  EXPECT_EQ(link.hub().sendCommand(18), Result(Result::SUCCESS));
  EXPECT_EQ(link.hub().sendCommand(4), Result(Result::COMMAND_UNSUPPORTED));

  link.farEnd->setSilent(true);
  link.device.clearLog();
  // A silent device gets one attempt and GENERIC_TIMEOUT, not an exception.
  EXPECT_EQ(link.hub().sendCommand(19), Result(Result::GENERIC_TIMEOUT));
  EXPECT_EQ(link.device.countRequests(SYSTEM_COMMAND), 1u);

  link.messenger->defaultTimeout = 0.25;
  // With defaultTimeout 0.25, commands 19 and 0 get exactly that time-out, while the others get
  // the fixed values listed.
  const std::pair<int, double> table[] = {{1, 5.37},  {3, 10.49}, {8, 2.81}, {15, 10.49},
                                          {20, 4.25}, {19, 0.25}, {0, 0.25}};
  for (const auto& [code, seconds] : table) {
    EXPECT_NEAR(link.hub().commandTimeout(code), seconds, 1e-9) << code;
  }
}

TEST(HubCommands, QueuedCommandReportsTheAnsweredCode) {
  DeviceLink link;
  link.device.commandResults[9] = 17;
  auto done = std::make_shared<Semaphore>();
  int code = -1;
  Result result;
  // Nothing has been answered when the queued call returns.
  EXPECT_EQ(link.hub().sendCommand(9,
                                   [&, done](int c, Result r) {
                                     code = c;
                                     result = r;
                                     done->release();
                                   }),
            Result(Result::PENDING));
  // The callback runs on the receive thread; the test waits up to 2 s for it.
  ASSERT_TRUE(done->tryAcquireFor(std::chrono::seconds(2)));
  EXPECT_EQ(code, 9);
  EXPECT_EQ(result, Result(Result::COMMAND_ERROR));
}

TEST(HubCounts, QueuedCountsReturnNoCountAndTheAnswerGoesToTheCallback) {
  DeviceLink link;
  // One semaphore each: on a loaded machine a request may be sent again and
  // both answers reach its callback.
  auto paramsDone = std::make_shared<Semaphore>();
  auto componentsDone = std::make_shared<Semaphore>();
  // Atomics, because the callbacks write them on the receive thread.
  std::atomic<int> params{-1}, components{-1};
  EXPECT_EQ(link.hub().getParamCount([&, paramsDone](int n) {
    params = n;
    paramsDone->release();
  }),
            std::nullopt);
  EXPECT_EQ(link.hub().getComponentCount([&, componentsDone](int n) {
    components = n;
    componentsDone->release();
  }),
            std::nullopt);
  ASSERT_TRUE(paramsDone->tryAcquireFor(std::chrono::seconds(2)));
  ASSERT_TRUE(componentsDone->tryAcquireFor(std::chrono::seconds(2)));
  EXPECT_EQ(params.load(), 10);
  EXPECT_EQ(components.load(), 2);
  // The blocking forms return the same counts directly.
  EXPECT_EQ(link.hub().getParamCount(), 10);
  EXPECT_EQ(link.hub().getComponentCount(), 2);
}

TEST(HubInf, WritesSortedPairsUnderTwoHeaderLines) {
  DeviceLink link(std::nullopt, false);
  // Stored as floats by the device, so C and D show their 32-bit values below.
  link.device.params = {{"B", 1.0f}, {"A", 0.5f}, {"C", 0.1f}, {"D", 1e-05f}};
  link.hub().getParamList();
  const std::string text = link.hub().paramToInf();
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Two header lines and one line per parameter.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "#");
  // "#Tue Mar  5 14:07:09 2024": weekday, month, blank-padded day, time, year.
  EXPECT_EQ(lines[1].size(), 25u);
  EXPECT_EQ(lines[1][0], '#');
  EXPECT_EQ(lines[1][20], ' ');
  // Sorted by name: "B" is parameter 0 but comes after "A".
  EXPECT_EQ(lines[2], "A=0.5");
  // A whole number keeps ".0"; the others use the shortest text that reads back to the same
  // double.
  EXPECT_EQ(lines[3], "B=1.0");
  EXPECT_EQ(lines[4], "C=0.10000000149011612");
  EXPECT_EQ(lines[5], "D=9.999999747378752e-06");
}

TEST(HubInf, ReadsPairsAndRejectsATextWithABadValue) {
  // From the cases: lines without an '=' or with a second '=' are skipped; a trailing "\r" is
  // dropped, while the spaces around a name are kept. An empty value or a non-number in a kept
  // line rejects the whole text, "inf" reads as HUGE_VAL, and an empty text gives an empty list.
  struct Case {
    const char* text;
    std::optional<std::vector<Hub::Parameter>> pairs;
  } const cases[] = {
      {"#x\nA=1\n\nB=2=3\n", std::vector<Hub::Parameter>{{"A", 1.0}}},
      {"#x\nA=1\n\nB=2=3\nC=abc\n", std::nullopt},
      {"C=abc\nA=1\n", std::nullopt},
      {" N = 2.5 \nM=-1e3", std::vector<Hub::Parameter>{{" N ", 2.5}, {"M", -1000.0}}},
      {"no equals sign\nX=inf\n", std::vector<Hub::Parameter>{{"X", HUGE_VAL}}},
      {"A=1\r\n", std::vector<Hub::Parameter>{{"A", 1.0}}},
      {"A=\n", std::nullopt},
      {"", std::vector<Hub::Parameter>{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hub::paramFromInf(c.text), c.pairs) << c.text;
  }
}

TEST(HubStats, LatencyAndCountersComeFromTheLink) {
  DeviceLink link;
  // No request has been made yet, so the history is empty and the mean is 0.0.
  EXPECT_EQ(link.hub().getMessageLatency(), 0.0);
  link.hub().getParam(1);
  link.hub().getParam(2);
  EXPECT_GT(link.hub().getMessageLatency(), 0.0);
  const auto counters = link.hub().getMessageCounters();
  EXPECT_GE(counters.sent, 2u);
  EXPECT_GE(counters.received, 2u);
  // The statistics are counted per message id.
  EXPECT_GE(link.hub().getMessageStats().at(Message::REQ_PARAM), 2u);
}

}  // namespace
}  // namespace trov

namespace trov {
namespace {

using namespace trov::testing;

// The same device model behind a real pseudo-terminal and the serial stream.
TEST(HubOverPty, ConnectParametersAndAFileRoundTrip) {
  base::testing::ScratchDir dir;
  ScriptedAutopilot device;
  fillSampleDevice(device);
  PtyPair pty;
  PtyDevice far(pty.master, device);
  // The host opens the pseudo-terminal's slave side at 115200 baud, and PtyDevice serves the
  // device model on the master side.
  auto stream = std::make_shared<SerialStream>(pty.slavePath, 115200);
  Messenger messenger(stream, dir.path());
  messenger.defaultTimeout = 0.1;
  messenger.connect();
  Hub& hub = *messenger.hub;
  // Messenger::connect has discovered both components through the Hub.
  ASSERT_EQ(hub.components().size(), 2u);
  EXPECT_EQ(hub["IMU"]->fields.size(), 3u);
  hub.getParamList();
  EXPECT_EQ(hub.parameters().size(), 10u);
  // 2.5 is exact as a float, so the echo is close and comes back unchanged.
  EXPECT_EQ(hub.setParam(2.5, "P9"), 2.5);

  auto file = hub["IMU"]->file(0);
  ASSERT_TRUE(file);
  Bytes data(777);
  // 777 bytes whose values vary from byte to byte.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  file->writeImpl(data);
  file->readImpl(48, 4, true);
  EXPECT_EQ(file->data(), data);
  // The Messenger stops before the far end does.
  messenger.stop();
  far.stop();
}

}  // namespace
}  // namespace trov
