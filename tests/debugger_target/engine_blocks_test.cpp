// The coverage engine with breakpoint blocks, over a target that only
// records what it is asked to arm: which places get a breakpoint, what one
// hit records, and what a cut thread gives back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debugger/engine/coverage_engine.h"

namespace dbg_test {
namespace {

using dbg::ArmOutcome;
using dbg::ArmRequest;
using dbg::CutKind;
using dbg::ThreadCut;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class RecordingTarget final : public dbg::Target {
 public:
  void SetListener(dbg::TargetListener* listener) override { listener_ = listener; }
  bool Launch(const dbg::LaunchOptions&, std::string&) override { return true; }
  bool Attach(int, std::string&) override { return true; }
  bool Resume(std::string&) override { return true; }
  bool Interrupt(std::string&) override { return true; }
  bool WaitEvent(dbg::TargetEvent&, std::chrono::milliseconds) override { return false; }
  void WakeWaiter() override {}
  bool ReadMemory(std::uint64_t, void*, std::size_t) override { return false; }
  bool WriteCode(std::uint64_t, const void*, std::size_t) override { return false; }
  std::vector<dbg::LoadedObject> Objects() override { return {}; }
  void Arm(std::vector<ArmRequest>& requests) override {
    for (ArmRequest& r : requests) {
      r.outcomes.assign(r.link_addresses.size(), ArmOutcome::kArmed);
      armed.insert(armed.end(), r.link_addresses.begin(), r.link_addresses.end());
    }
  }
  std::size_t DisarmAll() override { return 0; }
  void Kill() override {}
  bool IsAlive() override { return false; }
  dbg::ExitStatus GetExitStatus() override { return {}; }

  dbg::TargetListener* listener_ = nullptr;
  std::vector<std::uint64_t> armed;
};

constexpr dbg::ObjectId kObject = 7;

// Steps at 0x10, 0x14, 0x18 (one block from 0x0c), 0x20 (a block of its
// own), 0x40 (in no block).
class EngineBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<dbg::CoverageEngine>(target_, [](const std::string&, dbg::ObjectAddresses& out) {
      out.addresses = {0x40, 0x10, 0x18, 0x14, 0x20};
      out.blocks = {{0x20, 0x24}, {0x0c, 0x1c}};
      return true;
    });
    target_.listener_->OnObjectLoaded(target_, {kObject, "/program", 0});
    target_.armed.clear();
  }
  void Hit(dbg::ThreadId thread, std::uint64_t address) {
    target_.listener_->OnBreakpointHit(thread, kObject, address);
  }
  void Cut(dbg::ThreadId thread, std::uint64_t pc, CutKind kind, bool ended) {
    target_.listener_->OnThreadCut(target_, ThreadCut{thread, kObject, pc, kind, ended});
  }
  std::vector<std::uint64_t> Hits() const { return engine_->HitAddresses(0); }

  RecordingTarget target_;
  std::unique_ptr<dbg::CoverageEngine> engine_;
};

TEST_F(EngineBlocksTest, ArmsBlockStartsAndAHitRecordsTheWholeBlock) {
  engine_->Enable();
  EXPECT_THAT(target_.armed, ElementsAre(0x0c, 0x20, 0x40));
  Hit(1, 0x0c);
  EXPECT_THAT(Hits(), ElementsAre(0x10, 0x14, 0x18));
  Hit(1, 0x40);
  EXPECT_THAT(Hits(), ElementsAre(0x10, 0x14, 0x18, 0x40));
  // Only the block with something left to record is armed again.
  target_.armed.clear();
  engine_->Enable();
  EXPECT_THAT(target_.armed, ElementsAre(0x20));
  const dbg::CoverageCounts counts = engine_->Counts();
  EXPECT_EQ(counts.sites, 3u);
  EXPECT_EQ(counts.breakpoint_hits, 2u);
  EXPECT_EQ(counts.hit, 4u);
}

struct CutCase {
  const char* name;
  dbg::ThreadId thread;
  std::uint64_t pc;
  CutKind kind;
  bool ended;
  std::vector<std::uint64_t> hits;       // after the cut
  std::vector<std::uint64_t> resume_at;  // armed by the cut
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class EngineCutTest : public EngineBlocksTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(EngineCutTest, TakesBackWhatTheThreadDidNotRun) {
  const CutCase& c = GetParam();
  Hit(1, 0x0c);
  Cut(c.thread, c.pc, c.kind, c.ended);
  EXPECT_THAT(Hits(), ElementsAreArray(c.hits));
  EXPECT_THAT(target_.armed, ElementsAreArray(c.resume_at));
  if (c.resume_at.empty()) return;
  // Back from its handler, the thread meets the resumption point and runs
  // the rest of the block.
  Hit(1, c.resume_at[0]);
  EXPECT_THAT(Hits(), ElementsAre(0x10, 0x14, 0x18));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, EngineCutTest,
    ::testing::Values(
        CutCase{"FaultEndsThread", 1, 0x14, CutKind::kAt, true, {0x10, 0x14}, {}},
        CutCase{"KilledBeforeInstruction", 1, 0x14, CutKind::kBefore, true, {0x10}, {}},
        CutCase{"PcUnknown", 1, 0, CutKind::kUnknown, true, {}, {}},
        CutCase{"HandlerRunsAtStep", 1, 0x14, CutKind::kBefore, false, {0x10}, {0x14}},
        CutCase{"HandlerRunsBetweenSteps", 1, 0x12, CutKind::kBefore, false, {0x10}, {0x12}},
        CutCase{"FaultWithHandler", 1, 0x14, CutKind::kAt, false, {0x10, 0x14}, {0x14}},
        CutCase{"LeftTheBlock", 1, 0x1c, CutKind::kBefore, true, {0x10, 0x14, 0x18}, {}},
        CutCase{"OtherThread", 2, 0x14, CutKind::kBefore, true, {0x10, 0x14, 0x18}, {}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// A cut gives back only what the thread's own last hit recorded: addresses
// recorded before (by another thread's hit) stay.
TEST_F(EngineBlocksTest, CutKeepsWhatEarlierHitsRecorded) {
  Hit(2, 0x14);  // a resumption point reached by thread 2: 0x14 and 0x18
  Hit(1, 0x0c);  // records 0x10 only
  Cut(1, 0x10, CutKind::kBefore, true);
  EXPECT_THAT(Hits(), ElementsAre(0x14, 0x18));
  // Thread 2 is cut on its own terms.
  Cut(2, 0x18, CutKind::kBefore, true);
  EXPECT_THAT(Hits(), ElementsAre(0x14));
}

// Reset forgets every hit and every thread's last block.
TEST_F(EngineBlocksTest, ResetForgetsEnteredBlocks) {
  Hit(1, 0x0c);
  engine_->Reset();
  EXPECT_THAT(Hits(), IsEmpty());
  Hit(2, 0x20);
  Cut(1, 0x10, CutKind::kBefore, true);
  EXPECT_THAT(Hits(), ElementsAre(0x20));
}

// An implied block gets no breakpoint: the block it certainly follows
// records it, and a cut before it gives it back.
TEST(EngineChainTest, ImpliedBlockIsRecordedByTheBlockBeforeIt) {
  RecordingTarget target;
  dbg::CoverageEngine engine(target, [](const std::string&, dbg::ObjectAddresses& out) {
    out.addresses = {0x10, 0x14, 0x20, 0x24, 0x30};
    // 0x10 runs into 0x20, which jumps to 0x30 (itself armed: it has
    // another way in).
    out.blocks = {{0x10, 0x18, false, 0x20}, {0x20, 0x28, true, 0x30}, {0x30, 0x34, false, 0}};
    return true;
  });
  target.listener_->OnObjectLoaded(target, {kObject, "/program", 0});
  EXPECT_THAT(target.armed, ElementsAre(0x10, 0x30));
  EXPECT_EQ(engine.Counts().sites, 2u);
  target.listener_->OnBreakpointHit(1, kObject, 0x10);
  EXPECT_THAT(engine.HitAddresses(0), ElementsAre(0x10, 0x14, 0x20, 0x24));
  // Cut in the first block: the implied one did not run either.
  target.listener_->OnThreadCut(target, ThreadCut{1, kObject, 0x14, CutKind::kAt, false});
  EXPECT_THAT(engine.HitAddresses(0), ElementsAre(0x10, 0x14));
  // Its resumption point records the rest of the chain.
  target.armed.clear();
  target.listener_->OnBreakpointHit(1, kObject, 0x14);
  EXPECT_THAT(engine.HitAddresses(0), ElementsAre(0x10, 0x14, 0x20, 0x24));
  // Cut in the implied block: what came before it stays.
  target.listener_->OnThreadCut(target, ThreadCut{1, kObject, 0x24, CutKind::kBefore, true});
  EXPECT_THAT(engine.HitAddresses(0), ElementsAre(0x10, 0x14, 0x20));
  // Re-armed: only the block whose chain has something left.
  engine.Enable();
  EXPECT_THAT(target.armed, ElementsAre(0x10, 0x30));
}

// However long a chain of implied blocks, and where it loops back on
// itself, one hit records all of it.
TEST(EngineChainTest, LongAndLoopingChainsAreFollowedToTheirEnd) {
  constexpr int kBlocks = 100;
  RecordingTarget target;
  dbg::CoverageEngine engine(target, [](const std::string&, dbg::ObjectAddresses& out) {
    for (int i = 0; i < kBlocks; ++i) {
      const std::uint64_t start = 0x1000 + 0x10 * i;
      out.addresses.push_back(start + 4);
      // The last one jumps back to the second: a loop of implied blocks.
      out.blocks.push_back({start, start + 0x10, i > 0, i + 1 < kBlocks ? start + 0x10 : 0x1010});
    }
    return true;
  });
  target.listener_->OnObjectLoaded(target, {kObject, "/program", 0});
  EXPECT_THAT(target.armed, ElementsAre(0x1000));
  target.listener_->OnBreakpointHit(1, kObject, 0x1000);
  EXPECT_EQ(engine.HitAddresses(0).size(), static_cast<std::size_t>(kBlocks));
}

// Without blocks every address is a breakpoint that records only itself.
TEST(EngineStatementsTest, EveryAddressIsItsOwnBreakpoint) {
  RecordingTarget target;
  dbg::CoverageEngine engine(target, [](const std::string&, dbg::ObjectAddresses& out) {
    out.addresses = {0x18, 0x10, 0x14};
    return true;
  });
  target.listener_->OnObjectLoaded(target, {kObject, "/program", 0});
  EXPECT_THAT(target.armed, ElementsAre(0x10, 0x14, 0x18));
  target.listener_->OnBreakpointHit(1, kObject, 0x14);
  EXPECT_THAT(engine.HitAddresses(0), ElementsAre(0x14));
  target.listener_->OnThreadCut(target, ThreadCut{1, kObject, 0x14, CutKind::kBefore, true});
  EXPECT_THAT(engine.HitAddresses(0), IsEmpty());
}

}  // namespace
}  // namespace dbg_test
