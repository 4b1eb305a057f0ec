/*
 * Sends one device request through the Messenger, either queued without waiting or blocking until
 * a matching answer, which becomes CommandTimeout when absent or CommandError when its id equals
 * errorId.
 */
#include "proto/device/request.h"

#include "proto/wire/result.h"

namespace trov {

std::optional<Record> deviceRequest(Messenger& messenger, const Record& packet,
                                    const Predicate& predicate, bool queued,
                                    std::optional<std::uint8_t> errorId) {
  if (queued) {
    messenger.invokeAsync(packet, predicate);
    return std::nullopt;
  }
  auto answer = messenger.invoke(packet, predicate);
  if (!answer) throw CommandTimeout();
  if (errorId && answer->id == *errorId) {
    // The answer's "result" integer is narrowed to int to become the error's code.
    throw CommandError(static_cast<int>(answer->integer("result")));
  }
  return answer;
}

}  // namespace trov
