// Execution contexts: who gives a context handle back, the handle-0 guards,
// source ranges, and the location access callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/code_items.h"
#include "kernel/contexts.h"
#include "tests/kernel_lib/kernel_fixture.h"

namespace kernel_lib_test {
namespace {

using K = KernelEntry;

// Fixes the handle each context-producing entry returns, so a test can tell from a wrapper's
// handle which entry produced it.
class ContextTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    k.Returns<K::GetDefaultContext>(0xD0);
    k.Returns<K::GetSpecialContextA>(0xA0);
    k.Returns<K::GetSpecialContextB>(0xB0);
    k.Returns<K::CreateContext>(0xC1);
    k.Returns<K::CreateContextFromValue>(0xC2);
    k.Returns<K::DeriveContext>(0xC3);
  }
};

// Handles from CreateContext, CreateContextFromValue and DeriveContext are released once, when the
// last copy goes. Default, special, FromHandle and Empty handles are never released.
TEST_F(ContextTest, OwnedHandlesGoBackOnceWithTheLastCopyKernelHandlesNever) {
  struct Case {
    const char* way;
    std::function<DkContext()> make;
    DkHandle handle;
    std::optional<K> asked;  // the entry that hands the handle out
    bool owned;
  };
  const std::vector<Case> cases = {
      {"default", [] { return DkContext(); }, 0xD0, K::GetDefaultContext, false},
      {"FromHandle", [] { return DkContext::FromHandle(0x55); }, 0x55, std::nullopt, false},
      {"SpecialContextA", [] { return DkContext::SpecialContextA(); }, 0xA0, K::GetSpecialContextA, false},
      {"SpecialContextB", [] { return DkContext::SpecialContextB(); }, 0xB0, K::GetSpecialContextB, false},
      {"from an int", [] { return DkContext(42); }, 0xC1, K::CreateContext, true},
      {"FromValue", [] { return DkContext::FromValue(43); }, 0xC2, K::CreateContextFromValue, true},
      {"Derive", [] { return DkContext::FromHandle(0x55).Derive(); }, 0xC3, K::DeriveContext, true},
      {"Empty", [] { return DkContext::Empty(); }, 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    k.ClearCalls();
    {
      DkContext first = c.make();
      EXPECT_EQ(first.GetHandle(), c.handle);
      if (c.asked) {
        EXPECT_EQ(k.CountOf(*c.asked), 1u);
      }
      {
        DkContext copy(first);
        // Starting from Empty and assigning adds a third sharer. A ShareCount of 3 shows that
        // copies and assignment share one count instead of duplicating the handle.
        DkContext assigned = DkContext::Empty();
        assigned = copy;
        EXPECT_EQ(assigned.ShareCount(), 3u);
      }
      EXPECT_EQ(k.CountOf(K::ReleaseContext), 0u) << "released while a copy still holds it";
    }
    // Only owned rows expect exactly one ReleaseContext, carrying the handle that the creating
    // entry returned.
    EXPECT_EQ(Args(K::ReleaseContext), c.owned ? Handles{c.handle} : Handles{}) << Trace();
  }
  // CreateContext names this client; the number passes through.
  k.ClearCalls();
  DkContext made(42);
  auto create = k.CallsTo(K::CreateContext);
  ASSERT_EQ(create.size(), 1u);
  // kClient comes first, then the number 42 as given.
  EXPECT_EQ(create[0].args[0].value, kClient);
  EXPECT_EQ(create[0].args[1].value, 42u);
  // Creating from an int does not derive. Derive on that context then passes its handle, 0xC1.
  EXPECT_EQ(Args(K::DeriveContext), Handles{});
  DkContext derived = made.Derive();
  EXPECT_EQ(Args(K::DeriveContext), Handles{0xC1});
}

TEST_F(ContextTest, DefaultContextIsAskedForEveryTime) {
  DkContext a;
  DkContext b;
  // Two default constructions make two calls, so the default handle is not cached between
  // wrappers.
  EXPECT_EQ(k.CountOf(K::GetDefaultContext), 2u);
}

// Every operation on an Empty context returns -1 or false and leaves its location argument
// unchanged, without any kernel call.
TEST_F(ContextTest, HandleZeroAnswersWithoutAskingTheKernel) {
  DkContext none = DkContext::Empty();
  DkLocation location(3, 0x30);
  EXPECT_EQ(none.GetLocation(location), -1);
  EXPECT_EQ(location.GetAddress(), 0x30u);
  EXPECT_EQ(none.SetLocation(location), -1);
  EXPECT_FALSE(none.GetFlag());
  EXPECT_EQ(none.Access0(location, 1, 2, 3, 4), -1);
  EXPECT_EQ(none.Access7(location, 1, 2, 3, 4), -1);
  EXPECT_EQ(DkContext::QueryA(none), -1);
  EXPECT_EQ(DkContext::QueryB(none), -1);
  EXPECT_TRUE(k.Calls().empty()) << Trace();
}

TEST_F(ContextTest, GetLocationWritesOnlyOnSuccess) {
  DkContext context = DkContext::FromHandle(0x55);
  DkResult status = 0;
  // The stub always writes zone 4 and address 0x4000. The wrapper copies them into location only
  // on status 0, so status 9 leaves (1, 0x10) in place.
  k.On<K::GetContextLocation>([&status](DkHandle, DkLocationRecord* out) -> DkResult {
    *out = DkLocationRecord{4, 0, 0x4000};
    return status;
  });
  DkLocation location(1, 0x10);
  status = 9;
  EXPECT_EQ(context.GetLocation(location), 9);
  EXPECT_EQ(location.GetZone(), 1);
  EXPECT_EQ(location.GetAddress(), 0x10u);
  status = 0;
  EXPECT_EQ(context.GetLocation(location), 0);
  EXPECT_EQ(location.GetZone(), 4);
  EXPECT_EQ(location.GetAddress(), 0x4000u);
  EXPECT_EQ(Args(K::GetContextLocation), (Handles{0x55, 0x55}));

  // SetLocation hands the record over.
  k.On<K::SetContextLocation>([](DkHandle, const DkLocationRecord* in) -> int32_t {
    return in->zone == 4 && in->address == 0x4000 ? 17 : -5;
  });
  // 17 comes back only if the record carries zone 4 and address 0x4000, the values the successful
  // GetLocation stored.
  EXPECT_EQ(context.SetLocation(location), 17);
}

// GetLocationText reads the location first and formats it only when that succeeds, passing a
// 4096-byte buffer. If either step fails, it returns false and leaves text as it was.
TEST_F(ContextTest, LocationTextNeedsBothALocationAndAText) {
  DkContext context = DkContext::FromHandle(0x55);
  DkResult location_status = 0;
  DkBool formatted = 1;
  std::string kernel_text = "main.c:12";
  k.On<K::GetContextLocation>([&](DkHandle, DkLocationRecord* out) -> DkResult {
    *out = DkLocationRecord{2, 0, 0x200};
    return location_status;
  });
  k.On<K::FormatLocation>([&](const DkLocationRecord* in, uint32_t size, char* buffer) -> DkBool {
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(in->address, 0x200u);
    if (formatted) std::memcpy(buffer, kernel_text.data(), std::min<size_t>(kernel_text.size(), size));
    return formatted;
  });

  std::string text = "unchanged";
  location_status = 3;
  EXPECT_FALSE(context.GetLocationText(text));
  EXPECT_EQ(k.CountOf(K::FormatLocation), 0u);
  location_status = 0;
  formatted = 0;
  EXPECT_FALSE(context.GetLocationText(text));
  EXPECT_EQ(text, "unchanged");
  formatted = 1;
  EXPECT_TRUE(context.GetLocationText(text));
  EXPECT_EQ(text, "main.c:12");
  // A text that fills the whole buffer without an end is cut, not overrun.
  kernel_text.assign(5000, 'x');
  EXPECT_TRUE(context.GetLocationText(text));
  EXPECT_EQ(text, std::string(4095, 'x'));
}

// Scripts one GetContextSourceRanges answer: its return value, the position count it reports, and
// how many ranges it allocates.
struct RangeScript {
  int32_t result;
  uint32_t count;
  size_t entries;  // entries the kernel's array holds
};

TEST_F(ContextTest, SourceRangesCountTwoPositionsPerRange) {
  struct Case {
    RangeScript script;
    int answer;
    size_t ranges;  // ranges expected when the answer is not 0
  };
  // A count of 4 gives 2 ranges, 2 gives 1, and 3 gives 2. A result of 0 or below gives an answer
  // of 0 and leaves the vector alone.
  for (Case c : {Case{{3, 4, 2}, 2, 2}, Case{{1, 2, 1}, 1, 1}, Case{{2, 3, 2}, 2, 2}, Case{{0, 4, 2}, 0, 0},
                 Case{{-1, 4, 2}, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "result " << c.script.result << " count " << c.script.count);
    k.ClearCalls();
    DkContextSourceRange* handed_out = nullptr;
    k.On<K::GetContextSourceRanges>([&](DkHandle, uint32_t* count, DkContextSourceRange** out) -> int32_t {
      if (c.script.result <= 0) return c.script.result;  // nothing handed out on failure
      handed_out = new DkContextSourceRange[c.script.entries];
      for (size_t e = 0; e < c.script.entries; ++e) {
        uint32_t n = static_cast<uint32_t>(e);
        handed_out[e] = {10 * n + 1, 1, NewText("s" + std::to_string(e) + ".c"),
                         10 * n + 5, 2, NewText("e" + std::to_string(e) + ".c")};
      }
      *count = c.script.count;
      *out = handed_out;
      return c.script.result;
    });
    k.On<K::FreeContextSourceRanges>([](DkContextSourceRange* ranges) { delete[] ranges; });

    std::vector<DkSourceRange> ranges(1);  // a placeholder that must go on success
    EXPECT_EQ(DkContext::FromHandle(0x55).GetSourceRanges(ranges), c.answer);
    if (c.answer == 0) {
      EXPECT_EQ(ranges.size(), 1u);
      EXPECT_EQ(k.CountOf(K::FreeContextSourceRanges), 0u);
      continue;
    }
    ASSERT_EQ(ranges.size(), c.ranges);
    for (size_t e = 0; e < c.ranges; ++e) {
      EXPECT_EQ(ranges[e].Start().Line(), 10 * e + 1);
      EXPECT_EQ(ranges[e].Start().File(), "s" + std::to_string(e) + ".c");
      EXPECT_EQ(ranges[e].End().Line(), 10 * e + 5);
      EXPECT_EQ(ranges[e].End().Column(), 2u);
      EXPECT_EQ(ranges[e].End().File(), "e" + std::to_string(e) + ".c");
    }
    // Each range brings two file names, so the number of freed strings is twice the number of
    // ranges.
    EXPECT_EQ(k.CountOf(K::FreeString), 2 * c.ranges);
    // The array itself is freed once, by its own pointer.
    EXPECT_EQ(Args(K::FreeContextSourceRanges), Handles{reinterpret_cast<uintptr_t>(handed_out)});
  }
}

// Each AccessN fetches a fresh accessor through GetContextAccessor and passes it as the first
// argument of the matching ContextAccessN entry, with the four ints in positions 2 to 5.
TEST_F(ContextTest, AccessOperationsAskForTheAccessorEveryTime) {
  using Access = int32_t (DkContext::*)(const DkLocation&, int32_t, int32_t, int32_t, int32_t) const;
  const Access ops[8] = {&DkContext::Access0, &DkContext::Access1, &DkContext::Access2, &DkContext::Access3,
                         &DkContext::Access4, &DkContext::Access5, &DkContext::Access6, &DkContext::Access7};
  DkHandle accessor = 0x900;
  k.On<K::GetContextAccessor>([&accessor](DkHandle) { return ++accessor; });
  DkContext context = DkContext::FromHandle(0x55);
  for (int n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    k.ClearCalls();
    EXPECT_EQ((context.*ops[n])(DkLocation(6, 0x600), 1, 2, 3, 4), 0);
    ASSERT_EQ(k.Calls().size(), 2u) << Trace();
    EXPECT_EQ(k.Calls()[0].index, static_cast<int>(K::GetContextAccessor));
    const fake::Call& call = k.Calls()[1];
    EXPECT_EQ(call.index, static_cast<int>(K::ContextAccess0) + n);
    // Accessor handles count up from 0x901, one per call, so no accessor is reused between calls.
    EXPECT_EQ(call.args[0].value, 0x900u + n + 1);
    EXPECT_EQ((std::vector<uint64_t>{call.args[2].value, call.args[3].value, call.args[4].value, call.args[5].value}),
              (Handles{1, 2, 3, 4}));
  }
  // The record reaching ContextAccess5 carries zone 6 and address 0x600, and d = 7 gives 70.
  k.On<K::ContextAccess5>([](DkHandle, const DkLocationRecord* in, int32_t, int32_t, int32_t, int32_t d) {
    return in->zone == 6 && in->address == 0x600 ? d * 10 : -9;
  });
  EXPECT_EQ(context.Access5(DkLocation(6, 0x600), 0, 0, 0, 7), 70);
}

TEST_F(ContextTest, QueriesFlagAndEqualityPassTheHandles) {
  k.Returns<K::QueryContextA>(11);
  k.Returns<K::QueryContextB>(12);
  // GetFlag turns the non-zero 5 into true.
  k.Returns<K::GetContextFlag>(5);
  k.On<K::ContextsEqual>([](DkHandle a, DkHandle b) -> DkBool { return a == b; });
  DkContext context = DkContext::SpecialContextB();
  EXPECT_EQ(DkContext::QueryA(context), 11);
  EXPECT_EQ(DkContext::QueryB(context), 12);
  EXPECT_EQ(Args(K::QueryContextB), Handles{0xB0});
  EXPECT_TRUE(context.GetFlag());
  EXPECT_TRUE(context.Equals(DkContext::FromHandle(0xB0)));
  // DkContext() holds 0xD0, not 0xB0, so ContextsEqual answers false.
  EXPECT_FALSE(context.Equals(DkContext()));
}

TEST_F(ContextTest, CodeItemOfAContextIsGivenBackOnce) {
  k.Returns<K::GetContextCodeItem>(0x71);
  {
    DkCodeItem item = DkContext::FromHandle(0x55).GetCodeItem();
    // The copy shares the handle, so 0x71 is released only once when both wrappers go.
    DkCodeItem copy = item;
    EXPECT_EQ(copy.Handle(), 0x71u);
  }
  EXPECT_EQ(Args(K::GetContextCodeItem), Handles{0x55});
  EXPECT_EQ(Args(K::ReleaseCodeItem), Handles{0x71});
}

TEST_F(ContextTest, LocationInContextUsesTheContextHandle) {
  k.On<K::ConvertLocationInContext>([](DkHandle, const DkLocationRecord* in, DkLocationRecord* out) -> DkBool {
    *out = DkLocationRecord{in->zone + 1, 0, in->address + 1};
    return 1;
  });
  DkLocation location(1, 0x10);
  // InContext converts through handle 0x66 and overwrites location with the result, here turning
  // address 0x10 into 0x11.
  EXPECT_TRUE(location.InContext(DkContext::FromHandle(0x66)));
  EXPECT_EQ(Args(K::ConvertLocationInContext), Handles{0x66});
  EXPECT_EQ(location.GetAddress(), 0x11u);
}

// ---- location access callbacks -------------------------------------------------

class ScriptedAccess : public DkLocationAccess {
 public:
  // Adds a, b and c to the address as decimal digits, so 0x5000 with 1, 2, 3 gives 0x5000 + 123,
  // which shows the argument order.
  int32_t LocationOpA(const DkLocation& l, int32_t a, int32_t b, int32_t c) override {
    return static_cast<int32_t>(l.GetAddress()) + a * 100 + b * 10 + c;
  }
  int32_t LocationOpB(const DkLocation& l, int32_t a, int32_t b, int32_t c) override {
    // Zone 3 plus 1 + 2 + 3, negated, gives -9.
    return -(l.GetZone() + a + b + c);
  }
  DkResult GetLocation(DkLocation& out) override {
    // Writes a fixed location whatever status it returns.
    out = DkLocation(7, 0x7000);
    return status;
  }
  // Shifting into the upper 32 bits checks that the 64-bit result is not truncated.
  uint64_t LocationValue64(const DkLocation& l) override { return l.GetAddress() << 32; }
  bool LocationTest() override { return test; }

  DkResult status = 0;
  bool test = false;
};

TEST(LocationAccess, CallbacksConvertRecordsBothWays) {
  ScriptedAccess access;
  const DkLocationRecord in{3, 0, 0x5000};
  EXPECT_EQ(client::LocationOpA(&access, &in, 1, 2, 3), 0x5000 + 123);
  EXPECT_EQ(client::LocationOpB(&access, &in, 1, 2, 3), -9);
  EXPECT_EQ(client::LocationValue64(&access, &in), 0x5000ull << 32);
  // LocationTest maps false to 0 and true to 1.
  EXPECT_EQ(client::LocationTest(&access), 0);
  access.test = true;
  EXPECT_EQ(client::LocationTest(&access), 1);
}

TEST(LocationAccess, Entry13WritesTheLocationEvenOnError) {
  ScriptedAccess access;
  // For statuses 0, -1 and 12, the record is overwritten with (7, 0x7000) and the status is passed
  // back unchanged.
  for (DkResult status : {DkResult{0}, DkResult{-1}, DkResult{12}}) {
    access.status = status;
    DkLocationRecord out{1, 0xEE, 0x1};
    EXPECT_EQ(client::LocationGet(&access, &out), status);
    EXPECT_EQ(out.zone, 7);
    EXPECT_EQ(out.address, 0x7000u);
  }
}

}  // namespace
}  // namespace kernel_lib_test
