// Thumb firmware (tests/fixtures/firmware) covered by the coverage engine
// through the remote target on qemu-system-arm, a breakpoint at every step
// address: what is recorded must match what the firmware's own output says
// ran (the loop, the SysTick handler, not the untaken branch, not the
// function nothing calls, not the code behind a jump an IT block made
// conditional), and its semihosting output and exit code must reach the
// target's user; with breakpoints at block leaders only, the same
// statements as with one at every step address.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "debugger/engine/coverage_engine.h"
#include "debugger/model/code_blocks.h"
#include "debugger/model/object_model.h"
#include "debugger/target/remote/remote_target.h"
#include "tests/debugger_remote/firmware_source.h"
#include "tests/debugger_remote/qemu_process.h"

namespace dbg {
namespace {

using rsp::testing::LineOf;
using rsp::testing::QemuProcess;

struct Outcome {
  ExitStatus exit;
  std::set<std::uint64_t> hits;
  std::string output;
  std::vector<std::string> log;
};

struct Case {
  const char* fixture;
  RemoteBreakpoints method;
  bool leaders;  // breakpoints at the blocks' leaders, not at every step address
};

class FirmwareCoverageTest : public ::testing::TestWithParam<Case> {
 protected:
  // Skips rather than fails when qemu or the built firmware is absent. The fixture path is
  // resolved to an absolute one so that the same string is both launched and matched in the
  // engine's lookup callback.
  void SetUp() override {
    if (!QemuProcess::Available()) GTEST_SKIP() << "qemu-system-arm is not installed";
    char real[PATH_MAX];
    const std::string file = std::string(FIRMWARE_FIXTURE_DIR) + "/" + GetParam().fixture;
    if (::realpath(file.c_str(), real) == nullptr) GTEST_SKIP() << "no firmware (arm-none-eabi toolchain missing)";
    path_ = real;
    std::string error;
    ASSERT_EQ(LoadObjectModel(path_, ModelOptions(), model_, error), ModelStatus::kOk) << error;
  }

  // Runs the firmware once from reset to exit under a new remote target and coverage engine. It
  // returns what the engine recorded, the semihosting output, the exit status and any log lines.
  // The connect callback starts qemu_ on path_ whenever the target asks for its connection.
  Outcome Cover(RemoteBreakpoints method, bool leaders) {
    std::vector<BreakpointBlock> blocks;
    // With leaders, breakpoint blocks come from the model's code blocks; otherwise blocks stays
    // empty and the engine gets only the step addresses.
    if (leaders) {
      std::vector<CodeBlock> code;
      CodeBlockStats stats;
      std::string error;
      EXPECT_TRUE(ComputeCodeBlocks(model_, code, stats, error)) << error;
      for (const CodeBlock& b : code) blocks.push_back({b.start, b.end, b.implied, b.next});
    }
    Outcome outcome;
    // The output and log callbacks append through this one mutex. Both capture the shared_ptr, so
    // the mutex lives as long as either callback copy.
    auto sink = std::make_shared<std::mutex>();
    RemoteTargetOptions options;
    options.breakpoints = method;
    options.timeout = std::chrono::milliseconds(10000);
    options.output = [&outcome, sink](std::string_view text) {
      std::lock_guard<std::mutex> lock(*sink);
      outcome.output += text;
    };
    options.log = [&outcome, sink](const std::string& text) {
      std::lock_guard<std::mutex> lock(*sink);
      outcome.log.push_back(text);
    };
    options.connect = [this](std::string& error) {
      rsp::ConnectionOptions connection;
      connection.timeout = std::chrono::milliseconds(10000);
      return qemu_.Start(path_, connection, error);
    };
    std::unique_ptr<Target> target = CreateRemoteTarget(options);
    // The engine asks for addresses per object path and gets an answer only for path_. It then
    // receives every step's addresses, plus the blocks, which are empty when leaders is false.
    CoverageEngine engine(*target, [&](const std::string& path, ObjectAddresses& out) {
      if (path != path_) return false;
      for (const Step& step : model_.steps())
        for (Address a : model_.AddressesOf(step)) out.addresses.push_back(a);
      out.blocks = blocks;
      return true;
    });
    LaunchOptions launch;
    launch.path = path_;
    std::string error;
    EXPECT_TRUE(target->Launch(launch, error)) << error;
    // If launch fails, the outcome keeps its default exit status and no hits; the EXPECT above
    // already reports the failure.
    if (!error.empty()) return outcome;
    EXPECT_TRUE(target->Resume(error)) << error;
    // Polls in 200 ms slices and ignores every event but kExited. After 60 s without exit, the
    // loop ends and the exit status is whatever the target reports then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      TargetEvent event;
      if (target->WaitEvent(event, std::chrono::milliseconds(200)) && event.kind == TargetEventKind::kExited) break;
    }
    outcome.exit = target->GetExitStatus();
    // A negative index means the engine has no object for path_; hits then stay empty, and every
    // Ran check fails.
    const int index = engine.ObjectIndex(path_);
    if (index >= 0)
      for (std::uint64_t a : engine.HitAddresses(index)) outcome.hits.insert(a);
    return outcome;
  }

  // A step counts as run if any one of its addresses was hit. A step spread over several addresses
  // needs only one of them.
  bool Ran(const Outcome& outcome, const Step& step) const {
    for (Address a : model_.AddressesOf(step))
      if (outcome.hits.count(a)) return true;
    return false;
  }
  // Returns the first function with this name, or null when there is none.
  const Function* Named(const std::string& name) const {
    for (const Function& f : model_.functions())
      if (f.name == name) return &f;
    return nullptr;
  }

  std::string path_;
  ObjectModel model_;
  QemuProcess qemu_;
};

TEST_P(FirmwareCoverageTest, RecordsWhatTheFirmwareSaysRan) {
  const Outcome outcome = Cover(GetParam().method, GetParam().leaders);
  // The exit code 42 and the two output lines are the firmware's own account of what ran. Every
  // line the target logged counts as a failure.
  EXPECT_EQ(outcome.exit.kind, ExitStatus::Kind::kExited);
  EXPECT_EQ(outcome.exit.code, 42);
  EXPECT_EQ(outcome.output, "evens 5\nticks 5\n");
  for (const std::string& line : outcome.log) ADD_FAILURE() << "log: " << line;

  // Asserted first so that the dereferences of Named below never meet null.
  for (const char* name : {"never_called", "Fault_Handler", "SysTick_Handler", "main", "classify"})
    ASSERT_NE(Named(name), nullptr) << name;
  for (const char* never : {"never_called", "Fault_Handler"})
    for (const Step& s : model_.StepsOf(*Named(never))) EXPECT_FALSE(Ran(outcome, s)) << never << " line " << s.line;
  for (const char* ran : {"SysTick_Handler", "main"})
    for (const Step& s : model_.StepsOf(*Named(ran))) EXPECT_TRUE(Ran(outcome, s)) << ran << " line " << s.line;
  // LineOf finds statements by their text and returns 0 when the text is absent. In that case no
  // step matches, its saw_ flag stays false, and the final check fails.
  const std::uint32_t negative = LineOf("counter.c", "sh_write0(\"negative\\n\")");
  const std::uint32_t parity = LineOf("counter.c", "if (value % 2 == 0)");
  bool saw_negative = false, saw_parity = false;
  for (const Step& s : model_.StepsOf(*Named("classify"))) {
    if (s.line == negative) {
      saw_negative = true;
      EXPECT_FALSE(Ran(outcome, s)) << "the branch for negative values";
    }
    if (s.line == parity) {
      saw_parity = true;
      EXPECT_TRUE(Ran(outcome, s));
    }
  }
  EXPECT_TRUE(saw_negative && saw_parity);
  const std::uint32_t zero = LineOf("counter.c", "// zero: only for 0");
  bool saw_zero = false, saw_it_jump = false;
  // it_jump must have run at some address, while its steps on the line marked "zero: only for 0"
  // must not.
  for (const Step& s : model_.StepsOf(*Named("it_jump"))) {
    saw_it_jump = saw_it_jump || Ran(outcome, s);
    if (s.line != zero) continue;
    saw_zero = true;
    EXPECT_FALSE(Ran(outcome, s)) << "the code behind the conditional jump";
  }
  EXPECT_TRUE(saw_zero && saw_it_jump);
}

// Breakpoints at block leaders record exactly what one at every step
// address records.
class LeadersTest : public FirmwareCoverageTest {};

TEST_P(LeadersTest, RecordWhatEveryStatementRecords) {
  // The same firmware is covered twice with the same breakpoint method: first with a breakpoint at
  // every step address, then with breakpoints at block leaders.
  const Outcome statements = Cover(GetParam().method, false);
  const Outcome leaders = Cover(GetParam().method, true);  // on a new qemu
  EXPECT_EQ(leaders.output, statements.output);
  EXPECT_EQ(leaders.exit.code, statements.exit.code);
  // Compares raw hit addresses rather than steps, so leaders must record each address the full run
  // records, and no others.
  EXPECT_EQ(leaders.hits, statements.hits);
}

// Builds the test name from the fixture's name up to its first dot, the method and the leaders
// flag. For example, {"counter_O2.elf", kAuto, true} gives "counter_O2_auto_leaders". Any method
// other than kZ0 is named "_auto".
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.fixture;
  name = name.substr(0, name.find('.'));
  return name + (info.param.method == RemoteBreakpoints::kZ0 ? "_z0" : "_auto") +
         (info.param.leaders ? "_leaders" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, FirmwareCoverageTest,
    ::testing::Values(Case{"counter_O0.elf", RemoteBreakpoints::kAuto, false},
                      Case{"counter_O2.elf", RemoteBreakpoints::kAuto, false},
                      Case{"counter_O0.elf", RemoteBreakpoints::kZ0, false},
                      Case{"counter_O2.elf", RemoteBreakpoints::kZ0, false},
                      Case{"counter_O0.elf", RemoteBreakpoints::kAuto, true},
                      Case{"counter_O2.elf", RemoteBreakpoints::kAuto, true}),
    CaseName);

// Only cases with leaders false are listed, because RecordWhatEveryStatementRecords ignores the
// field and runs both ways itself.
INSTANTIATE_TEST_SUITE_P(
    Firmware, LeadersTest,
    ::testing::Values(Case{"counter_O0.elf", RemoteBreakpoints::kAuto, false},
                      Case{"counter_O2.elf", RemoteBreakpoints::kAuto, false},
                      Case{"counter_O0.elf", RemoteBreakpoints::kZ0, false},
                      Case{"counter_O2.elf", RemoteBreakpoints::kZ0, false}),
    CaseName);

}  // namespace
}  // namespace dbg
