/*
 * Keeps, per parameter number, a queue of requests still waiting for a PARAM answer, and decides
 * which request each received record belongs to. owe appends an entry with its lapse time,
 * writeOff drops a request's entries, and settle pops the oldest unlapsed entry into owner_, which
 * mayAnswer then reads on the receive thread.
 */
#include "proto/device/param_ledger.h"

#include <vector>

namespace trov {

void ParamLedger::owe(int number, std::uint64_t call, double span) {
  const auto lapses = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(span));
  base::Lock lock(mutex_);
  owed_[number].push_back(Owed{call, lapses});
}

void ParamLedger::writeOff(int number, std::uint64_t call) {
  base::Lock lock(mutex_);
  const auto found = owed_.find(number);
  if (found == owed_.end()) return;
  std::erase_if(found->second, [call](const Owed& owed) { return owed.call == call; });
  if (found->second.empty()) owed_.erase(found);
}

void ParamLedger::settle(const Record& record) {
  // Stays 0 for non-PARAM records or when nothing live is owed, so mayAnswer lets every request
  // take the record.
  std::uint64_t owner = 0;
  if (record.id == Message::PARAM) {
    const int number = static_cast<int>(record.integer("number"));
    const auto now = Clock::now();
    base::Lock lock(mutex_);
    const auto found = owed_.find(number);
    if (found != owed_.end()) {
      auto& queue = found->second;
      // Lapsed entries go first, so an expired attempt cannot claim a later answer.
      std::erase_if(queue, [now](const Owed& owed) { return owed.lapses < now; });
      if (!queue.empty()) {
        owner = queue.front().call;
        queue.pop_front();
      }
      if (queue.empty()) owed_.erase(found);
    }
  }
  owner_ = owner;
}

}  // namespace trov
