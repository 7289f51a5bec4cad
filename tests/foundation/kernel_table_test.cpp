// The entry list, typed calls through the table, and the fake kernel's
// recording and scripting.
#include <gtest/gtest.h>

#include "kernel/kernel_table.h"
#include "tests/support/fake_kernel.h"

namespace {

using fake::FakeKernel;

TEST(KernelTable, HasEveryEntryPosition) {
  // The table must be exactly kDkKernelEntryCount pointers with no padding or other fields, so
  // that entries[i] and a call's index name the same slot.
  static_assert(sizeof(DkKernelFunctions_1) == kDkKernelEntryCount * sizeof(void*), "plain pointer table");
  static_assert(kDkKernelEntryCount >= 315, "at least 315 entries");
  EXPECT_STREQ(DkKernelEntryName(0), "GetMajorVersion");
  EXPECT_STREQ(DkKernelEntryName(7), "RegisterClient");
  EXPECT_STREQ(DkKernelEntryName(231), "ReleaseUle");
  EXPECT_STREQ(DkKernelEntryName(220), "LogMessage");
  // Position 3 has no name although the table has a slot there: the name list covers only the
  // entries the module calls, and the unlisted slots are checked further down.
  EXPECT_EQ(DkKernelEntryName(3), nullptr);  // never called by the module
  EXPECT_GT(DkKernelEntryListSize(), 150);
}

TEST(KernelTable, TypedCallsReachTheirIndex) {
  FakeKernel k;
  k.Install();
  EXPECT_EQ(DkKernelTableSlot(), k.Table());
  // Returns scripts a fixed answer for one entry. The major and minor version are not scripted, so
  // 2 and 9 are the fake's own answers.
  k.Returns<KernelEntry::GetZoneCount>(3);
  EXPECT_EQ(kcall::GetMajorVersion(), 2u);
  EXPECT_EQ(kcall::GetMinorVersion(), 9u);
  EXPECT_EQ(kcall::GetZoneCount(), 3);
  kcall::ReleaseUle(7u);

  auto releases = k.CallsTo(KernelEntry::ReleaseUle);
  // On failure, Describe prints the whole call log, not only the calls to ReleaseUle.
  ASSERT_EQ(releases.size(), 1u) << fake::Describe(k.Calls());
  EXPECT_EQ(releases[0].index, 231);
  EXPECT_STREQ(releases[0].name, "ReleaseUle");
  ASSERT_EQ(releases[0].args.size(), 1u);
  EXPECT_EQ(releases[0].args[0].value, 7u);
  // Four calls in all: the two versions, GetZoneCount and ReleaseUle. Each typed call is recorded
  // once, whether or not it was scripted.
  EXPECT_EQ(k.Calls().size(), 4u);
}

TEST(FakeKernel, RecordsTextsAndScriptsResults) {
  FakeKernel k;
  k.Install();
  // A handler set with On replaces the answer but does not stop the recording, so both calls still
  // show up in the log.
  k.On<KernelEntry::LogMessage>([](int32_t, const char*) {});
  kcall::LogMessage(2, "hello");
  kcall::LogMessage(-1, nullptr);
  auto logs = k.CallsTo(KernelEntry::LogMessage);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].args[0].value, 2u);
  ASSERT_TRUE(logs[0].args[1].text.has_value());
  EXPECT_EQ(*logs[0].args[1].text, "hello");
  // The int32_t -1 is stored as a 64-bit value after sign extension, so all 64 bits are set.
  EXPECT_EQ(logs[1].args[0].value, ~0ull);  // -1 sign-extended
  // A null char* records no text at all, which is kept apart from an empty string.
  EXPECT_FALSE(logs[1].args[1].text.has_value());

  k.ClearCalls();
  // ClearCalls only empties the calls made so far; with recording switched off, the empty log
  // below shows the new call was not recorded.
  k.SetRecording(false);
  kcall::ReleaseUle(1u);
  EXPECT_TRUE(k.Calls().empty());
}

TEST(FakeKernel, UnlistedEntriesExistAndAnswerZero) {
  FakeKernel k;
  k.Install();
  using Unlisted = uint32_t (*)();
  for (int index : {3, 4, 5, 9, 41, 48, 297, 306}) {
    ASSERT_NE(k.Table()->entries[index], nullptr) << index;
    // Unlisted slots are called through an assumed signature with no arguments that returns
    // uint32_t. The fake's catch-all answers 0 to every such call.
    EXPECT_EQ(reinterpret_cast<Unlisted>(k.Table()->entries[index])(), 0u) << index;
  }
  for (int i = 0; i < kDkKernelEntryCount; ++i) EXPECT_NE(k.Table()->entries[i], nullptr) << i;
  // Only the eight calls in the first loop are logged; the second loop reads the slots and calls
  // nothing.
  EXPECT_EQ(k.Calls().size(), 8u);
}

TEST(FakeKernel, DestructionRestoresThePreviousKernel) {
  FakeKernel outer;
  outer.Install();
  {
    FakeKernel inner;
    // Installing while another fake is installed remembers the outer table, so the inner fake's
    // destruction can put it back.
    inner.Install();
    EXPECT_EQ(DkKernelTableSlot(), inner.Table());
  }
  EXPECT_EQ(DkKernelTableSlot(), outer.Table());
  // Current follows the installed fake as well as the table slot does.
  EXPECT_EQ(FakeKernel::Current(), &outer);
}

}  // namespace
