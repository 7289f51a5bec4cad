// What the kernel still holds of an executor: breakpoints whose clear the
// kernel refuses, and the flag bytes of the execution requests.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "kernel/client_callbacks.h"
#include "kernel/execution.h"
#include "tests/support/fake_kernel.h"

namespace {

using fake::FakeKernel;

// A breakpoint that answers stops with a reply of its own, so a test sees
// whether a notification reached it.
class ReplyingBreakpoint : public DkBreakpoint {
 public:
  ReplyingBreakpoint(const DkLocation& location, int break_type) : DkBreakpoint(location, break_type) {}
  DkExecutorReply OnStop() override {
    ++stops;
    return 4;
  }
  DkExecutorReply OnNotifyA() override { return 5; }
  DkExecutorReply OnNotifyB() override { return 6; }
  int stops = 0;
};

// A kernel that remembers the executor each breakpoint was set with and
// refuses to clear the handles in `refused_`.
class HeldBreakpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_.Install();
    DkClientHandleSlot() = 0x31;
    kernel_.On<KernelEntry::SetBreakpoint>(
        [this](const DkBreakpointDescriptor*, uint32_t, void* executor, DkHandle* handle) -> DkResult {
          executors_.push_back(executor);
          *handle = next_handle_++;
          return 0;
        });
    kernel_.On<KernelEntry::ClearBreakpoint>([this](DkHandle h) -> DkResult {
      cleared_.push_back(h);
      return refused_.count(h) ? DkResult(7) : DkResult(0);
    });
  }

  // The kernel's notifications to the executor it holds, translated as the
  // client callback table does.
  static std::vector<uint32_t> Notify(void* executor) {
    return {client::ExecutorStop(executor), client::ExecutorNotifyA(executor), client::ExecutorNotifyB(executor)};
  }

  FakeKernel kernel_;
  std::vector<void*> executors_;
  std::vector<DkHandle> cleared_;
  std::set<DkHandle> refused_;
  DkHandle next_handle_ = 100;
  bool fail_second_ = true;
};

TEST_F(HeldBreakpointTest, ExecutorTheKernelStillHoldsOutlivesTheBreakpoint) {
  struct Case {
    const char* what;
    int type;
    std::set<DkHandle> refused;
  };
  const Case cases[] = {
      {"single kernel breakpoint refused", 1, {100}},
      {"type 4, first refused", 4, {100}},
      {"type 4, second refused", 4, {101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    executors_.clear();
    next_handle_ = 100;
    const size_t abandoned = AbandonedBreakpointCount();
    void* executor = nullptr;
    {
      ReplyingBreakpoint bp(DkLocation(1, 0x400), c.type);
      ASSERT_EQ(bp.Set(), 0);
      ASSERT_FALSE(executors_.empty());
      executor = executors_.front();
      for (void* e : executors_) EXPECT_EQ(e, executor) << "one executor for both kernel breakpoints";
      // While the breakpoint lives, the kernel's notifications reach it.
      EXPECT_EQ(Notify(executor), (std::vector<uint32_t>{5, 6, 7}));
      EXPECT_EQ(bp.stops, 1);
      refused_ = c.refused;
    }
    EXPECT_EQ(AbandonedBreakpointCount(), abandoned + 1);
    // A late notification after the breakpoint is gone: the default replies,
    // and no destroyed object is touched.
    EXPECT_EQ(Notify(executor), (std::vector<uint32_t>{1, 1, 1}));
  }
}

TEST_F(HeldBreakpointTest, BreakpointTheKernelLetGoOfLeavesNothingBehind) {
  const size_t abandoned = AbandonedBreakpointCount();
  for (int type : {1, 4}) {
    ReplyingBreakpoint bp(DkLocation(1, 0x400), type);
    ASSERT_EQ(bp.Set(), 0);
  }
  EXPECT_EQ(AbandonedBreakpointCount(), abandoned);
  EXPECT_EQ(cleared_, (std::vector<DkHandle>{100, 101, 102}));
}

TEST_F(HeldBreakpointTest, RetriedClearOfTypeFourClearsOnlyWhatIsStillSet) {
  {
    DkBreakpoint bp(DkLocation(1, 0x400), 4);
    ASSERT_EQ(bp.Set(), 0);
    refused_ = {101};
    EXPECT_EQ(bp.Clear(), 7);
    EXPECT_TRUE(bp.IsActive());
    EXPECT_EQ(cleared_, (std::vector<DkHandle>{100, 101}));
    // Still refused: a retry tries the second again, never the first.
    EXPECT_EQ(bp.Clear(), 7);
    EXPECT_EQ(cleared_, (std::vector<DkHandle>{100, 101, 101}));
    refused_.clear();
    EXPECT_EQ(bp.Clear(), 0);
    EXPECT_FALSE(bp.IsActive());
    EXPECT_EQ(cleared_, (std::vector<DkHandle>{100, 101, 101, 101}));
    // Set again: both kernel breakpoints anew, cleared once each.
    ASSERT_EQ(bp.Set(), 0);
    cleared_.clear();
    refused_ = {103};
  }
  // The destructor's clear: 102 goes, 103 is refused and stays the kernel's.
  EXPECT_EQ(cleared_, (std::vector<DkHandle>{102, 103}));
}

TEST_F(HeldBreakpointTest, FirstKernelBreakpointThatCouldNotBeUndoneIsClearedLater) {
  // The second kernel breakpoint fails and the kernel refuses to undo the
  // first: it is cleared before the next Set and by the destructor.
  kernel_.On<KernelEntry::SetBreakpoint>(
      [this](const DkBreakpointDescriptor* d, uint32_t, void* executor, DkHandle* handle) -> DkResult {
        if (d->kind == 2 && fail_second_) return 9;
        executors_.push_back(executor);
        *handle = next_handle_++;
        return 0;
      });
  DkBreakpoint bp(DkLocation(1, 0x400), 4);
  refused_ = {100};
  EXPECT_EQ(bp.Set(), 9);
  EXPECT_FALSE(bp.IsActive());
  EXPECT_EQ(cleared_, (std::vector<DkHandle>{100}));
  EXPECT_EQ(bp.Set(), 7) << "the lingering first is still refused";
  refused_.clear();
  fail_second_ = false;
  EXPECT_EQ(bp.Set(), 0);
  EXPECT_EQ(cleared_, (std::vector<DkHandle>{100, 100, 100}));
  EXPECT_TRUE(bp.IsActive());
}

// ---- flag bytes ----------------------------------------------------------------

TEST(ExecutionFlagBytes, RequestsPassTheFlagByteAsGiven) {
  FakeKernel kernel;
  kernel.Install();
  DkExecutor mine;
  for (uint8_t flag : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{0x80}, uint8_t{0xFF}}) {
    SCOPED_TRACE(int{flag});
    kernel.ClearCalls();
    mine.RequestA(flag);
    mine.RequestB(flag);
    mine.RequestC(flag);
    mine.RequestD(flag);
    RequestA(flag);
    RequestB(flag);
    RequestC(flag);
    RequestD(flag);
    for (KernelEntry e : {KernelEntry::ExecutionRequestA, KernelEntry::ExecutionRequestB,
                          KernelEntry::ExecutionRequestC, KernelEntry::ExecutionRequestD}) {
      EXPECT_EQ(kernel.ArgsOf(e, 0), (std::vector<uint64_t>{flag, flag})) << static_cast<int>(e);
    }
  }
}

}  // namespace
