// The one request helper of the device model: how a component, field or file
// request is sent (queued or blocking) and how its answer becomes a result.
//
// Thread rules: as Messenger::invoke and invokeAsync; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>

#include "proto/link/messenger.h"
#include "proto/wire/value.h"

namespace trov {

// One request of the device model. Queued with the Messenger's invokeAsync
// when `queued` (returns none at once); otherwise blocking on the calling
// thread: no answer throws CommandTimeout, an answer whose id is `errorId`
// throws CommandError with its result, any other answer is returned.
std::optional<Record> deviceRequest(Messenger& messenger, const Record& packet,
                                    const Predicate& predicate, bool queued,
                                    std::optional<std::uint8_t> errorId = std::nullopt);

}  // namespace trov
