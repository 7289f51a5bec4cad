// Code blocks, code items and source positions: what the kernel is asked,
// and that each kernel handle and text is given back exactly once.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/code_items.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/program_model.h"

namespace {

using fake::FakeKernel;

class CodeItemsTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel_.Install(); }

  // Scripts item `handle` with `kind` and, when given, file texts the test
  // can recognise by address.
  void ScriptItem(int32_t kind, char* start_file, char* end_file) {
    kernel_.On<KernelEntry::GetCodeItemInfo>([=](DkHandle, DkCodeItemInfo* info) {
      *info = DkCodeItemInfo{};
      info->kind = kind;
      info->location = DkLocationRecord{4, 0, 0x1234};
      info->start_line = 10;
      info->start_column = 2;
      info->start_file = start_file;
      info->end_line = 11;
      info->end_column = 7;
      info->end_file = end_file;
    });
  }

  FakeKernel kernel_;
  char start_[8] = "a.c";
  char end_[8] = "b.c";
};

// GetCodeBlocks appends the kernel's blocks to the caller's vector on success and leaves the
// vector as it was on failure.
TEST_F(CodeItemsTest, GetCodeBlocksAppendsOrLeavesTheVector) {
  std::vector<DkCodeBlock> blocks;
  // A block already in the vector shows that results are appended after existing entries rather
  // than replacing them.
  blocks.push_back(DkCodeBlock(99));

  // A failing lookup result of -1 is passed back unchanged, and the handles are never requested.
  kernel_.Returns<KernelEntry::GetCodeBlocksAt>(DkResult(-1));
  EXPECT_EQ(GetCodeBlocks(DkLocation(1, 0x10), blocks), -1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Handle(), 99u);
  EXPECT_EQ(kernel_.CountOf(KernelEntry::GetCodeBlockHandles), 0u);

  // On success the kernel reports a count of 2 and an opaque list pointer, 0x77, which must reach
  // GetCodeBlockHandles unchanged.
  kernel_.On<KernelEntry::GetCodeBlocksAt>([](const DkLocationRecord* loc, uint32_t* count, DkCodeBlockList** list) {
    EXPECT_EQ(loc->zone, 1);
    EXPECT_EQ(loc->address, 0x10u);
    *count = 2;
    *list = reinterpret_cast<DkCodeBlockList*>(0x77);
    return DkResult(0);
  });
  kernel_.On<KernelEntry::GetCodeBlockHandles>([](DkCodeBlockList* list, DkHandle* out) {
    EXPECT_EQ(list, reinterpret_cast<DkCodeBlockList*>(0x77));
    // The handle array must be zero-filled before the kernel writes into it.
    EXPECT_EQ(out[0], 0u);  // the array starts zeroed
    out[0] = 5;
    out[1] = 6;
  });
  // One old block plus two new ones gives 3 entries.
  EXPECT_EQ(GetCodeBlocks(DkLocation(1, 0x10), blocks), 0);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].Handle(), 5u);
  EXPECT_EQ(blocks[2].Handle(), 6u);
  // A share count of 1 means no extra copy of the new block is kept anywhere but the vector.
  EXPECT_EQ(blocks[1].ShareCount(), 1u);  // the vector is the only holder

  // Clearing drops the last holder of each block, so three releases follow, the pre-existing
  // handle 99 first.
  blocks.clear();
  auto released = kernel_.CallsTo(KernelEntry::ReleaseCodeBlock);
  ASSERT_EQ(released.size(), 3u);
  EXPECT_EQ(released[0].args[0].value, 99u);
}

// Kind keeps raw values 0 to 12 and reads anything outside that range, such as 13 or -1, as 0.
TEST_F(CodeItemsTest, KindsOutsideTheKnownRangeReadAsZero) {
  struct Case {
    int32_t raw;
    int kind;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{12, 12}, Case{13, 0}, Case{-1, 0}}) {
    ScriptItem(c.raw, nullptr, nullptr);
    // A new item is made each time, so Kind reads the record scripted in this iteration.
    EXPECT_EQ(DkCodeItem(3).Kind(), c.kind) << c.raw;
  }
}

// Handle 0 stands for no item: building and destroying it must not touch the kernel.
TEST_F(CodeItemsTest, ItemWithoutHandleMakesNoKernelCall) {
  { DkCodeItem none(0); EXPECT_EQ(none.Handle(), 0u); }
  EXPECT_TRUE(kernel_.Calls().empty()) << fake::Describe(kernel_.Calls());
}

// Copies share one block, and only the last holder to go releases handle 3 and frees both file
// texts, start before end.
TEST_F(CodeItemsTest, LastCopyGivesBackTheHandleAndBothTexts) {
  ScriptItem(1, start_, end_);
  {
    DkCodeItem first(3);
    DkCodeItem copy = first;
    DkCodeItem assigned(0);
    assigned = copy;
    // Self-assignment must not drop the share count or release the block.
    assigned = assigned;  // self-assignment keeps the block
    // first, copy and assigned hold the block, giving 3.
    EXPECT_EQ(first.ShareCount(), 3u);
    { DkCodeItem drop = std::move(first); }
    EXPECT_EQ(kernel_.CountOf(KernelEntry::ReleaseCodeItem), 0u);
  }
  auto releases = kernel_.CallsTo(KernelEntry::ReleaseCodeItem);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].args[0].value, 3u);
  auto frees = kernel_.CallsTo(KernelEntry::FreeString);
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[0].args[0].value, reinterpret_cast<uintptr_t>(start_));
  EXPECT_EQ(frees[1].args[0].value, reinterpret_cast<uintptr_t>(end_));
  // The item record is fetched once for all copies.
  EXPECT_EQ(kernel_.CountOf(KernelEntry::GetCodeItemInfo), 1u);
}

// If either file text is missing, GetSourceRange returns false and leaves the range untouched, and
// only the texts that were present are freed.
TEST_F(CodeItemsTest, MissingFileTextGivesNoRangeAndIsNotFreed) {
  struct Case {
    bool start, end;
  };
  for (Case c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
    kernel_.ClearCalls();
    ScriptItem(1, c.start ? start_ : nullptr, c.end ? end_ : nullptr);
    // The range is filled beforehand so any overwrite would show in the checks below.
    DkSourceRange range(DkSourcePosition(1, 2, "keep.c"), DkSourcePosition(3, 4, "keep.c"));
    {
      DkCodeItem item(3);
      EXPECT_FALSE(item.GetSourceRange(range));
    }
    EXPECT_EQ(range.File(), "keep.c");
    EXPECT_EQ(range.End().Line(), 3u);
    // For example, the case with a start file but no end file expects exactly one FreeString.
    EXPECT_EQ(kernel_.CountOf(KernelEntry::FreeString), (c.start ? 1u : 0u) + (c.end ? 1u : 0u));
  }
}

// A range read from the record copies both lines, columns and files; range.File() is the start
// file.
TEST_F(CodeItemsTest, RangeAndLocationComeFromTheRecord) {
  ScriptItem(2, start_, end_);
  DkCodeItem item(3);
  DkSourceRange range;
  ASSERT_TRUE(item.GetSourceRange(range));
  EXPECT_EQ(range.Start().Line(), 10u);
  EXPECT_EQ(range.Start().Column(), 2u);
  EXPECT_EQ(range.Start().File(), "a.c");
  EXPECT_EQ(range.End().Line(), 11u);
  EXPECT_EQ(range.End().Column(), 7u);
  EXPECT_EQ(range.End().File(), "b.c");
  EXPECT_EQ(range.File(), "a.c");
  EXPECT_EQ(item.GetLocation().GetZone(), 4);
  EXPECT_EQ(item.GetLocation().GetAddress(), 0x1234u);
  // The range keeps its own copies: it outlives the item and its texts.
  DkSourcePosition start = range.Start();
  // After the range is reset, the copied start position is its text's only holder, so it no longer
  // depends on the item.
  range = DkSourceRange();
  EXPECT_EQ(start.File(), "a.c");
  EXPECT_EQ(start.ShareCount(), 1u);
}

// Walking items goes from FirstItem through NextItem until handle 0. Three items cost one first
// call and three next calls, the last returning 0, plus one info call and one release per item.
TEST(CodeItemsWalk, TwoKernelCallsPerItemAndEverythingGivenBack) {
  FakeKernel kernel;
  kernel.Install();
  fake::ProgramModel model(kernel);
  fake::ModelFunction f;
  f.display_name = "f";
  f.module = "m";
  f.address = 0x100;
  f.blocks = {{fake::Item(1, 0x100, "f.c", 1, 1, 1, 5), fake::Item(3, 0x104, "f.c", 2, 1, 2, 5),
               fake::Item(11, 0x108, "f.c", 3, 1, 4, 2)}};
  model.AddFunction(f);
  {
    std::vector<DkCodeBlock> blocks;
    ASSERT_EQ(GetCodeBlocks(DkLocation(1, 0x100), blocks), 0);
    ASSERT_EQ(blocks.size(), 1u);
    // Calls are cleared so only the walk itself is counted.
    kernel.ClearCalls();
    std::vector<int> kinds;
    for (DkCodeItem item = blocks[0].FirstItem(); item.Handle() != 0; item = item.NextItem())
      kinds.push_back(item.Kind());
    EXPECT_EQ(kinds, (std::vector<int>{1, 3, 11}));
    EXPECT_EQ(kernel.CountOf(KernelEntry::GetFirstCodeItem), 1u);
    EXPECT_EQ(kernel.CountOf(KernelEntry::GetNextCodeItem), 3u);
    EXPECT_EQ(kernel.CountOf(KernelEntry::GetCodeItemInfo), 3u);
    EXPECT_EQ(kernel.CountOf(KernelEntry::ReleaseCodeItem), 3u);
  }
  // Once the scope ends, the model holds no items, blocks or texts.
  EXPECT_EQ(model.OutstandingItems(), 0);
  EXPECT_EQ(model.OutstandingBlocks(), 0);
  EXPECT_EQ(model.OutstandingTexts(), 0);
}

}  // namespace
