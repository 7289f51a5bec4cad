// Execution control: executors, the objects the kernel reports back to about
// an execution request.
#pragma once

#include <cstdint>

// An executor's answer to a notification, 0 to 7.
using DkExecutorReply = uint32_t;

// The kernel's numbering of an executor reply: 0 -> 0, 1 -> 1, 2..7 -> 3..8,
// anything else -> 1. The kernel value 2 is never produced.
constexpr uint32_t TranslateExecutorReply(DkExecutorReply reply) {
  return reply == 0 ? 0 : (reply >= 2 && reply <= 7) ? reply + 1 : 1;
}

// The callback object passed with an execution request. The kernel calls it
// back through the client callback table (entries 9, 10 and 8).
class DkExecutor {
 public:
  virtual ~DkExecutor() = default;
  virtual DkExecutorReply OnStop() { return 1; }
  virtual DkExecutorReply OnNotifyA() { return 1; }
  virtual DkExecutorReply OnNotifyB() { return 1; }
};
