// Thumb firmware (tests/fixtures/firmware) under qemu-system-arm through
// the remote protocol client: a breakpoint at every step address of the
// program model, each removed at its hit, must be hit exactly where the
// firmware's own output says code ran (the loop, the SysTick handler five
// times, not the untaken branch, not the function nothing calls), while
// its semihosting output and exit code come through the protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "debugger/model/object_model.h"
#include "debugger/target/remote/rsp_client.h"
#include "tests/debugger_remote/firmware_source.h"
#include "tests/debugger_remote/qemu_process.h"

namespace dbg {
namespace rsp {
namespace {

using std::chrono::milliseconds;
using testing::LineOf;
using testing::QemuProcess;

constexpr unsigned kPc = 15;   // r15
constexpr int kThumbBreakpoint = 2;  // Z0 kind: a 16-bit Thumb instruction

class FirmwareTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path_ = std::string(FIRMWARE_FIXTURE_DIR) + "/" + GetParam();
    if (!QemuProcess::Available()) GTEST_SKIP() << "qemu-system-arm is not installed";
    if (!std::ifstream(path_).good()) GTEST_SKIP() << "no firmware (arm-none-eabi toolchain missing)";
    std::string error;
    ASSERT_EQ(LoadObjectModel(path_, ModelOptions(), model_, error), ModelStatus::kOk) << error;
    ConnectionOptions options;
    options.timeout = milliseconds(10000);
    auto connection = qemu_.Start(path_, options, error);
    ASSERT_TRUE(connection) << error;
    client_ = std::make_unique<Client>(std::move(connection));
    client_->set_output_sink([this](std::string_view text) { output_ += text; });
    ASSERT_TRUE(client_->Handshake(error)) << error;
    StopReply first;
    ASSERT_TRUE(client_->QueryStopReason(first, error)) << error;
    EXPECT_EQ(first.kind, StopReply::Kind::kSignal);
    EXPECT_EQ(Pc(), model_.entry_point() & ~std::uint64_t(1)) << "halted at the reset handler";
  }

  // From 'g': qemu answers 'p' only to a debugger that read its target
  // description.
  std::uint64_t Pc() {
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(client_->ReadRegisters(bytes, error)) << error;
    EXPECT_GE(bytes.size(), 4u * (kPc + 1));
    std::uint64_t pc = 0;
    for (std::size_t i = 0; i < 4 && 4 * kPc + i < bytes.size(); ++i) pc |= std::uint64_t{bytes[4 * kPc + i]} << (8 * i);
    return pc;
  }

  const Function& Named(const std::string& name) {
    for (const Function& f : model_.functions())
      if (f.name == name) return f;
    ADD_FAILURE() << "no function " << name;
    return model_.functions().front();
  }
  bool StepRan(const Step& s) const {
    for (Address a : model_.AddressesOf(s))
      if (hits_.count(a)) return true;
    return false;
  }
  // The steps of `function` on `line` of counter.c (at least one expected).
  std::vector<const Step*> StepsOn(const std::string& function, std::uint32_t line) {
    std::vector<const Step*> steps;
    for (const Step& s : model_.StepsOf(Named(function)))
      if (s.line == line) steps.push_back(&s);
    EXPECT_FALSE(steps.empty()) << function << " has no step on line " << line;
    return steps;
  }

  std::string path_;
  ObjectModel model_;
  QemuProcess qemu_;
  std::unique_ptr<Client> client_;
  std::string output_;
  std::set<std::uint64_t> hits_;
};

INSTANTIATE_TEST_SUITE_P(Levels, FirmwareTest, ::testing::Values("counter_O0.elf", "counter_O2.elf"));

TEST_P(FirmwareTest, BreakpointsAtEveryStepMatchWhatRan) {
  std::vector<std::uint64_t> addresses;
  for (const Step& s : model_.steps())
    for (Address a : model_.AddressesOf(s)) addresses.push_back(a);
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  ASSERT_GT(addresses.size(), 20u);
  std::string error;
  std::vector<BreakpointResult> results;
  ASSERT_TRUE(client_->InsertBreakpoints(0, addresses, kThumbBreakpoint, results, error)) << error;
  EXPECT_EQ(std::count(results.begin(), results.end(), BreakpointResult::kOk),
            static_cast<std::ptrdiff_t>(addresses.size()));

  // One-shot breakpoints, but the handler's entry stays armed (stepped
  // over at each hit) to count its runs.
  const std::uint64_t handler = Named("SysTick_Handler").entry;
  ASSERT_TRUE(std::binary_search(addresses.begin(), addresses.end(), handler));
  int handler_runs = 0;
  StopReply stop;
  for (std::size_t round = 0; round < addresses.size() + 16; ++round) {
    ASSERT_TRUE(client_->Resume(error)) << error;
    ASSERT_EQ(client_->WaitStop(stop, milliseconds(30000), error), Client::WaitResult::kStopped) << error;
    if (stop.kind != StopReply::Kind::kSignal) break;
    ASSERT_EQ(stop.signal, 5);
    const std::uint64_t pc = Pc();
    ASSERT_TRUE(std::binary_search(addresses.begin(), addresses.end(), pc)) << "stop at " << std::hex << pc;
    ASSERT_TRUE(client_->RemoveBreakpoints(0, {pc}, kThumbBreakpoint, results, error)) << error;
    ASSERT_EQ(results[0], BreakpointResult::kOk);
    hits_.insert(pc);
    if (pc == handler) {
      ++handler_runs;
      std::string reply;
      ASSERT_TRUE(client_->Request("s", reply, error)) << error;
      ASSERT_EQ(reply.substr(0, 3), "T05") << reply;
      ASSERT_TRUE(client_->InsertBreakpoints(0, {pc}, kThumbBreakpoint, results, error)) << error;
    }
  }
  ASSERT_EQ(stop.kind, StopReply::Kind::kExited);

  // The program's own account, through semihosting, and its exit code
  // (in the W reply and as qemu's own exit status).
  EXPECT_EQ(output_, "evens 5\nticks 5\n");
  EXPECT_EQ(stop.exit_code, 42);
  int qemu_code = -1;
  EXPECT_TRUE(qemu_.WaitExit(milliseconds(5000), qemu_code));
  EXPECT_EQ(qemu_code, 42);
  EXPECT_EQ(handler_runs, 5) << "the output says five ticks";

  for (const char* never : {"never_called", "Fault_Handler"}) {
    for (const Step& s : model_.StepsOf(Named(never))) EXPECT_FALSE(StepRan(s)) << never << " line " << s.line;
  }
  for (const Step* s : StepsOn("classify", LineOf("counter.c", "sh_write0(\"negative\\n\")")))
    EXPECT_FALSE(StepRan(*s)) << "the branch for negative values";
  for (const char* ran : {"SysTick_Handler", "main"}) {
    for (const Step& s : model_.StepsOf(Named(ran))) EXPECT_TRUE(StepRan(s)) << ran << " line " << s.line;
  }
  for (const Step* s : StepsOn("classify", LineOf("counter.c", "if (value % 2 == 0)"))) EXPECT_TRUE(StepRan(*s));
  for (const Step* s : StepsOn("sh_write_uint", LineOf("semihost.c", "*--p = (char)('0' + value % 10);")))
    EXPECT_TRUE(StepRan(*s));
}

// qemu lets the debugger write the board's flash, but a bkpt instruction
// written there does not stop in the debugger: without halting debug the
// core takes it as a fault (here the firmware's fault handler, exit 99).
// Breakpoints on this emulator therefore go through Z0.
TEST_P(FirmwareTest, BkptInFlashIsWrittenButFaults) {
  const std::uint64_t at = Named("classify").entry;
  ASSERT_LT(at, 0x40000u) << "in flash";
  std::string error;
  const std::uint8_t bkpt[2] = {0x00, 0xbe};
  ASSERT_TRUE(client_->WriteMemory(at, bkpt, sizeof bkpt, error)) << error;
  std::uint8_t back[2] = {};
  ASSERT_TRUE(client_->ReadMemory(at, back, sizeof back, error)) << error;
  EXPECT_EQ(back[0], 0x00);
  EXPECT_EQ(back[1], 0xbe);
  ASSERT_TRUE(client_->Resume(error)) << error;
  StopReply stop;
  ASSERT_EQ(client_->WaitStop(stop, milliseconds(30000), error), Client::WaitResult::kStopped) << error;
  EXPECT_EQ(stop.kind, StopReply::Kind::kExited);
  EXPECT_EQ(stop.exit_code, 99);
  EXPECT_EQ(output_, "fault\n");
}

// Without breakpoints the program runs to its end at once; killing a
// halted board ends qemu.
TEST_P(FirmwareTest, RunsToItsEndAndKillEndsTheEmulator) {
  std::string error;
  ASSERT_TRUE(client_->Resume(error)) << error;
  StopReply stop;
  ASSERT_EQ(client_->WaitStop(stop, milliseconds(30000), error), Client::WaitResult::kStopped) << error;
  EXPECT_EQ(stop.kind, StopReply::Kind::kExited);
  EXPECT_EQ(stop.exit_code, 42);
  EXPECT_EQ(output_, "evens 5\nticks 5\n");

  QemuProcess other;
  ConnectionOptions options;
  options.timeout = milliseconds(10000);
  auto connection = other.Start(path_, options, error);
  ASSERT_TRUE(connection) << error;
  Client halted(std::move(connection));
  ASSERT_TRUE(halted.Handshake(error)) << error;
  ASSERT_TRUE(halted.Kill(error)) << error;
  int code = 0;
  EXPECT_TRUE(other.WaitExit(milliseconds(5000), code)) << "qemu still runs after k";
}

// newlib's stdio over its semihosting back end, whose console traffic
// (fstat, write, close of the console's descriptors) goes through the
// File-I/O answers: standard output and error reach the sink in the order
// written, and exit(3) is the W reply's code and qemu's own.
TEST(FirmwareStdio, NewlibOutputAndExitThroughTheProtocol) {
  const std::string path = std::string(FIRMWARE_FIXTURE_DIR) + "/stdio_O0.elf";
  if (!QemuProcess::Available()) GTEST_SKIP() << "qemu-system-arm is not installed";
  if (!std::ifstream(path).good()) GTEST_SKIP() << "no firmware (arm-none-eabi toolchain missing)";
  QemuProcess qemu;
  ConnectionOptions options;
  options.timeout = milliseconds(10000);
  std::string error;
  auto connection = qemu.Start(path, options, error);
  ASSERT_TRUE(connection) << error;
  Client client(std::move(connection));
  std::string output;
  client.set_output_sink([&output](std::string_view text) { output += text; });
  ASSERT_TRUE(client.Handshake(error)) << error;
  ASSERT_TRUE(client.Resume(error)) << error;
  StopReply stop;
  ASSERT_EQ(client.WaitStop(stop, milliseconds(30000), error), Client::WaitResult::kStopped) << error;
  EXPECT_EQ(stop.kind, StopReply::Kind::kExited);
  EXPECT_EQ(stop.exit_code, 3);
  EXPECT_EQ(output, "hello 42\nto stderr\nunbuffered line\n");
  int code = -1;
  EXPECT_TRUE(qemu.WaitExit(milliseconds(5000), code));
  EXPECT_EQ(code, 3);
}

}  // namespace
}  // namespace rsp
}  // namespace dbg
