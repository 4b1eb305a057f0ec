// Applies a component description document (the description cache's file
// content) to a component, and then a telemetry payload to the fields it
// described. The input is the document, optionally followed by a NUL byte
// and the telemetry payload.
//
// A document that cannot be applied must be refused with
// std::runtime_error and leave the component as it was; one that is applied
// must be written back as a document that applies to a fresh component and
// is written back the same again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "proto/device/component.h"
#include "proto/testing/fake_stream.h"
#include "proto/link/messenger.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// A document every run starts from, so that a refused document has
// something to leave in place.
constexpr std::string_view START =
    "{\"fields\": [{\"field\": 0, \"type\": 8, \"size\": 1, \"flags\": 7, \"name\": \"flags\", "
    "\"scale\": 0, \"unit\": \"\", \"min\": 0, \"max\": 4294967295}], \"files\": [{\"file\": 0, "
    "\"status\": 3}]}";

trov::Messenger& messenger() {
  // A link with nobody at the other end; the components only need a
  // messenger to belong to.
  static auto ends = trov::testing::FakeStream::makePair();
  static trov::Messenger m(ends.first, trov::Messenger::withoutHub);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view document = input.substr(0, nul);
  const std::string_view telemetry =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  auto component = trov::Component::create(messenger(), 0);
  component->loadComponentDescription(START);
  const std::string before = component->makeComponentDescription();
  try {
    component->loadComponentDescription(document);
  } catch (const std::runtime_error&) {
    check(component->makeComponentDescription() == before);
    check(component->flagField == (*component)[0]);
    return 0;
  }

  const std::string written = component->makeComponentDescription();
  auto fresh = trov::Component::create(messenger(), 1);
  fresh->loadComponentDescription(written);
  check(fresh->makeComponentDescription() == written);

  (void)component->getStatus();
  for (const auto& [index, field] : component->fields) (void)field->describeLine();
  component->parseComponentMessagePayload(trov::Bytes(telemetry.begin(), telemetry.end()));
  (void)component->getStatus();
  return 0;
}
