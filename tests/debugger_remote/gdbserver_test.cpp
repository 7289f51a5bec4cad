// The client against Debian's gdbserver running the runtime fixture
// programs over loopback TCP; what the server says is checked against the
// programs' ELF files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "debugger/target/remote/rsp_client.h"
#include "tests/debugger_remote/elf_facts.h"
#include "tests/debugger_remote/gdbserver_process.h"

namespace dbg {
namespace rsp {
namespace {

using testing::ElfFacts;
using testing::GdbserverProcess;
using std::chrono::milliseconds;

constexpr unsigned kRip = 16;  // x86-64 register number of the PC
constexpr std::uint64_t kAtEntry = 9;

std::uint64_t LittleEndian(const std::vector<std::uint8_t>& bytes, std::size_t offset = 0) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8 && offset + i < bytes.size(); ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

// A connected, handshaken client on gdbserver running one fixture, and
// the fixture's load bias (from the program's entry in its auxiliary
// vector).
class GdbserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GdbserverProcess::Available()) {
      GTEST_SKIP() << "gdbserver is not installed";
    }
  }

  // Use as ASSERT_NO_FATAL_FAILURE(Launch(...)).
  void Launch(const std::string& name, const std::vector<std::string>& args = {}) {
    std::string path = std::string(SCCP_RUNTIME_FIXTURES) + "/" + name;
    ASSERT_TRUE(elf_.Read(path)) << path;
    std::string error;
    ASSERT_TRUE(server_.Start(path, args, error)) << error;
    ConnectionOptions options;
    options.timeout = milliseconds(10000);
    auto connection = Connection::ConnectTcp("127.0.0.1", server_.port(), options, error);
    ASSERT_TRUE(connection) << error;
    client_ = std::make_unique<Client>(std::move(connection));
    ASSERT_TRUE(client_->Handshake(error)) << error;
    // The server names a current thread only once asked why it stopped.
    ASSERT_TRUE(client_->QueryStopReason(first_stop_, error)) << error;
    std::string auxv;
    ASSERT_TRUE(client_->ReadXfer("auxv", "", auxv, error)) << error;
    std::uint64_t entry = 0;
    for (std::size_t at = 0; at + 16 <= auxv.size(); at += 16) {
      std::uint64_t pair[2];
      std::memcpy(pair, auxv.data() + at, 16);
      if (pair[0] == kAtEntry) entry = pair[1];
    }
    ASSERT_NE(entry, 0u) << "no AT_ENTRY in " << auxv.size() << " bytes of auxv";
    bias_ = entry - elf_.entry;
    if (!elf_.dynamic) {
      ASSERT_EQ(bias_, 0u);
    }
  }

  // The PC from 'g' (gdbserver's x86-64 build reads no single registers).
  std::uint64_t Pc() {
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(client_->ReadRegisters(bytes, error)) << error;
    EXPECT_GE(bytes.size(), 8u * (kRip + 1));
    return LittleEndian(bytes, 8 * kRip);
  }

  StopReply Continue() {
    StopReply stop;
    std::string error;
    EXPECT_TRUE(client_->Resume(error)) << error;
    EXPECT_EQ(client_->WaitStop(stop, milliseconds(20000), error), Client::WaitResult::kStopped) << error;
    return stop;
  }

  GdbserverProcess server_;
  ElfFacts elf_;
  std::unique_ptr<Client> client_;
  std::uint64_t bias_ = 0;
  StopReply first_stop_;
};

TEST_F(GdbserverTest, MemoryRegistersBreakpointAndExit) {
  ASSERT_NO_FATAL_FAILURE(Launch("exit_code_O0"));
  EXPECT_TRUE(client_->no_ack());
  EXPECT_GE(client_->packet_size(), 1024u);
  EXPECT_EQ(client_->Feature("swbreak"), "+");
  std::string error;

  // Stopped at the start with SIGTRAP; the PC in the stop reply and in 'g'
  // agree.
  const StopReply& start = first_stop_;
  EXPECT_EQ(start.kind, StopReply::Kind::kSignal);
  EXPECT_EQ(start.signal, 5);
  EXPECT_FALSE(start.thread.empty());
  bool pc_in_stop = false;
  for (const auto& reg : start.registers) {
    if (reg.number == kRip) {
      pc_in_stop = true;
      EXPECT_EQ(LittleEndian(reg.bytes), Pc());
    }
  }
  EXPECT_TRUE(pc_in_stop);
  std::vector<std::uint8_t> bytes;
  EXPECT_FALSE(client_->ReadRegister(kRip, bytes, error));
  EXPECT_NE(error.find("does not read single registers"), std::string::npos) << error;

  // The program's code in memory is its file's.
  std::uint64_t main = elf_.functions.at("main");
  std::string expected = elf_.BytesAt(elf_.entry, 64);
  ASSERT_EQ(expected.size(), 64u);
  std::string code(64, '\0');
  ASSERT_TRUE(client_->ReadMemory(elf_.entry + bias_, code.data(), code.size(), error)) << error;
  EXPECT_EQ(code, expected);

  // Writing memory (X) and reading it back, then the original again.
  std::string original = elf_.BytesAt(main, 16);
  std::string changed(16, '\0');
  for (int i = 0; i < 16; ++i) changed[i] = static_cast<char>("#$}*"[i % 4]);
  std::string back(16, '\0');
  ASSERT_TRUE(client_->WriteMemory(main + bias_, changed.data(), 16, error)) << error;
  ASSERT_TRUE(client_->ReadMemory(main + bias_, back.data(), 16, error)) << error;
  EXPECT_EQ(back, changed);
  ASSERT_TRUE(client_->WriteMemory(main + bias_, original.data(), 16, error)) << error;

  // A breakpoint nowhere fails; one at main is set and hit there.
  std::vector<BreakpointResult> results;
  ASSERT_TRUE(client_->InsertBreakpoints(0, {1, main + bias_}, 1, results, error)) << error;
  EXPECT_EQ(results, (std::vector<BreakpointResult>{BreakpointResult::kError, BreakpointResult::kOk}));
  StopReply stop = Continue();
  EXPECT_EQ(stop.kind, StopReply::Kind::kSignal);
  EXPECT_EQ(stop.signal, 5);
  EXPECT_TRUE(stop.software_breakpoint);
  EXPECT_EQ(Pc(), main + bias_);
  // The server hides its breakpoint instruction from reads.
  ASSERT_TRUE(client_->ReadMemory(main + bias_, back.data(), 16, error)) << error;
  EXPECT_EQ(back, original);

  // Registers written with 'G' read back with 'g' (rax changed, then put
  // back).
  std::vector<std::uint8_t> registers;
  ASSERT_TRUE(client_->ReadRegisters(registers, error)) << error;
  std::vector<std::uint8_t> changed_registers = registers;
  for (int i = 0; i < 8; ++i) changed_registers[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
  ASSERT_TRUE(client_->WriteRegisters(changed_registers, error)) << error;
  std::vector<std::uint8_t> read_back;
  ASSERT_TRUE(client_->ReadRegisters(read_back, error)) << error;
  EXPECT_EQ(read_back, changed_registers);
  ASSERT_TRUE(client_->WriteRegisters(registers, error)) << error;

  ASSERT_TRUE(client_->RemoveBreakpoints(0, {main + bias_}, 1, results, error)) << error;
  EXPECT_EQ(results, std::vector<BreakpointResult>{BreakpointResult::kOk});
  stop = Continue();
  EXPECT_EQ(stop.kind, StopReply::Kind::kExited);
  EXPECT_EQ(stop.exit_code, 3);
}

// An int3 the client writes into the code (arming without Z0) is reported
// like the server's own: a SIGTRAP with swbreak and the PC at the int3.
TEST_F(GdbserverTest, ClientWrittenTrapStopsAtItsAddress) {
  ASSERT_NO_FATAL_FAILURE(Launch("exit_code_O0"));
  std::uint64_t leave = elf_.functions.at("leave") + bias_;
  std::string original = elf_.BytesAt(elf_.functions.at("leave"), 1);
  std::string error;
  ASSERT_TRUE(client_->WriteMemory(leave, "\xcc", 1, error)) << error;
  StopReply stop = Continue();
  EXPECT_EQ(stop.signal, 5);
  EXPECT_TRUE(stop.software_breakpoint);
  EXPECT_EQ(Pc(), leave);
  ASSERT_TRUE(client_->WriteMemory(leave, original.data(), 1, error)) << error;
  stop = Continue();
  EXPECT_EQ(stop.kind, StopReply::Kind::kExited);
  EXPECT_EQ(stop.exit_code, 3);
}

// Hundreds of breakpoints pipelined: answers in order, the first function
// called is the first hit, and removing them all lets the program end.
TEST_F(GdbserverTest, PipelinedBreakpointsOnManyFunctions) {
  ASSERT_NO_FATAL_FAILURE(Launch("many_functions_O0"));
  std::vector<std::uint64_t> addresses;
  for (int i = 499; i >= 0; --i) addresses.push_back(elf_.functions.at("f" + std::to_string(i)) + bias_);
  addresses.push_back(1);  // refused in the middle of the stream
  addresses.push_back(elf_.functions.at("f700") + bias_);
  std::vector<BreakpointResult> results;
  std::string error;
  ASSERT_TRUE(client_->InsertBreakpoints(0, addresses, 1, results, error)) << error;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], addresses[i] == 1 ? BreakpointResult::kError : BreakpointResult::kOk);
  }
  StopReply stop = Continue();
  EXPECT_TRUE(stop.software_breakpoint);
  EXPECT_EQ(Pc(), elf_.functions.at("f0") + bias_);
  // Code over several reply packets (gdbserver hides its breakpoints).
  std::size_t code_size = 3 * client_->packet_size();
  std::uint64_t from = elf_.functions.at("f0");
  std::string expected = elf_.BytesAt(from, code_size);
  ASSERT_EQ(expected.size(), code_size);
  std::string code(code_size, '\0');
  ASSERT_TRUE(client_->ReadMemory(from + bias_, code.data(), code.size(), error)) << error;
  EXPECT_TRUE(code == expected);
  ASSERT_TRUE(client_->RemoveBreakpoints(0, addresses, 1, results, error)) << error;
  stop = Continue();
  EXPECT_EQ(stop.kind, StopReply::Kind::kExited);
  EXPECT_EQ(stop.exit_code, 0);
}

// A program that runs until told: the interrupt byte stops it with SIGINT,
// then 'k' ends it.
TEST_F(GdbserverTest, InterruptAndKill) {
  ASSERT_NO_FATAL_FAILURE(Launch("control_O0", {"/nonexistent/marked", "/nonexistent/stop"}));
  std::string error;
  ASSERT_TRUE(client_->Resume(error)) << error;
  StopReply stop;
  EXPECT_EQ(client_->WaitStop(stop, milliseconds(200), error), Client::WaitResult::kTimeout);
  ASSERT_TRUE(client_->Interrupt(error)) << error;
  ASSERT_EQ(client_->WaitStop(stop, milliseconds(10000), error), Client::WaitResult::kStopped) << error;
  EXPECT_EQ(stop.kind, StopReply::Kind::kSignal);
  EXPECT_EQ(stop.signal, 2);
  EXPECT_TRUE(client_->Kill(error)) << error;
}

}  // namespace
}  // namespace rsp
}  // namespace dbg
