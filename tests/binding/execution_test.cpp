// Execution requests, the synchronous stop and breakpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "kernel/client_callbacks.h"
#include "kernel/code_items.h"
#include "kernel/execution.h"
#include "tests/support/fake_kernel.h"

namespace {

using fake::FakeKernel;

// g_sleeps counts the steps of a synchronous wait, and g_on_sleep lets a test act between two
// checks, as a kernel thread would.
int g_sleeps = 0;
std::function<void()> g_on_sleep;
void CountingSleep(uint32_t ms) {
  // Every wait step must be 100 ms; the step counts below rest on this.
  EXPECT_EQ(ms, 100u);
  ++g_sleeps;
  if (g_on_sleep) g_on_sleep();
}

// Each case gets an installed fake kernel, client handle 0x31 and the counting sleep. The fake
// kernel's stop request records the executor it was handed and answers stop_answer_.
class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_.Install();
    DkClientHandleSlot() = 0x31;
    g_sleeps = 0;
    g_on_sleep = nullptr;
    SetSleepFunction(&CountingSleep);
    PluginInfoSourceSlot() = nullptr;  // no plug-in started
    // Remember the executor each stop request carries.
    kernel_.On<KernelEntry::RequestStop>([this](uint32_t, void* executor) {
      stop_executor_ = executor;
      return stop_answer_;
    });
  }
  // The sleep hook and plug-in info source are process-wide, so they are reset here or they would
  // leak into later tests.
  void TearDown() override {
    SetSleepFunction(nullptr);
    PluginInfoSourceSlot() = nullptr;
  }

  FakeKernel kernel_;
  void* stop_executor_ = nullptr;
  DkResult stop_answer_ = 0;
};

// A -1 answer to the stop request is taken as already stopped: 0 with no wait.
TEST_F(ExecutionTest, StopAnsweredWithMinusOneReturnsAtOnce) {
  stop_answer_ = -1;
  EXPECT_EQ(StopSynchronously(5), 0);
  EXPECT_EQ(g_sleeps, 0);
}

// The stop arrives from another thread during the second sleep, so the wait ends after exactly 2
// steps. A stopper that saw its stop is not abandoned.
TEST_F(ExecutionTest, StopReportedDuringTheWaitEndsItAtTheNextCheck) {
  g_on_sleep = [this] {
    if (g_sleeps != 2) return;
    // The kernel reports the stop from its own thread.
    std::thread kernel_thread([this] { client::ExecutorStop(stop_executor_); });
    kernel_thread.join();
  };
  // The abandoned count is process-wide and never shrinks, so each case compares against its own
  // baseline.
  const size_t abandoned = AbandonedStopperCount();  // kept by earlier cases, for good
  EXPECT_EQ(StopSynchronously(5), 0);
  EXPECT_EQ(g_sleeps, 2);
  EXPECT_EQ(AbandonedStopperCount(), abandoned);
}

// With int max seconds, milliseconds computed in int would overflow, possibly to a negative limit
// that never sleeps. Here the first sleep reports the stop, so the result is 0 after 1 step.
TEST_F(ExecutionTest, HugeLimitWaitsInsteadOfWrappingRound) {
  // seconds × 1000 does not fit an int: the wait must still be a long one,
  // here ended by the stop report after the first sleep.
  g_on_sleep = [this] { client::ExecutorStop(stop_executor_); };
  EXPECT_EQ(StopSynchronously(std::numeric_limits<int>::max()), 0);
  EXPECT_EQ(g_sleeps, 1);
  g_sleeps = 0;
  g_on_sleep = nullptr;
  // int min seconds gives a negative limit: -1 at once, no sleep.
  EXPECT_EQ(StopSynchronously(std::numeric_limits<int>::min()), -1) << "a negative limit does not sleep";
  EXPECT_EQ(g_sleeps, 0);
}

// A stop reported inside the request itself is seen before the first sleep.
TEST_F(ExecutionTest, StopBeforeTheFirstSleep) {
  kernel_.On<KernelEntry::RequestStop>([](uint32_t, void* executor) {
    client::ExecutorStop(executor);  // reported from within the request
    return DkResult(0);
  });
  EXPECT_EQ(StopSynchronously(5), 0);
  EXPECT_EQ(g_sleeps, 0);
}

// A partial step still sleeps once more: 250 ms gives 3 steps (100, 200, 300), and 5000 ms gives
// 50. A limit of 0 or below times out without sleeping.
TEST_F(ExecutionTest, TimeOutCountsWholeSteps) {
  struct Case {
    int milliseconds;
    int sleeps;
  };
  for (Case c : {Case{5000, 50}, Case{250, 3}, Case{100, 1}, Case{0, 0}, Case{-5, 0}}) {
    g_sleeps = 0;
    SyncronousStopper stopper;
    EXPECT_EQ(stopper.WaitUntilStopped(c.milliseconds), -1) << c.milliseconds;
    EXPECT_EQ(g_sleeps, c.sleeps) << c.milliseconds;
  }
}

// 1 second is 10 steps of 100 ms, then -1. The kernel still holds the stopper, so it is kept as
// abandoned rather than destroyed. A late stop report then answers 1 instead of touching freed
// memory.
TEST_F(ExecutionTest, TimedOutStopperOutlivesALateReport) {
  const size_t abandoned = AbandonedStopperCount();
  EXPECT_EQ(StopSynchronously(1), -1);
  EXPECT_EQ(g_sleeps, 10);
  EXPECT_EQ(AbandonedStopperCount(), abandoned + 1);
  // The kernel still holds the stopper and reports the stop late: harmless.
  EXPECT_EQ(client::ExecutorStop(stop_executor_), 1u);
}

// With no hook the real sleep runs; the case only checks that the timeout result is -1.
TEST_F(ExecutionTest, RealSleepingWait) {
  SetSleepFunction(nullptr);
  SyncronousStopper stopper;
  EXPECT_EQ(stopper.WaitUntilStopped(100), -1);
}

// A request's arguments sit in this order: flag, client handle, executor. RequestE has no flag, so
// its executor is argument 1. Free functions pass the default executor.
TEST_F(ExecutionTest, RequestsCarryTheExecutorAndClient) {
  DkExecutor mine;
  mine.RequestA(true);
  mine.RequestD(false);
  mine.RequestE();
  RequestB(true);  // the default executor
  auto a = kernel_.CallsTo(KernelEntry::ExecutionRequestA);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].args[0].value, 1u);
  EXPECT_EQ(a[0].args[1].value, 0x31u);
  EXPECT_EQ(a[0].args[2].value, reinterpret_cast<uintptr_t>(&mine));
  EXPECT_EQ(kernel_.CallsTo(KernelEntry::ExecutionRequestD)[0].args[0].value, 0u);
  EXPECT_EQ(kernel_.CallsTo(KernelEntry::ExecutionRequestE)[0].args[1].value, reinterpret_cast<uintptr_t>(&mine));
  EXPECT_EQ(kernel_.CallsTo(KernelEntry::ExecutionRequestB)[0].args[2].value,
            reinterpret_cast<uintptr_t>(&DkExecutor::Default()));
}

// Locations go to the kernel as a count plus records. One location is a one-record list, and an
// empty list sends count 0 with null records. The kernel's result, here 7, is returned as is.
TEST_F(ExecutionTest, RequestWithLocations) {
  std::vector<std::vector<std::pair<int32_t, uint64_t>>> seen;
  kernel_.On<KernelEntry::ExecutionRequestWithLocations>([&](uint32_t count, const DkLocationRecord* records) {
    std::vector<std::pair<int32_t, uint64_t>> s;
    if (count == 0) {
      EXPECT_EQ(records, nullptr);
    }
    for (uint32_t i = 0; i < count; ++i) s.emplace_back(records[i].zone, records[i].address);
    seen.push_back(s);
    return DkResult(7);
  });
  EXPECT_EQ(ExecutionRequestWithLocations(DkLocation(2, 0x20)), 7);
  EXPECT_EQ(ExecutionRequestWithLocations(std::vector<DkLocation>{DkLocation(1, 0x10), DkLocation(3, 0x30)}), 7);
  EXPECT_EQ(ExecutionRequestWithLocations(std::vector<DkLocation>{}), 7);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::vector<std::pair<int32_t, uint64_t>>{{2, 0x20}}));
  EXPECT_EQ(seen[1], (std::vector<std::pair<int32_t, uint64_t>>{{1, 0x10}, {3, 0x30}}));
  EXPECT_TRUE(seen[2].empty());

  kernel_.On<KernelEntry::ExecutionRequestWithSourcePosition>([](const DkSourcePositionRecord* r) {
    EXPECT_EQ(r->line, 12u);
    EXPECT_EQ(r->column, 4u);
    EXPECT_STREQ(r->file, "main.c");
    return DkResult(0);
  });
  EXPECT_EQ(ExecutionRequestWithSourcePosition(DkSourcePosition(12, 4, "main.c")), 0);
  // The 64-bit value is read through an out-pointer the kernel fills.
  kernel_.On<KernelEntry::GetExecutionValue64>([](uint64_t* v) { *v = 0x123456789ull; });
  EXPECT_EQ(GetExecutionValue64(), 0x123456789ull);
}

// ---- breakpoints -------------------------------------------------------------

struct KernelBreakpoint {
  // One kernel SetBreakpoint call as the fake saw it; a null description is stored as "".
  int32_t kind;
  int32_t zone;
  uint64_t address;
  std::string description;
  uint8_t option;
  void* executor;  // the object the kernel calls back (entries 8 to 10)
};

// The fake kernel checks the client handle and fails with 9 for fail_kind_. Otherwise it records
// the call and hands out handles from 100 up. Clears are recorded and answer clear_status_, and
// address 0 is an invalid location.
class BreakpointTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    kernel_.On<KernelEntry::SetBreakpoint>([this](const DkBreakpointDescriptor* d, uint32_t client,
                                                 void* executor, DkHandle* handle) -> DkResult {
      EXPECT_EQ(client, 0x31u);
      if (fail_kind_ == d->kind) return 9;
      set_.push_back({d->kind, d->zone, d->address, d->description ? d->description : "", d->option, executor});
      *handle = next_handle_++;
      return 0;
    });
    kernel_.On<KernelEntry::ClearBreakpoint>([this](DkHandle h) -> DkResult {
      cleared_.push_back(h);
      return clear_status_;
    });
    kernel_.On<KernelEntry::IsLocationValid>([](const DkLocationRecord* r) { return DkBool(r->address != 0); });
  }
  std::vector<KernelBreakpoint> set_;
  std::vector<DkHandle> cleared_;
  int32_t fail_kind_ = -1;
  DkResult clear_status_ = 0;
  DkHandle next_handle_ = 100;
};

// A breakpoint that answers the kernel's stop report with its own reply.
class StoppingBreakpoint : public DkBreakpoint {
 public:
  static constexpr DkExecutorReply kReply = 4;
  using DkBreakpoint::DkBreakpoint;
  DkExecutorReply OnStop() override { return kReply; }
};

// Break types map to kernel kinds: 1→0, 2→1, 3→2, and 4 sets both 1 and 2. Each kernel breakpoint
// carries the breakpoint itself as executor, so a stop report returns its translated own reply.
TEST_F(BreakpointTest, BreakTypesMapToKernelKinds) {
  struct Case {
    int type;
    std::vector<int32_t> kinds;
  };
  for (const Case& c : {Case{1, {0}}, Case{2, {1}}, Case{3, {2}}, Case{4, {1, 2}}}) {
    set_.clear();
    cleared_.clear();
    StoppingBreakpoint bp(DkLocation(7, 0x400), c.type);
    bp.SetDescription("here");
    bp.SetOption(true);
    ASSERT_EQ(bp.Set(), 0);
    EXPECT_TRUE(bp.IsActive());
    std::vector<int32_t> kinds;
    for (const auto& k : set_) {
      kinds.push_back(k.kind);
      EXPECT_EQ(k.zone, 7);
      EXPECT_EQ(k.address, 0x400u);
      // The executor the kernel gets is the breakpoint's own: its stop
      // report reaches the breakpoint.
      ASSERT_NE(k.executor, nullptr);
      EXPECT_EQ(client::ExecutorStop(k.executor), TranslateExecutorReply(StoppingBreakpoint::kReply));
      EXPECT_EQ(k.description, "here");
      EXPECT_EQ(k.option, 1);
    }
    EXPECT_EQ(kinds, c.kinds) << c.type;
    EXPECT_EQ(bp.Set(), 0);  // already active: nothing more
    EXPECT_EQ(set_.size(), c.kinds.size());
    ASSERT_EQ(bp.Clear(), 0);
    EXPECT_EQ(cleared_.size(), c.kinds.size());
    EXPECT_FALSE(bp.IsActive());
  }
}

// With type 4 and kind 2 failing, the already set kind-1 handle 100 is cleared. Set returns 9 and
// leaves the breakpoint inactive.
TEST_F(BreakpointTest, SecondKernelBreakpointFailing) {
  DkBreakpoint bp(DkLocation(1, 0x400), 4);
  fail_kind_ = 2;
  EXPECT_EQ(bp.Set(), 9);
  EXPECT_FALSE(bp.IsActive());
  EXPECT_EQ(cleared_, (std::vector<DkHandle>{100}));  // the first was undone
}

// An unknown type is accepted by the setter but fails Set with -1, before any kernel call. While
// the breakpoint is active, type and location are locked but the description is not. A refused
// clear (3) keeps it active.
TEST_F(BreakpointTest, ChangesWhileActiveAndBadTypes) {
  DkBreakpoint bp(DkLocation(1, 0x400), 1);
  EXPECT_EQ(bp.SetBreakType(7), 0);
  kernel_.ClearCalls();
  EXPECT_EQ(bp.Set(), -1);
  EXPECT_TRUE(kernel_.Calls().empty());
  ASSERT_EQ(bp.SetBreakType(1), 0);
  ASSERT_EQ(bp.Set(), 0);
  EXPECT_EQ(bp.SetBreakType(2), -1);
  EXPECT_EQ(bp.SetLocation(DkLocation(1, 0x500)), -1);
  bp.SetDescription("changed");  // allowed while active
  EXPECT_EQ(bp.GetDescription(), "changed");
  EXPECT_EQ(bp.GetLocation().GetAddress(), 0x400u);
  clear_status_ = 3;
  EXPECT_EQ(bp.Clear(), 3);
  EXPECT_TRUE(bp.IsActive());
  clear_status_ = 0;
  ASSERT_EQ(bp.Clear(), 0);
  // The location is checked with the kernel; address 0 is rejected here.
  EXPECT_EQ(bp.SetLocation(DkLocation(1, 0)), -1);  // invalid
  EXPECT_EQ(bp.SetLocation(DkLocation(1, 0x500)), 0);
  EXPECT_EQ(bp.GetLocation().GetAddress(), 0x500u);
}

TEST_F(BreakpointTest, DestroyingAnActiveBreakpointClearsIt) {
  {
    DkBreakpoint bp(DkLocation(1, 0x400), 4);
    ASSERT_EQ(bp.Set(), 0);
    // GetAllBreakpoints appends, keeping what the vector already held.
    std::vector<DkBreakpoint*> all = {nullptr};
    DkBreakpoint::GetAllBreakpoints(all);
    EXPECT_EQ(all, (std::vector<DkBreakpoint*>{nullptr, &bp}));
  }
  // The destructor clears both kernel breakpoints of type 4 and removes the breakpoint from the
  // list.
  EXPECT_EQ(cleared_, (std::vector<DkHandle>{100, 101}));
  std::vector<DkBreakpoint*> all;
  DkBreakpoint::GetAllBreakpoints(all);
  EXPECT_TRUE(all.empty());
}

TEST_F(BreakpointTest, DescriptionDefaultsToThePluginName) {
  DkBreakpoint bp(DkLocation(1, 0x400), 1);
  // An empty description falls back to the plug-in name, looked up at call time, so the name
  // appears once a source is set and is sent with Set.
  EXPECT_EQ(bp.GetDescription(), "");  // no plug-in known
  PluginInfoSourceSlot() = [](PluginInfo* info) {
    info->name = "DpKernelPlugin";
    info->version = "1.0";
  };
  EXPECT_EQ(bp.GetDescription(), "DpKernelPlugin");
  ASSERT_EQ(bp.Set(), 0);
  EXPECT_EQ(set_.at(0).description, "DpKernelPlugin");
}

TEST_F(BreakpointTest, TypeSupport) {
  struct Case {
    bool kind1, kind2;
    bool type4;
  };
  for (Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    // Kind 0 is always supported here. Type 4 needs both kinds 1 and 2, and types 0 and 5 are
    // never supported.
    kernel_.On<KernelEntry::IsBreakpointKindSupported>(
        [c](int32_t kind) { return DkBool(kind == 0 || (kind == 1 && c.kind1) || (kind == 2 && c.kind2)); });
    EXPECT_EQ(DkBreakpoint::IsTypeSupported(4), c.type4);
    EXPECT_EQ(DkBreakpoint::IsTypeSupported(2), c.kind1);
    EXPECT_EQ(DkBreakpoint::IsTypeSupported(3), c.kind2);
    EXPECT_TRUE(DkBreakpoint::IsTypeSupported(1));
  }
  EXPECT_FALSE(DkBreakpoint::IsTypeSupported(0));
  EXPECT_FALSE(DkBreakpoint::IsTypeSupported(5));
}

}  // namespace
