// Memory running out while a wrapper takes over a kernel handle: the
// allocation failure reaches the caller, and every handle the kernel has
// handed out is still given back exactly once.
//
// This binary replaces the global allocation functions so that one chosen
// allocation can be made to fail; nothing else in it depends on that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "kernel/code_items.h"
#include "kernel/contexts.h"
#include "kernel/types.h"
#include "kernel/ules.h"
#include "kernel/values.h"
#include "tests/kernel_lib/kernel_fixture.h"

namespace {

// The allocation to fail: the (skip + 1)-th one from now whose size is
// `size` (0: any size). Disarmed once it has failed.
struct PlannedFailure {
  bool armed = false;
  size_t size = 0;
  int skip = 0;
};
PlannedFailure g_failure;

void* Allocate(size_t size) {
  if (g_failure.armed && (g_failure.size == 0 || g_failure.size == size) && g_failure.skip-- == 0) {
    g_failure.armed = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

void FailAllocation(size_t size = 0, int skip = 0) { g_failure = PlannedFailure{true, size, skip}; }

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kernel_lib_test {
namespace {

using K = KernelEntry;

class OutOfMemoryTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    k.Returns<K::GetDefaultContext>(0xD0);
  }
  void TearDown() override { g_failure = PlannedFailure(); }
};

TEST_F(OutOfMemoryTest, AHandleTakenOverIsGivenBackWhenItsBlockCannotBeMade) {
  struct Case {
    const char* what;
    K hands_out;  // the entry whose handle the wrapper takes over
    std::function<void()> make;
    K gives_back;
  };
  const std::vector<Case> cases = {
      {"owned context", K::CreateContextFromValue, [] { DkContext::FromValue(4); }, K::ReleaseContext},
      {"derived context", K::DeriveContext, [] { DkContext::FromHandle(0x55).Derive(); }, K::ReleaseContext},
      {"type info", K::GetTypeInfo, [] { DkCType(0x31).GetTypeInfo(); }, K::ReleaseTypeInfo},
      {"context code item", K::GetContextCodeItem, [] { DkContext::FromHandle(0x55).GetCodeItem(); },
       K::ReleaseCodeItem},
      {"next code item", K::GetNextCodeItem, [] { DkCodeItem(0).NextItem(); }, K::ReleaseCodeItem},
  };
  // Each entry hands out 0x71 and plans the failure of the very next
  // allocation: the block that was to own the handle.
  k.On<K::CreateContextFromValue>([](int32_t) -> DkHandle { return FailAllocation(), 0x71; });
  k.On<K::DeriveContext>([](DkHandle) -> DkHandle { return FailAllocation(), 0x71; });
  k.On<K::GetTypeInfo>([](DkHandle) -> DkHandle { return FailAllocation(), 0x71; });
  k.On<K::GetContextCodeItem>([](DkHandle) -> DkHandle { return FailAllocation(), 0x71; });
  k.On<K::GetNextCodeItem>([](DkHandle) -> DkHandle { return FailAllocation(), 0x71; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    k.ClearCalls();
    EXPECT_THROW(c.make(), std::bad_alloc);
    EXPECT_EQ(k.CountOf(c.hands_out), 1u);
    EXPECT_EQ(Args(c.gives_back), Handles{0x71}) << Trace();
    EXPECT_EQ(k.CountOf(K::GetCodeItemInfo), 0u) << "no record read for an item that was never made";
  }
}

TEST_F(OutOfMemoryTest, FirstItemOfABlockIsGivenBackWhenItCannotBeWrapped) {
  k.On<K::GetFirstCodeItem>([](DkHandle, DkHandle* item) {
    *item = 0x72;
    FailAllocation();
  });
  DkCodeBlock block(0x10);
  EXPECT_THROW(block.FirstItem(), std::bad_alloc);
  EXPECT_EQ(Args(K::ReleaseCodeItem), Handles{0x72});
}

TEST_F(OutOfMemoryTest, CodeBlocksNotYetWrappedAreGivenBackWhenMemoryRunsOutPartWay) {
  k.On<K::GetCodeBlocksAt>([](const DkLocationRecord*, uint32_t* count, DkCodeBlockList**) -> DkResult {
    *count = 3;
    return 0;
  });
  // The second of the three blocks cannot be made.
  k.On<K::GetCodeBlockHandles>([](DkCodeBlockList*, DkHandle* blocks) {
    blocks[0] = 0x51;
    blocks[1] = 0x52;
    blocks[2] = 0x53;
    FailAllocation(sizeof(DkCodeBlockBlock), 1);
  });
  {
    std::vector<DkCodeBlock> blocks;
    EXPECT_THROW(GetCodeBlocks(DkLocation(1, 0x100), blocks), std::bad_alloc);
  }
  Handles released = Args(K::ReleaseCodeBlock);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (Handles{0x51, 0x52, 0x53})) << Trace();
}

// A ULE's code items arrive as one kernel array; memory running out while
// the second of three is wrapped must give each item back exactly once,
// whether the items are asked for directly or through the expansion of a
// source position.
TEST_F(OutOfMemoryTest, UleCodeItemsNotYetWrappedAreGivenBackOnceWhenMemoryRunsOutPartWay) {
  k.On<K::FreeCodeItemArray>([](DkHandle* items) { delete[] items; });
  k.On<K::CreateSourceUle>([](const DkSourcePositionRecord*) -> DkHandle { return 0x40; });
  k.On<K::GetUleCodeItems>([](DkHandle, DkHandle** items) -> uint32_t {
    *items = NewArray({0x61, 0x62, 0x63});
    FailAllocation(sizeof(DkCodeItemBlock), 1);
    return 3;
  });
  struct Case {
    const char* what;
    std::function<void()> ask;
  };
  const Case cases[] = {
      {"code items of a source ULE",
       [] {
         std::vector<DkCodeItem> items;
         DkSourceUle(DkSourcePosition(7, 1, "main.c")).GetCodeItems(items);
       }},
      {"expansion of a source position",
       [] {
         std::vector<DkSourceUle> ules;
         ExpandSourcePosition(DkSourcePosition(7, 1, "main.c"), ules);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    k.ClearCalls();
    EXPECT_THROW(c.ask(), std::bad_alloc);
    Handles released = Args(K::ReleaseCodeItem);
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (Handles{0x61, 0x62, 0x63})) << Trace();
    EXPECT_EQ(k.CountOf(K::FreeCodeItemArray), 1u);
  }
}

}  // namespace
}  // namespace kernel_lib_test
