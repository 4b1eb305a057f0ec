/*
 * Stops the attached Messenger at the first signal. With nothing attached, at a later signal, or
 * when stop() throws, it exits at once instead.
 */
#include "proto/trov/signal_stop.h"

#include <cstdio>
#include <cstdlib>

namespace trov::cli {

SignalStop::SignalStop() : watcher_([this](int number) { onSignal(number); }) {}

void SignalStop::attach(Messenger* messenger) {
  std::lock_guard lock(mutex_);
  messenger_ = messenger;
}

void SignalStop::onSignal(int number) {
  int none = 0;
  // Keeps only the first signal's number, so the exit status always comes from it.
  signal_.compare_exchange_strong(none, number);
  {
    std::lock_guard lock(mutex_);
    if (messenger_ && !stopped_) {
      stopped_ = true;
      try {
        messenger_->stop();
        return;
      } catch (...) {
      }
    }
  }
  std::fputs("trov: interrupted\n", stderr);
  std::_Exit(exitStatus());
}

}  // namespace trov::cli
