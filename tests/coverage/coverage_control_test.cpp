// The coverage facility's control and the refresh of executed counts.
#include <gmock/gmock.h>

#include "tests/coverage/coverage_fixture.h"

namespace {

using fake::Item;

// Three functions in two modules, six steps; the facility has handle 9.
class RefreshTest : public CoverageTest {
 protected:
  // The tree is built before the model gets handle 9, so the data object holds no handle until
  // HasMetaDataSupport is called.
  void SetUp() override {
    CoverageTest::SetUp();
    AddFunction("f", "m1", 0x100, {Item(1, 0x100, "a.c", 1, 1, 1, 5), Item(1, 0x104, "a.c", 2, 1, 2, 5)});
    AddFunction("g", "m1", 0x200, {Item(1, 0x200, "a.c", 5, 1, 5, 5), Item(1, 0x204, "a.c", 6, 1, 6, 5)});
    AddFunction("h", "m2", 0x300, {Item(1, 0x300, "b.c", 1, 1, 1, 5), Item(1, 0x304, "b.c", 2, 1, 2, 5)});
    Data().InitializeMetaData();
    model_.SetCoverageHandle(9);
    model_.SetCoverageEnabled(true);
  }
  // Marks are made in zone 1, the zone of every fixture item.
  void Execute(std::initializer_list<uint64_t> addresses) {
    for (uint64_t a : addresses) model_.MarkExecuted(1, a);
  }
  // Counts lists the program first, then each module followed by its functions.
  std::vector<uint32_t> Counts() {
    std::vector<uint32_t> c = {Tree().execCount};
    for (const CpModule& m : Tree().modules) {
      c.push_back(m.execCount);
      for (const CpFunction& f : m.functions) c.push_back(f.execCount);
    }
    return c;
  }
};

// No handle has been fetched yet, so a refresh asks the kernel nothing and counts stay zero.
TEST_F(RefreshTest, WithoutHandleNoKernelCall) {
  kernel_.ClearCalls();
  Data().RefreshMetaData();
  EXPECT_TRUE(kernel_.Calls().empty());
  EXPECT_EQ(Tree().execCount, 0u);
}

// With a handle but no modules, a refresh returns without any kernel call.
TEST_F(RefreshTest, EmptyTreeReturnsAtOnce) {
  ASSERT_TRUE(CpCodeCoverageData::HasMetaDataSupport());
  CoverageTestAccess::Program().modules.clear();
  CoverageTestAccess::Program().totalCount = 0;
  kernel_.ClearCalls();
  Data().RefreshMetaData();
  EXPECT_TRUE(kernel_.Calls().empty());
}

// On the first refresh each of the six steps asks once whether coverage is on and once for its
// coverage, 12 calls in all. f gets 2, g gets 1 and m1 gets 3.
TEST_F(RefreshTest, CountsAndTwoKernelCallsPerUnknownStep) {
  ASSERT_TRUE(CpCodeCoverageData::HasMetaDataSupport());
  Execute({0x100, 0x104, 0x200});
  kernel_.ClearCalls();
  Data().RefreshMetaData();
  // program, m1, f, g, m2, h
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{3, 3, 2, 1, 0, 0}));
  EXPECT_EQ(kernel_.CountOf(KernelEntry::IsCodeCoverageEnabled), 6u);
  EXPECT_EQ(kernel_.CountOf(KernelEntry::GetCodeCoverage), 6u);
  EXPECT_EQ(kernel_.Calls().size(), 12u);

  // f is complete and skipped; g's executed step costs nothing; the three
  // unknown steps cost two calls each.
  kernel_.ClearCalls();
  // f is complete and g's executed step is already known, so only the three unknown steps are
  // asked about, 6 calls.
  Data().RefreshMetaData();
  EXPECT_EQ(kernel_.Calls().size(), 6u);
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{3, 3, 2, 1, 0, 0}));
  for (const fake::Call& c : kernel_.CallsTo(KernelEntry::GetCodeCoverage)) {
    // Each coverage query passes a non-null location and a count of 1.
    EXPECT_NE(c.args[1].value, 0u);
    EXPECT_EQ(c.args[2].value, 1u);  // one location at a time
  }

  // All executed: the next refresh is one comparison.
  Execute({0x204, 0x300, 0x304});
  Data().RefreshMetaData();
  // With all six marked, the counts are program 6, m1 4, f 2, g 2, m2 2 and h 2.
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{6, 4, 2, 2, 2, 2}));
  kernel_.ClearCalls();
  // When every step is already executed, a refresh makes no kernel call.
  Data().RefreshMetaData();
  EXPECT_TRUE(kernel_.Calls().empty());
}

// Executed steps stay counted after the target resets, until ClearCachedData zeroes them; after
// that a refresh asks the target, which has forgotten.
TEST_F(RefreshTest, ExecutedStepsStayExecutedUntilCleared) {
  ASSERT_TRUE(CpCodeCoverageData::HasMetaDataSupport());
  Execute({0x100, 0x300});
  Data().RefreshMetaData();
  // ReinitMetaData returns true when the target's reset succeeds.
  ASSERT_TRUE(Data().ReinitMetaData());  // the target forgets
  Data().RefreshMetaData();
  EXPECT_EQ(Tree().execCount, 2u);
  Data().ClearCachedData();
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0}));
  // Clearing the cache leaves total counts untouched.
  EXPECT_EQ(Tree().totalCount, 6u);
  EXPECT_EQ(Tree().modules[0].functions[0].totalCount, 2u);
  Data().RefreshMetaData();
  EXPECT_EQ(Tree().execCount, 0u);
}

// While the target still remembers, clearing the cache and refreshing gives the same counts as
// before.
TEST_F(RefreshTest, ClearThenRefreshGivesTheSameCounts) {
  ASSERT_TRUE(CpCodeCoverageData::HasMetaDataSupport());
  Execute({0x104, 0x200, 0x304});
  Data().RefreshMetaData();
  std::vector<uint32_t> before = Counts();
  Data().ClearCachedData();
  Data().RefreshMetaData();
  EXPECT_EQ(Counts(), before);
}

// With the facility off, each step still asks whether coverage is on but never asks for its
// coverage, so counts stay zero.
TEST_F(RefreshTest, FacilityOffAfterClearAsksOncePerStep) {
  ASSERT_TRUE(CpCodeCoverageData::HasMetaDataSupport());
  Execute({0x100, 0x200});
  Data().RefreshMetaData();
  Data().ClearCachedData();
  model_.SetCoverageEnabled(false);
  kernel_.ClearCalls();
  Data().RefreshMetaData();
  EXPECT_EQ(kernel_.CountOf(KernelEntry::IsCodeCoverageEnabled), 6u);
  EXPECT_EQ(kernel_.CountOf(KernelEntry::GetCodeCoverage), 0u);
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0}));
}

// A refresh asks about each step in its own zone, so three items at one address count separately.
TEST_F(CoverageTest, RefreshAsksAboutEachStepsOwnZone) {
  // Three steps at one address in three zones; only the one in zone 2 ran.
  std::vector<fake::ModelItem> items;
  for (int32_t zone : {1, 2, 3}) {
    // The line numbers follow the zone, so the three items differ.
    items.push_back(Item(1, 0x100, "a.c", static_cast<uint32_t>(zone), 1, static_cast<uint32_t>(zone), 5));
    items.back().zone = zone;
  }
  AddFunction("f", "m", 0x100, items);
  Data().InitializeMetaData();
  model_.SetCoverageHandle(9);
  model_.SetCoverageEnabled(true);
  ASSERT_TRUE(CpCodeCoverageData::HasMetaDataSupport());
  model_.MarkExecuted(2, 0x100);
  Data().RefreshMetaData();
  std::vector<std::pair<int32_t, uint32_t>> seen;
  for (const CpStep& s : Tree().modules.at(0).functions.at(0).steps) seen.emplace_back(s.location.GetZone(), s.execCount);
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, uint32_t>>{{1, 0}, {2, 1}, {3, 0}}));
  EXPECT_EQ(Tree().execCount, 1u);
}

// Switching on without a handle still makes one enable call and fails, while switching off without
// a handle succeeds with no kernel call. Asking for the current state makes no enable call, a
// refusal (status 7) returns false, and only an actual change is logged.
TEST_F(CoverageTest, EnableCases) {
  struct Case {
    const char* what;
    DkHandle handle;
    bool enabled_before;
    DkResult kernel_status;
    bool on;
    bool result;
    size_t enable_calls;
    size_t queries;
    const char* logged;  // null: nothing
  };
  const Case cases[] = {
      {"switch on", 9, false, 0, true, true, 1, 1, "Code coverage recording switched on."},
      {"already on", 9, true, 0, true, true, 0, 1, nullptr},
      {"on refused", 9, false, 7, true, false, 1, 1, nullptr},
      {"on without handle", 0, false, 0, true, false, 1, 1, nullptr},
      {"switch off", 9, true, 0, false, true, 1, 1, "Code coverage recording switched off."},
      {"off without handle", 0, false, 0, false, true, 0, 0, nullptr},
      {"already off", 9, false, 0, false, true, 0, 1, nullptr},
      {"off refused", 9, true, 7, false, false, 1, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_.SetCoverageHandle(c.handle);
    // The model's handle and the handle held by the data object are set together, so each case
    // starts from a known pair.
    CoverageTestAccess::Handle() = c.handle;
    model_.SetCoverageEnabled(c.enabled_before);
    model_.SetEnableStatus(c.kernel_status);
    kernel_.ClearCalls();
    EXPECT_EQ(CpCodeCoverageData::Enable(c.on), c.result);
    EXPECT_EQ(kernel_.CountOf(KernelEntry::EnableCodeCoverage), c.enable_calls);
    EXPECT_EQ(kernel_.CountOf(KernelEntry::IsCodeCoverageEnabled), c.queries);
    for (const fake::Call& call : kernel_.CallsTo(KernelEntry::EnableCodeCoverage)) {
      EXPECT_EQ(call.args[0].value, c.handle);
      EXPECT_EQ(call.args[1].value, c.on ? 1u : 0u);
    }
    auto logs = kernel_.CallsTo(KernelEntry::LogMessage);
    if (c.logged) {
      ASSERT_EQ(logs.size(), 1u);
      // Both log messages are passed with 1 as the first argument.
      EXPECT_EQ(logs[0].args[0].value, 1u);
      EXPECT_EQ(*logs[0].args[1].text, c.logged);
    } else {
      EXPECT_TRUE(logs.empty());
    }
  }
}

// IsEnabled asks the kernel with handle 0 when none is held.
TEST_F(CoverageTest, IsEnabledAsksEvenWithoutHandle) {
  EXPECT_FALSE(CpCodeCoverageData::IsEnabled());
  auto calls = kernel_.CallsTo(KernelEntry::IsCodeCoverageEnabled);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0].value, 0u);
}

// Without a handle ReinitMetaData returns false and makes no call. With one, a failed reset is
// followed by RequestUpdate(1) and returns false; a reset status of 0 returns true.
TEST_F(CoverageTest, ReinitMetaData) {
  EXPECT_FALSE(Data().ReinitMetaData());
  EXPECT_TRUE(kernel_.Calls().empty());

  model_.SetCoverageHandle(9);
  ASSERT_TRUE(CpCodeCoverageData::HasMetaDataSupport());
  model_.SetResetStatus(4);
  kernel_.ClearCalls();
  EXPECT_FALSE(Data().ReinitMetaData());
  std::vector<std::string> names;
  for (const fake::Call& c : kernel_.Calls()) names.push_back(c.name);
  EXPECT_THAT(names, ::testing::ElementsAre("ResetCodeCoverage", "RequestUpdate"));
  EXPECT_EQ(kernel_.CallsTo(KernelEntry::RequestUpdate)[0].args[0].value, 1u);

  model_.SetResetStatus(0);
  EXPECT_TRUE(Data().ReinitMetaData());
}

// Each call to HasMetaDataSupport opens the facility again by name and keeps the latest handle,
// even 0.
TEST_F(CoverageTest, HasMetaDataSupportKeepsTheLatestHandle) {
  model_.SetCoverageHandle(5);
  EXPECT_TRUE(CpCodeCoverageData::HasMetaDataSupport());
  model_.SetCoverageHandle(0);
  EXPECT_FALSE(CpCodeCoverageData::HasMetaDataSupport());
  EXPECT_EQ(Data().CoverageHandle(), 0u);
  model_.SetCoverageHandle(8);
  EXPECT_TRUE(CpCodeCoverageData::HasMetaDataSupport());
  EXPECT_EQ(Data().CoverageHandle(), 8u);
  for (const fake::Call& c : kernel_.CallsTo(KernelEntry::OpenCodeCoverage))
    EXPECT_EQ(*c.args[0].text, "kelp_code_coverage");
}

}  // namespace
