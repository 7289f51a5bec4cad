// The events a target posts from its own thread, in order, for the thread
// that waits on them (Target::WaitEvent and Target::WakeWaiter).
#ifndef SCCP_DEBUGGER_TARGET_EVENT_QUEUE_H_
#define SCCP_DEBUGGER_TARGET_EVENT_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "debugger/target/target.h"

namespace dbg {

class TargetEventQueue {
 public:
  void Post(const TargetEvent& event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    }
    cv_.notify_all();
  }

  // The oldest event, waiting up to timeout; false on timeout or when Wake
  // ended the wait (a wake is used up by the one wait it ends).
  bool Wait(TargetEvent& event, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !events_.empty() || wake_; })) return false;
    if (events_.empty()) {
      wake_ = false;
      return false;
    }
    event = std::move(events_.front());
    events_.pop_front();
    return true;
  }

  // Ends the wait in progress, or the next one, at once.
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_ = true;
    }
    cv_.notify_all();
  }

  // Forgets the events not yet taken (a new process starts).
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<TargetEvent> events_;
  bool wake_ = false;
};

}  // namespace dbg

#endif  // SCCP_DEBUGGER_TARGET_EVENT_QUEUE_H_
