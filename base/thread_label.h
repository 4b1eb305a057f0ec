// The label of the work a thread does, handed on to the threads started for
// that work. A layer above gives a thread its label (the provisioning names
// the board a thread works for, BoardScope); the layers below never read it,
// but start the threads they make for a caller's work (a link's receive and
// request threads) with start_thread(), so that those threads carry their
// starter's label and what they print or announce is told apart as their
// starter's would be. A thread that serves every caller (a shared timer
// thread) is started without it.
//
// Thread rules: each thread has a label of its own, empty at first. A
// LabelScope sets the calling thread's label while it lives (scopes nest;
// the innermost counts) and is destroyed on that thread. start_thread()
// copies the caller's label into the new thread before its work begins.
#pragma once

#include <string>
#include <thread>
#include <utility>

namespace base {

// The calling thread's label, or empty.
const std::string& thread_label();

class LabelScope {
 public:
  explicit LabelScope(std::string label);
  ~LabelScope();
  LabelScope(const LabelScope&) = delete;
  LabelScope& operator=(const LabelScope&) = delete;

 private:
  std::string outer_;
};

// A thread that runs `work` under the calling thread's label.
template <class Work>
std::thread start_thread(Work work) {
  return std::thread([label = thread_label(), work = std::move(work)]() mutable {
    LabelScope scope(std::move(label));
    work();
  });
}

}  // namespace base
