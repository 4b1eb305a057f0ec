/*
 * Tests the component model against a scripted autopilot behind a DeviceLink and against documents
 * loaded with no device at all. They cover the identity hash, the status bits, field and file
 * discovery, reads and writes with their failures, telemetry decoding, and the description
 * document in both directions. The late-answer tests hold the receive thread inside a dispatch, or
 * delay the device's answers, so that an answer arrives after its request has timed out. The
 * object that answer is for must still be alive when it arrives, and must be released once the
 * late call has been made.
 */
#include "proto/device/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "proto/testing/description_samples.h"
#include "proto/testing/device_fixture.h"
#include "proto/testing/link_test_support.h"
#include "proto/wire/protocol.h"

namespace trov {
namespace {

using namespace trov::testing;

// Gives an IMU at address 0 with its identity and every field description read by blocking
// requests. EXPECT rather than ASSERT lets the caller go on and report its own failures.
std::shared_ptr<Component> describedImu(DeviceLink& link) {
  auto imu = Component::create(*link.messenger, 0);
  imu->readInfo();
  EXPECT_TRUE(imu->readFieldInfo());
  return imu;
}

// The two identities differ only in hash (255 against 256) and address, and that is enough to
// change the 32-character hex digest.
TEST(ComponentUid, IsTheMd5OfTheIdentityTextInDecimal) {
  DeviceLink link(std::nullopt, false);
  const auto identify = [](Component& c, std::uint32_t hash) {
    c.name = "IMU";
    c.count = 12;
    c.hash = hash;
    c.swVersion = {1, 2, 3};
    c.hwVersion = {1, 0};
  };
  Component a(*link.messenger, 0);
  identify(a, 255);
  EXPECT_EQ(a.uid(), "ebe21ae3630d074f3b22bebf63c5fcb1");  // MD5 of IMU1225512310
  Component b(*link.messenger, 1);
  identify(b, 256);
  EXPECT_NE(a.uid(), b.uid());
  EXPECT_EQ(b.uid().size(), 32u);
}

// The expectations fit a layout of health in the top two bits, mode in the next three and restart
// in bit 26. For example, 0xB8000000 gives health 2 and mode 7, and 0x18000000 gives mode 3. A
// word of 0x03FFFFFF gives all zeros, so no lower bit takes part. An absent word gives absent
// flags.
TEST(ComponentFlags, StatusBitsOfTheFlagsWord) {
  struct Case {
    std::optional<std::uint32_t> word;
    std::optional<Component::Flags> flags;
  } const cases[] = {
      {std::nullopt, std::nullopt},
      {0x44000000u, Component::Flags{0, Component::HEALTH_WARNING, true}},
      {0xB8000000u, Component::Flags{Component::MODE_OFFLINE, Component::HEALTH_ERROR, false}},
      {0x03FFFFFFu, Component::Flags{0, 0, false}},  // low bits are not interpreted
      {0xFFFFFFFFu, Component::Flags{7, Component::HEALTH_CRITICAL, true}},
      {0x18000000u, Component::Flags{Component::MODE_SOFTWARE_UPDATE, Component::HEALTH_OK, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Component::parseFlags(c.word), c.flags) << (c.word ? *c.word : 0);
  }
}

// Status needs both a field named "flags" and a value in it. The first load has neither. After the
// second load, field 3 is the status field because it comes first, even though field 4 has the
// same name.
TEST(ComponentFlags, StatusComesFromTheFirstFieldNamedFlags) {
  DeviceLink link(std::nullopt, false);
  auto c = Component::create(*link.messenger, 0);
  EXPECT_FALSE(c->getStatus());
  c->loadComponentDescription(
      "{\"fields\": [{\"field\": 0, \"type\": 8, \"size\": 1, \"flags\": 7, \"name\": \"x\", "
      "\"scale\": 0,"
      " \"unit\": \"\", \"min\": null, \"max\": null}], \"files\": []}");
  EXPECT_FALSE(c->getStatus());
  c->loadComponentDescription(
      "{\"fields\": [{\"field\": 3, \"type\": 8, \"size\": 1, \"flags\": 7, \"name\": \"flags\", "
      "\"scale\": 0,"
      " \"unit\": \"\", \"min\": null, \"max\": null}, {\"field\": 4, \"type\": 8, \"size\": 1, "
      "\"flags\": 7,"
      " \"name\": \"flags\", \"scale\": 0, \"unit\": \"\", \"min\": null, \"max\": null}], "
      "\"files\": []}");
  ASSERT_TRUE(c->flagField);
  EXPECT_EQ(c->flagField->index, 3);
  EXPECT_FALSE(c->getStatus());  // no value yet
  (*c)[4]->value = Value(Element(std::uint64_t{0xB8000000u}));
  (*c)[3]->value = Value(Element(std::uint64_t{0x44000000u}));
  EXPECT_EQ(c->getStatus(), (Component::Status{0, Component::HEALTH_WARNING}));
}

// No component answers at address 7, so the error answer surfaces as COMPONENT_NOT_FOUND in the
// thrown CommandError. A silent far end gives CommandTimeout once every attempt has gone
// unanswered.
TEST(ComponentIdentity, ErrorAnswerAndSilenceFailWithTheirResults) {
  DeviceLink link;
  EXPECT_THROW(
      {
        try {
          Component::create(*link.messenger, 7)->readInfo();
        } catch (const CommandError& e) {
          EXPECT_EQ(e.value, Result::COMPONENT_NOT_FOUND);
          throw;
        }
      },
      CommandError);
  link.farEnd->setSilent(true);
  EXPECT_THROW(Component::create(*link.messenger, 0)->readInfo(), CommandTimeout);
}

// Checks that each described attribute arrives as a typed value. Bounds of a vector field come
// back as a Sequence with one entry per element, and bounds of a scalar field as an Element.
TEST(ComponentFields, DiscoveryDescribesEveryFieldAndKeepsFlags) {
  DeviceLink link;
  auto imu = describedImu(link);
  const auto temp = (*imu)["temp"]->snapshot();
  EXPECT_EQ(temp.type, Protocol::FLOAT);
  EXPECT_EQ(temp.scale, -1);
  EXPECT_EQ(temp.unit,
            "\xc2\xb0"
            "C");
  EXPECT_EQ(temp.min, Value(Element(-40.0)));
  EXPECT_EQ(temp.max, Value(Element(85.0)));
  EXPECT_EQ(temp.flags, 7);
  // A text that reads as a decimal integer selects by index, so "2" finds field 2 and not a field
  // named "2".
  const auto gyro = (*imu)["2"]->snapshot();
  EXPECT_EQ(gyro.size, 3u);
  EXPECT_EQ(gyro.flags, 3);
  EXPECT_EQ(gyro.min, Value(Sequence{std::int64_t{-100}, std::int64_t{-100}, std::int64_t{-100}}));
  EXPECT_EQ((*imu)[0]->flagsToString((*imu)[0]->flags), "R-I");
  EXPECT_EQ(imu->flagField, (*imu)[0]);
  EXPECT_FALSE((*imu)["nothing"]);
  EXPECT_FALSE((*imu)[9]);

  // The older description form leaves size 1 and flags 7.
  auto gps = Component::create(*link.messenger, 1);
  gps->readInfo();
  ASSERT_TRUE(gps->readFieldInfo());
  EXPECT_EQ((*gps)[0]->snapshot().size, 1u);
  EXPECT_EQ((*gps)[0]->snapshot().flags, 7);
  EXPECT_EQ((*gps)[0]->snapshot().max, Value(Element(std::uint64_t{3})));
}

// read() always returns a Sequence, even for a scalar, while the stored value keeps the Element
// form for size-1 fields.
TEST(ComponentFields, ReadReturnsTheSequenceAndKeepsTheElement) {
  DeviceLink link;
  auto imu = describedImu(link);
  EXPECT_EQ((*imu)["temp"]->read(), (Sequence{21.5}));
  EXPECT_EQ((*imu)["temp"]->snapshot().value, Value(Element(21.5)));
  EXPECT_EQ((*imu)["gyro"]->read(), (Sequence{std::int64_t{1}, std::int64_t{2}, std::int64_t{-1}}));
  EXPECT_EQ((*imu)["gyro"]->snapshot().value,
            Value(Sequence{std::int64_t{1}, std::int64_t{2}, std::int64_t{-1}}));
}

// The first good read stores 21.5; each failure that follows must leave that stored value
// untouched.
TEST(ComponentFields, ReadFailures) {
  DeviceLink link;
  auto imu = describedImu(link);
  auto temp = (*imu)["temp"];
  temp->read();

  // An answer whose type code is unknown: the value is absent.
  link.device.tamper = [](const Frame& request, std::vector<Frame>& answers) {
    // Byte 2 of the field answer is its type code, and 12 is not a known one.
    if (request.id == FIELD_REQUEST) answers[0].payload[2] = 12;
  };
  try {
    temp->read();
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.value, Result::FIELD_TYPE_MISMATCH);
  }
  EXPECT_EQ(temp->snapshot().value, Value(Element(21.5)));
  auto done = std::make_shared<Semaphore>();
  Result seen;
  // It starts as a present value, so the later check proves that the callback really was handed an
  // absent one.
  std::optional<Value> seenValue = Value(Element(true));
  // This callback form queues the read and returns at once; the semaphore waits for the answer on
  // the receive thread.
  temp->read([&, done](Field&, Result r, std::optional<Value> v) {
    seen = r;
    seenValue = v;
    done->release();
  });
  ASSERT_TRUE(done->tryAcquireFor(std::chrono::seconds(2)));
  EXPECT_EQ(seen, Result(Result::FIELD_TYPE_MISMATCH));
  EXPECT_FALSE(seenValue);
  EXPECT_EQ(temp->snapshot().value, Value(Element(21.5)));

  // A refusal, then silence.
  link.device.tamper = [](const Frame& request, std::vector<Frame>& answers) {
    // The device's answer is replaced by a single short answer, which the read reports as
    // FIELD_UNAVAILABLE.
    if (request.id == FIELD_REQUEST)
      answers = {Frame{FIELD_RESPONSE, Out().u8(0).u8(1).u8(9).bytes}};
  };
  try {
    temp->read();
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.value, Result::FIELD_UNAVAILABLE);
  }
  link.farEnd->setSilent(true);
  EXPECT_THROW(temp->read(), CommandTimeout);
}

// A successful write stores the written value locally, and a later read shows that the device
// holds it too.
TEST(ComponentFields, WriteUpdatesTheValueOnlyOnSuccess) {
  DeviceLink link;
  auto imu = describedImu(link);
  auto temp = (*imu)["temp"];
  temp->write(Value(Element(30.0)));
  EXPECT_EQ(temp->snapshot().value, Value(Element(30.0)));
  EXPECT_EQ(temp->read(), (Sequence{30.0}));

  // The flags field is read-only on the device; the refused write keeps the value read just before
  // it, 0x44000000.
  auto flags = (*imu)["flags"];  // read-only on the device
  flags->read();
  try {
    flags->write(Value(Element(std::uint64_t{1})));
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.value, Result::FIELD_READ_ONLY);
  }
  EXPECT_EQ(flags->snapshot().value, Value(Element(std::uint64_t{0x44000000u})));

  // A value the type cannot hold is refused before anything is sent.
  const auto before = link.device.countRequests(FIELD_VALUE);
  EXPECT_ANY_THROW((*imu)["gyro"]->write(
      Value(Sequence{std::int64_t{1}, std::int64_t{70000}, std::int64_t{2}})));
  EXPECT_EQ(link.device.countRequests(FIELD_VALUE), before);
}

// The blocking readFields queues a read for each field except the last, which runs blocking. The
// loop below waits up to 100 × 5 ms for the Messenger's queue to drain, and then waits a further
// 50 ms for the last queued answers to be applied.
TEST(ComponentFields, ReadFieldsBlockingAndWithCallback) {
  DeviceLink link;
  auto imu = describedImu(link);
  imu->readFields();
  // The queued reads run on the request thread; the last, blocking one ends
  // the call. Wait for the queue to drain before looking.
  for (int i = 0; i < 100 && link.messenger->getProgress().total != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE((*imu)[0]->snapshot().value);
  EXPECT_TRUE((*imu)[1]->snapshot().value);
  EXPECT_TRUE((*imu)[2]->snapshot().value);

  // Clearing every value first lets the callback prove that all three reads finished before it
  // ran.
  for (const auto& [index, field] : imu->fields) field->value.reset();
  auto done = std::make_shared<Semaphore>();
  std::vector<bool> seen;
  imu->readFields([&, done] {
    for (const auto& [index, field] : imu->fields)
      seen.push_back(field->snapshot().value.has_value());
    done->release();
  });
  ASSERT_TRUE(done->tryAcquireFor(std::chrono::seconds(2)));
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));

  // Address 5 has no fields, and `called` is checked with no wait at all: with nothing to read,
  // the callback runs at once on the calling thread.
  auto empty = Component::create(*link.messenger, 5);
  bool called = false;
  empty->readFields([&] { called = true; });
  EXPECT_TRUE(called);
}

// Each telemetry entry is a field index followed by one element of that field's type, with
// little-endian bytes. Decoding stops at the first unknown index or the first entry too short for
// its element; the entries before that point stay applied. onFieldsChanged runs for every payload,
// including an empty one, which is why it is called 5 times.
TEST(ComponentTelemetry, DecodesEntriesUntilTheFirstUnknownOrShortOne) {
  DeviceLink link(std::nullopt, false);
  auto c = Component::create(*link.messenger, 2);
  c->loadComponentDescription(
      "{\"fields\": [{\"field\": 3, \"type\": 7, \"size\": 1, \"flags\": 7, \"name\": \"u16\", "
      "\"scale\": 0,"
      " \"unit\": \"\", \"min\": null, \"max\": null}, {\"field\": 4, \"type\": 10, \"size\": 3, "
      "\"flags\": 7,"
      " \"name\": \"vec\", \"scale\": 0, \"unit\": \"\", \"min\": null, \"max\": null}], "
      "\"files\": []}");
  std::vector<std::uint8_t> reported;
  int calls = 0;
  c->onFieldsChanged = [&](std::uint8_t address, const std::vector<std::uint8_t>& fields) {
    EXPECT_EQ(address, 2);
    reported = fields;
    ++calls;
  };
  struct Case {
    Bytes payload;
    std::vector<std::uint8_t> updated;
  } const cases[] = {
      {{0x03, 0x34, 0x12, 0x04, 0x00, 0x00, 0x80, 0x3F}, {3, 4}},
      {{0x07, 0x01}, {}},
      {{0x03, 0x35, 0x12, 0x03, 0x34}, {3}},
      {{0x04, 0x00, 0x00, 0x00, 0x40, 0x09, 0x03, 0x00, 0x00}, {4}},
      {{}, {}},
  };
  // Case 3 shows the short-entry rule: 0x1235 is applied to field 3, and the trailing entry "03
  // 34" is too short and ignored. That is why field 3 ends at 0x1235 and not at the 0x1234 from
  // case 1.
  for (const auto& tc : cases) {
    EXPECT_EQ(c->parseComponentMessagePayload(tc.payload), tc.updated);
    EXPECT_EQ(reported, tc.updated);
  }
  EXPECT_EQ(calls, 5);
  EXPECT_EQ((*c)[3]->value, Value(Element(std::uint64_t{0x1235})));
  // Field 4 has size 3, but an entry carries one element, so its last value is the single float
  // 2.0 from case 4, stored as a one-entry Sequence.
  EXPECT_EQ((*c)[4]->value, Value(Sequence{2.0}));
}

TEST(ComponentTelemetry, ArrivesThroughTheLinkAfterTheIdentity) {
  DeviceLink link;
  auto imu = describedImu(link);
  auto changed = std::make_shared<Semaphore>();
  {
    // Taken under `mutex` because the receive thread is already running and may read
    // onFieldsChanged.
    std::lock_guard lock(imu->mutex);
    imu->onFieldsChanged = [&, changed](std::uint8_t, const std::vector<std::uint8_t>&) {
      changed->release();
    };
  }
  // For another component: ignored.
  auto other = ScriptedAutopilot::telemetry(1, Out().u8(0).u8(1).bytes);
  link.fake->reply(other.id, other.payload);
  auto mine = ScriptedAutopilot::telemetry(0, Out().u8(1).f32(-3.5f).bytes);
  link.fake->reply(mine.id, mine.payload);
  ASSERT_TRUE(changed->tryAcquireFor(std::chrono::seconds(2)));
  EXPECT_EQ((*imu)[1]->snapshot().value, Value(Element(-3.5)));
  EXPECT_FALSE(changed->tryAcquireFor(std::chrono::milliseconds(50)));

  // A destroyed component is no longer subscribed.
  const auto subscribers = link.messenger->handler->subscriberCount();
  imu.reset();
  EXPECT_EQ(link.messenger->handler->subscriberCount(), subscribers - 1);
}

// The link and its Messenger are destroyed while the IMU still holds a subscriber. The destructor
// finds the weakly held handler expired and does nothing.
TEST(ComponentTelemetry, ComponentOutlivingItsMessengerCanStillBeDestroyed) {
  std::shared_ptr<Component> imu;
  {
    DeviceLink link;
    imu = describedImu(link);  // its telemetry subscriber is on the link
  }
  // Nothing to forget on a Messenger that is gone (AddressSanitizer sees a
  // call into it).
  imu.reset();
}

// Files 0 and 1 exist; indices 2 to 5 draw error answers and are skipped; from index 6 on the
// device stays silent. The expected requests show index 6 sent four times, the first try plus its
// retries, before silence ends the scan at 6.
TEST(ComponentFiles, DiscoverySkipsMissingFilesAndStopsAtSilence) {
  DeviceLink link;
  link.device.components[0].files.clear();
  link.device.components[0].files[0] = ScriptedFile{3, Bytes(4)};
  link.device.components[0].files[1] = ScriptedFile{1, Bytes(4)};
  link.device.tamper = [](const Frame& request, std::vector<Frame>& answers) {
    if (request.id == FILE_DESCRIBE && request.payload[1] >= 6) answers.clear();
  };
  auto imu = Component::create(*link.messenger, 0);
  imu->readInfo();
  imu->readFileInfo();
  std::vector<int> found;
  for (const auto& [index, file] : imu->files) found.push_back(index);
  EXPECT_EQ(found, (std::vector<int>{0, 1}));
  std::vector<int> asked;
  for (const auto& f : link.device.requests()) {
    if (f.id == FILE_DESCRIBE) asked.push_back(f.payload[1]);
  }
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 6, 6, 6}));
  EXPECT_EQ(File::flagsToString(imu->file(1)->status), "R-");
}

// Asking for verification sends flags 3 and asking without it sends flags 1. The verifying probe
// returns the size together with the CRC of the file's content.
TEST(ComponentFiles, ProbeSendsFlagsThreeOnlyToVerify) {
  DeviceLink link;
  auto imu = Component::create(*link.messenger, 0);
  imu->readInfo();
  File file(*imu, 0);
  const auto info = file.readFileInfo(true);
  file.readFileInfo(false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first, 1000u);
  EXPECT_EQ(info->second, zlibCrc(link.device.components[0].files[0].content));
  std::vector<int> flags;
  for (const auto& f : link.device.requests()) {
    if (f.id == FILE_DESCRIBE) flags.push_back(f.payload[2]);
  }
  EXPECT_EQ(flags, (std::vector<int>{3, 1}));
  // A File object on an index the device lacks throws with FILE_NOT_FOUND instead of returning no
  // info.
  File missing(*imu, 5);
  try {
    missing.readFileInfo();
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.value, Result::FILE_NOT_FOUND);
  }
}

// The expected text pins down the spacing, the key order and the defaults of a new Field: size 1,
// flags 7, scale 0 and an empty unit.
TEST(ComponentDescription, WritesTheExactOneLineForm) {
  DeviceLink link(std::nullopt, false);
  Component c(*link.messenger, 0);
  auto field = std::make_shared<Field>(c, 0);
  field->type = Protocol::UINT32;
  field->name = "flags";
  field->min = Value(Element(std::uint64_t{0}));
  field->max = Value(Element(std::uint64_t{4294967295u}));
  c.fields.put(0, field);
  c.files.put(0, std::make_shared<File>(c, 0, 3));
  EXPECT_EQ(
      c.makeComponentDescription(),
      "{\"fields\": [{\"field\": 0, \"type\": 8, \"size\": 1, \"flags\": 7, \"name\": \"flags\", "
      "\"scale\": 0, \"unit\": \"\", \"min\": 0, \"max\": 4294967295}], \"files\": [{\"file\": 0, "
      "\"status\": 3}]}");
}

// The cases cover every kind of bound: integer extremes, infinities, the smallest subnormal
// (5e-324), NaN, absent bounds and vector bounds. Names and units hold non-ASCII text and a quote,
// and index 9 leaves a gap in the indices.
TEST(ComponentDescription, RoundTripKeepsEveryKindOfBound) {
  DeviceLink link(std::nullopt, false);
  const double inf = std::numeric_limits<double>::infinity();
  Component source(*link.messenger, 0);
  struct FieldCase {
    int index, type;
    std::size_t size;
    std::optional<Value> min, max;
  } const fieldCases[] = {
      {0, Protocol::BOOL, 1, Value(Element(false)), Value(Element(true))},
      {1, Protocol::CHAR, 1, Value(Element(char32_t{'A'})), Value(Element(char32_t{0xE9}))},
      {2, Protocol::INT64, 1, Value(Element(std::int64_t{-9223372036854775807LL - 1})),
       Value(Element(std::int64_t{9223372036854775807LL}))},
      {3, Protocol::UINT64, 1, Value(Element(std::uint64_t{0})),
       Value(Element(std::uint64_t{18446744073709551615ULL}))},
      {4, Protocol::FLOAT, 1, Value(Element(-inf)),
       Value(Element(static_cast<double>(3.4028234663852886e+38)))},
      {5, Protocol::DOUBLE, 2, Value(Sequence{0.1, -inf}), Value(Sequence{inf, 5e-324})},
      {6, Protocol::INT16, 3, std::nullopt, std::nullopt},
      {9, Protocol::DOUBLE, 1, Value(Element(std::numeric_limits<double>::quiet_NaN())),
       Value(Element(1.0))},
  };
  for (const auto& s : fieldCases) {
    auto f = std::make_shared<Field>(source, static_cast<std::uint8_t>(s.index));
    f->type = s.type;
    f->size = s.size;
    f->flags = s.index % 8;
    f->name = "f\xc3\xa9" + std::to_string(s.index);
    f->scale = -s.index;
    f->unit = "u\"" + std::to_string(s.index);
    f->min = s.min;
    f->max = s.max;
    source.fields.put(f->index, f);
  }
  // Files are put as 4 then 0; the reloaded order below (41, then 3, as index × 10 + status) shows
  // that insertion order survives the round trip.
  source.files.put(4, std::make_shared<File>(source, 4, 1));
  source.files.put(0, std::make_shared<File>(source, 0, 3));
  const std::string document = source.makeComponentDescription();
  // Every byte below 0x80 means that non-ASCII text is written escaped.
  for (unsigned char ch : document) ASSERT_LT(ch, 0x80);
  EXPECT_NE(document.find("\"min\": NaN"), std::string::npos);
  EXPECT_NE(document.find("[Infinity, 5e-324]"), std::string::npos);

  Component copy(*link.messenger, 0);
  copy.loadComponentDescription(document);
  // A loaded copy must write back the very same text, which is a stronger check than comparing
  // fields one by one.
  EXPECT_EQ(copy.makeComponentDescription(), document);
  ASSERT_EQ(copy.fields.size(), source.fields.size());
  auto s = source.fields.begin();
  for (const auto& [index, f] : copy.fields) {
    const auto& g = s->second;
    EXPECT_EQ(index, s->first);
    EXPECT_EQ(f->type, g->type);
    EXPECT_EQ(f->size, g->size);
    EXPECT_EQ(f->flags, g->flags);
    EXPECT_EQ(f->name, g->name);
    EXPECT_EQ(f->scale, g->scale);
    EXPECT_EQ(f->unit, g->unit);
    // NaN never compares equal, so field 9's min is checked with isnan instead.
    if (index != 9) {
      EXPECT_EQ(f->min, g->min) << int(index);
    } else {
      EXPECT_TRUE(std::isnan(std::get<double>(std::get<Element>(*f->min))));
    }
    EXPECT_EQ(f->max, g->max) << int(index);
    // A description carries no values, so a loaded field has none.
    EXPECT_FALSE(f->value);
    ++s;
  }
  std::vector<int> files;
  for (const auto& [index, f] : copy.files) files.push_back(index * 10 + f->status);
  EXPECT_EQ(files, (std::vector<int>{41, 3}));
}

// The bad documents are, in order: not JSON, not an object, no files list, an unknown type code, a
// name that is not a string, a min of -1 for type 8, a bound of 1 that type 0 refuses, and a file
// index written as a string.
TEST(ComponentDescription, ReadsAnyLayoutAndRefusesWhatCannotBeApplied) {
  const std::string good = testing::DESCRIPTION_ONE_LINE;
  const std::string pretty = testing::DESCRIPTION_LAID_OUT;
  const char* bad[] = {
      "",
      "[]",
      "{\"fields\": []}",
      "{\"fields\": [{\"field\": 0, \"type\": 12, \"size\": 1, \"flags\": 7, \"name\": \"x\", "
      "\"scale\": 0, "
      "\"unit\": \"\", \"min\": null, \"max\": null}], \"files\": []}",
      "{\"fields\": [{\"field\": 0, \"type\": 8, \"size\": 1, \"flags\": 7, \"name\": 5, "
      "\"scale\": 0, "
      "\"unit\": \"\", \"min\": null, \"max\": null}], \"files\": []}",
      "{\"fields\": [{\"field\": 0, \"type\": 8, \"size\": 1, \"flags\": 7, \"name\": \"x\", "
      "\"scale\": 0, "
      "\"unit\": \"\", \"min\": -1, \"max\": null}], \"files\": []}",
      "{\"fields\": [{\"field\": 0, \"type\": 0, \"size\": 1, \"flags\": 7, \"name\": \"x\", "
      "\"scale\": 0, "
      "\"unit\": \"\", \"min\": 1, \"max\": null}], \"files\": []}",
      "{\"fields\": [{\"field\": 0, \"type\": 8, \"size\": 1, \"flags\": 7, \"name\": \"flags\", "
      "\"scale\": 0, "
      "\"unit\": \"\", \"min\": null, \"max\": null}], \"files\": [{\"file\": \"0\", \"status\": "
      "3}]}",
  };
  DeviceLink link(std::nullopt, false);
  Component pretty_(*link.messenger, 0);
  pretty_.loadComponentDescription(pretty);
  EXPECT_EQ(pretty_.makeComponentDescription(), good);
  for (const char* text : bad) {
    // The good document leaves one field, and `flagField` points to it. Clearing the files makes
    // any file added by the failed load visible below.
    Component c(*link.messenger, 0);
    c.loadComponentDescription(good);
    c.files.clear();
    EXPECT_THROW(c.loadComponentDescription(text), std::runtime_error) << text;
    // What the failed load added is gone again; what was there stays.
    EXPECT_EQ(c.fields.size(), 1u) << text;
    EXPECT_TRUE(c.files.empty()) << text;
    EXPECT_EQ(c.flagField, c[0]) << text;
  }
  // Nested deeper than the stack could follow: refused like any bad document.
  const std::string deep =
      "{\"fields\": " + std::string(300000, '[') + std::string(300000, ']') + ", \"files\": []}";
  Component c(*link.messenger, 0);
  EXPECT_THROW(c.loadComponentDescription(deep), std::runtime_error);
  EXPECT_TRUE(c.fields.empty());
}

// ---- late answers ----
//
// The receive thread calls the subscribers from a copy of the list, so a
// request's subscriber may be called once more after the request has ended
// (its last attempt timed out) and forgotten it. The object the answer is
// for (a field, a file) must still be there then.

// Holds the receive thread inside the dispatch of the first record with the
// given id until opened. Subscribed before the request, it runs before the
// request's own subscriber from the same copy of the list: the request times
// out meanwhile, forgets its subscriber and returns, and the copy still
// calls that subscriber once the gate opens.
class DispatchGate {
 public:
  // The `held_` exchange makes only the first matching record wait. Returning false lets every
  // record go on to the later subscribers.
  DispatchGate(Messenger& m, std::uint8_t id) : messenger_(m) {
    subscriber_ = makeSubscriber([this, id](const Record& record) {
      if (record.id == id && !held_.exchange(true)) {
        reached_.release();
        // The ten-second limit bounds the hold, so a test that never opens the gate cannot stall
        // the receive thread forever.
        opened_.tryAcquireFor(std::chrono::seconds(10));
      }
      return false;
    });
    messenger_.subscribe(subscriber_);
  }
  ~DispatchGate() {
    // Opening before forgetting releases a receive thread still parked in the subscriber, so the
    // destructor cannot leave it waiting.
    open();
    messenger_.forget(subscriber_);
  }
  bool reached() { return reached_.tryAcquireFor(std::chrono::seconds(5)); }
  void open() { opened_.release(); }

 private:
  Messenger& messenger_;
  Subscriber subscriber_;
  std::atomic<bool> held_{false};
  Semaphore reached_, opened_;
};

// A request of one kind on a fresh object that only the caller owns; the
// object is returned so that the caller can drop it.
struct LateAnswerKind {
  const char* what;
  std::uint8_t answer;  // the id of the answer the request waits for
  std::function<std::shared_ptr<void>(Component&)> request;
};

// Waits until everything the device has sent so far has been dispatched: the
// answer to a request sent now comes after it.
void drain(DeviceLink& link) {
  // Uses four attempts of 2 s for this single request, whatever the test has set, so that the
  // drain itself does not time out. The answer to the hub's protocol request is dispatched after
  // every record sent before it. The defaults are restored afterwards.
  Messenger& m = *link.messenger;
  const int retries = m.defaultRetryCount;
  const double timeout = m.defaultTimeout;
  m.defaultRetryCount = 4;
  m.defaultTimeout = 2.0;
  link.hub().getProtocolInfo();
  m.defaultRetryCount = retries;
  m.defaultTimeout = timeout;
}

// Runs the request on the object and hands the object back; the request may
// time out.
template <class Object, class Run>
std::shared_ptr<void> attempt(std::shared_ptr<Object> object, Run run) {
  // Only a timeout is swallowed; any other error still fails the test.
  try {
    run(*object);
  } catch (const CommandTimeout&) {
  }
  return object;
}

// Objects are allocated apart from their control block, so that a weak_ptr
// watching one does not keep its memory: AddressSanitizer sees any use after
// the last owner has gone.
template <class Object>
std::shared_ptr<Object> fresh(Component& c, std::uint8_t index) {
  return std::shared_ptr<Object>(new Object(c, index));
}

std::shared_ptr<Field> floatField(Component& c) {
  auto f = fresh<Field>(c, 1);
  f->type = Protocol::FLOAT;
  return f;
}

// Each kind waits for a different answer id, and that id is what the gate holds. The two field
// kinds that move values use a FLOAT field so that the value can be encoded.
const std::vector<LateAnswerKind>& lateAnswerKinds() {
  static const std::vector<LateAnswerKind> kinds = {
      {"field description", 74,
       [](Component& c) { return attempt(fresh<Field>(c, 1), [](Field& f) { f.readInfo(); }); }},
      {"field read", FIELD_VALUE,
       [](Component& c) { return attempt(floatField(c), [](Field& f) { f.read(); }); }},
      {"field write", FIELD_RESPONSE,
       [](Component& c) {
         return attempt(floatField(c), [](Field& f) { f.write(Value(Element(20.0))); });
       }},
      {"file probe", 61,
       [](Component& c) { return attempt(fresh<File>(c, 0), [](File& f) { f.readFileInfo(); }); }},
      {"file restart", FILE_WRITE_RESPONSE,
       [](Component& c) { return attempt(fresh<File>(c, 0), [](File& f) { f.restartWrite(); }); }},
  };
  return kinds;
}

TEST(ComponentLateAnswers, AnswerToATimedOutRequestFindsItsObjectAlive) {
  DeviceLink link;
  auto imu = describedImu(link);
  // One attempt of 0.2 s, and a write multiplier of 1, make each request give up while its answer
  // is still held in the gate.
  link.messenger->defaultRetryCount = 1;
  link.messenger->defaultTimeout = 0.2;
  link.messenger->defaultWriteMult = 1;
  for (const auto& kind : lateAnswerKinds()) {
    DispatchGate gate(*link.messenger, kind.answer);
    // The answer is held in the gate until the request has timed out.
    std::shared_ptr<void> object = kind.request(*imu);
    ASSERT_TRUE(gate.reached()) << kind.what;
    std::weak_ptr<void> watch = object;
    // After this reset, only the shared ownership held by the late-called subscriber keeps the
    // object alive.
    object.reset();  // the last owner outside the late call
    EXPECT_FALSE(watch.expired()) << kind.what << ": a late answer is still due";
    gate.open();
    // Once the drain returns, the late call has run and dropped its ownership, so the weak pointer
    // must have expired.
    drain(link);  // the late call has been made and has let go
    EXPECT_TRUE(watch.expired()) << kind.what;
  }
}

// A queued read keeps its own field alive across a reload that replaces that field. Its answer
// goes to the old object, and the new field with the same index is left untouched.
TEST(ComponentLateAnswers, ReloadReplacingAFieldWithAQueuedReadPending) {
  DeviceLink link;
  auto imu = describedImu(link);
  const std::string description = imu->makeComponentDescription();
  link.messenger->defaultTimeout = 5.0;  // the read waits while its answer is held
  std::vector<Frame> held;
  link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
    // Swapping the answers into `held` keeps the device from sending them, while keeping them for
    // the manual reply below.
    if (request.id == FIELD_REQUEST) std::swap(held, answers);
  };
  auto done = std::make_shared<Semaphore>();
  std::optional<Value> delivered;
  std::weak_ptr<Field> old = (*imu)[1];
  old.lock()->read(
      [&, done](Field& f, Result r, std::optional<Value> v) {
        EXPECT_EQ(f.index, 1);
        EXPECT_TRUE(r.ok());
        delivered = v;
        done->release();
      },
      false);
  // The reload happens only after the request has reached the device, so the read is already in
  // flight.
  ASSERT_TRUE(waitUntil([&] { return link.device.countRequests(FIELD_REQUEST) == 1; }));
  imu->loadComponentDescription(description);  // field 1 is a new object now
  EXPECT_NE((*imu)[1], old.lock());
  EXPECT_FALSE(old.expired()) << "the queued read still needs it";
  std::vector<Frame> answers;
  {
    std::lock_guard lock(link.device.mutex);
    // `held` is written by the device's tamper hook, so it is copied under the device's mutex.
    answers = held;
  }
  ASSERT_EQ(answers.size(), 1u);
  link.fake->reply(answers[0].id, answers[0].payload);
  ASSERT_TRUE(done->tryAcquireFor(std::chrono::seconds(5)));
  EXPECT_EQ(delivered, Value(Element(21.5)));
  EXPECT_FALSE((*imu)[1]->snapshot().value) << "the new field was not asked";
}

// Answers that arrive around the moment the last attempt gives up, for
// objects dropped right after: run under AddressSanitizer, any answer that
// reaches a freed object is reported.
TEST(ComponentLateAnswers, StressAnswersAtTheTimeOutEdge) {
  DeviceLink link;
  auto imu = describedImu(link);
  constexpr double timeout = 0.01;
  link.messenger->defaultRetryCount = 1;
  link.messenger->defaultTimeout = timeout;
  link.messenger->defaultWriteMult = 1;
  // A linear congruential generator with a fixed seed makes the delays repeatable. Each delay
  // falls between 0.8 and 1.2 times the timeout, so answers land on both sides of the moment the
  // request gives up.
  std::uint32_t seed = 12345;
  link.device.tamper = [&](const Frame& request, std::vector<Frame>& answers) {
    // The protocol request that drain() sends is answered at once, so draining still works.
    if (request.id == PROTOCOL_REQUEST) return;
    for (const auto& a : answers) {
      seed = seed * 1664525u + 1013904223u;
      const double delay = timeout * (0.8 + 0.4 * (seed >> 8) / double(1u << 24));
      link.fake->replyAfter(delay, a.id, a.payload);
    }
    answers.clear();
  };
  const auto& kinds = lateAnswerKinds();
  for (int i = 0; i < 100; ++i) {
    // Each object is dropped as soon as its request returns, so a late answer reaches an object
    // whose only owner is the request's subscriber.
    kinds[static_cast<std::size_t>(i) % kinds.size()].request(*imu);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last delayed answers
  drain(link);
}

// Only the first element of each bound is checked. Its exponent may overflow, underflow or be
// absent, but a zero mantissa always gives zero with its sign: +0 for every min and -0 for every
// max. The odd second elements must merely not make the load throw.
TEST(ComponentDescription, ZeroReadsAsZeroWhateverItsExponent) {
  DeviceLink link(std::nullopt, false);
  for (const char* bounds :
       {"\"min\": 0e91, \"max\": -0.0E-400", "\"min\": [0e400, 0.000e+23], \"max\": [-0e-23, 1e2]",
        "\"min\": [0, Infinitye91], \"max\": [-0.0, NaNe-30]",
        "\"min\": [0.0, Infe-323], \"max\": [-0.0, 1]"}) {
    Component c(*link.messenger, 0);
    c.loadComponentDescription(
        std::string("{\"fields\": [{\"field\": 0, \"type\": 11, \"size\": 2, \"flags\": 7, ") +
        "\"name\": \"d\", \"scale\": 0, \"unit\": \"\", " + bounds + "}], \"files\": []}");
    const auto first = [](const Value& v) {
      return std::holds_alternative<Element>(v) ? std::get<double>(std::get<Element>(v))
                                                : std::get<double>(std::get<Sequence>(v).front());
    };
    EXPECT_EQ(first(*c[0]->min), 0.0) << bounds;
    EXPECT_FALSE(std::signbit(first(*c[0]->min))) << bounds;
    EXPECT_EQ(first(*c[0]->max), 0.0) << bounds;
    EXPECT_TRUE(std::signbit(first(*c[0]->max))) << bounds;
  }
}

}  // namespace
}  // namespace trov
