// Execution control: executors, synchronous stops and breakpoints.
//
// The module asks the kernel to run or stop the program under debug through
// request entries and passes an executor object with each request; the
// kernel reports back by calling that object through the client callback
// table (entries 9, 10 and 8 reach OnStop, OnNotifyA and OnNotifyB). Kernel
// statuses are passed back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/kernel_types.h"
#include "kernel/locations.h"

class DkSourcePosition;

// An executor's answer to a notification, 0 to 7.
using DkExecutorReply = uint32_t;

// The kernel's numbering of an executor reply: 0 -> 0, 1 -> 1, 2..7 -> 3..8,
// anything else -> 1. The kernel value 2 is never produced.
constexpr uint32_t TranslateExecutorReply(DkExecutorReply reply) {
  return reply == 0 ? 0 : (reply >= 2 && reply <= 7) ? reply + 1 : 1;
}

class DkExecutor {
 public:
  virtual ~DkExecutor() = default;
  virtual DkExecutorReply OnStop() { return 1; }
  virtual DkExecutorReply OnNotifyA() { return 1; }
  virtual DkExecutorReply OnNotifyB() { return 1; }

  // Execution requests with this object as the executor. The flag byte
  // reaches the kernel as given (the kernel gives its values meaning).
  DkResult RequestA(uint8_t flag);
  DkResult RequestB(uint8_t flag);
  DkResult RequestC(uint8_t flag);
  DkResult RequestD(uint8_t flag);
  DkResult RequestE();
  DkResult RequestF();
  DkResult Stop();

  // The executor the free request functions pass; lives as long as the module.
  static DkExecutor& Default();
};

// The same requests with the default executor.
DkResult RequestA(uint8_t flag);
DkResult RequestB(uint8_t flag);
DkResult RequestC(uint8_t flag);
DkResult RequestD(uint8_t flag);
DkResult RequestE();
DkResult RequestF();
DkResult Stop();

DkResult ExecutionRequestWithLocations(const DkLocation& location);
// An empty vector passes count 0 and no array.
DkResult ExecutionRequestWithLocations(const std::vector<DkLocation>& locations);
DkResult ExecutionRequestWithSourcePosition(const DkSourcePosition& position);
bool QueryExecutionA();
bool QueryExecutionB();
uint64_t GetExecutionValue64();
int32_t ExecutionEntry21(int32_t argument);
int32_t ExecutionEntry31(int32_t argument);
int32_t ExecutionEntry34(int32_t argument);

// An executor that requests a stop and waits until the kernel reports it.
class SyncronousStopper : public DkExecutor {
 public:
  DkExecutorReply OnStop() override;
  // Requests the stop and polls for it in 100-millisecond sleeps, at most
  // `milliseconds` (in whole steps of 100). 0 when stopped (or when the
  // kernel answers the request with -1), -1 on time-out.
  DkResult WaitUntilStopped(int milliseconds);
  bool Stopped() const { return stopped_ != 0; }

 private:
  volatile uint8_t stopped_ = 0;
};

// Stops the target and waits at most `seconds`. A stopper whose wait timed
// out is kept alive (the kernel may still report the stop to it later), so a
// late report never reaches a destroyed object.
DkResult StopSynchronously(int seconds);
// Stoppers kept after a time-out (for tests and diagnostics).
size_t AbandonedStopperCount();

// How the waiting loop sleeps; tests may replace it. Null restores the
// platform's sleep.
using DkSleepFunction = void (*)(uint32_t milliseconds);
void SetSleepFunction(DkSleepFunction sleep);

struct DkBreakpointState;

// A breakpoint the module places: one kernel breakpoint for break types 1
// to 3 (kernel kinds 0 to 2), two for type 4 (kinds 1 and 2). All live
// breakpoints are listed process-wide in creation order.
//
// The kernel is given a relay executor that lives in the breakpoint's state
// and hands each notification to the breakpoint's OnStop, OnNotifyA or
// OnNotifyB. Clear clears each kernel breakpoint once: after a refusal a
// retry (or the destructor) clears only those the kernel still holds.
class DkBreakpoint : public DkExecutor {
 public:
  DkBreakpoint();
  DkBreakpoint(const DkLocation& location, int break_type);
  // Clears an active breakpoint in the kernel first. When the kernel refuses,
  // it still holds the relay: the state is kept alive and its notifications
  // are answered with the executor defaults from then on.
  ~DkBreakpoint() override;
  DkBreakpoint(const DkBreakpoint&) = delete;
  DkBreakpoint& operator=(const DkBreakpoint&) = delete;

  DkResult Set();
  DkResult Clear();
  bool IsActive() const;

  DkLocation GetLocation() const;
  // -1 while active or for a location the kernel finds invalid.
  int SetLocation(const DkLocation& location);
  int GetBreakType() const;
  // -1 while active; no range check (Set refuses types outside 1 to 4).
  int SetBreakType(int break_type);
  // The stored description, or the kernel plug-in's name when none is set.
  std::string GetDescription() const;
  void SetDescription(const std::string& description);
  bool GetOption() const;
  void SetOption(bool option);

  // Appends every live breakpoint in creation order.
  static void GetAllBreakpoints(std::vector<DkBreakpoint*>& out);
  static bool IsTypeSupported(int break_type);

 private:
  DkBreakpointState* state_;
};

// States kept after a breakpoint was destroyed while the kernel refused to
// clear it (for tests and diagnostics).
size_t AbandonedBreakpointCount();
