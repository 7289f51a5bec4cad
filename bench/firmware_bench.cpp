// Costs of covering Thumb firmware under qemu-system-arm (lm3s6965evb)
// through the remote protocol client, on the generated firmware fixture of
// 7,000 functions (about 21,000 step addresses at -O0): arming a
// breakpoint at every step address with Z0 and by writing bkpt into the
// flash (one 2-byte write each, or the code span patched and written back
// whole), the cost of one one-shot Z0 hit, and the whole run with every
// step armed or the block leaders armed against the run without
// breakpoints. qemu 7.2 offers no
// no-ack mode, so every request waits for its answer. In an optimised
// tree: cmake --build build/bench --target firmware_bench && build/bench/bin/firmware_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "debugger/model/code_blocks.h"
#include "debugger/model/object_model.h"
#include "debugger/target/remote/rsp_client.h"
#include "tests/debugger_remote/qemu_process.h"

namespace {

using dbg::rsp::BreakpointResult;
using dbg::rsp::Client;
using dbg::rsp::ConnectionOptions;
using dbg::rsp::StopReply;
using dbg::rsp::testing::QemuProcess;

constexpr int kThumb = 2;     // Z0 kind of a 16-bit Thumb breakpoint
constexpr unsigned kPc = 15;  // r15 in the 'g' block

// qemu halted at the reset of many_functions_O0.elf, and every step
// address of its model, sorted.
struct Session {
  QemuProcess qemu;
  std::unique_ptr<Client> client;
  std::vector<std::uint64_t> steps;
  std::vector<std::uint64_t> leaders;  // starts of the blocks that are not implied
  std::string output;

  bool Start(benchmark::State& state) {
    const std::string path = std::string(SCCP_FIRMWARE_FIXTURES) + "/many_functions_O0.elf";
    std::string error;
    dbg::ObjectModel model;
    if (!QemuProcess::Available()) error = "qemu-system-arm is not installed";
    if (error.empty() && dbg::LoadObjectModel(path, dbg::ModelOptions(), model, error) == dbg::ModelStatus::kOk) {
      for (const dbg::Step& s : model.steps())
        for (dbg::Address a : model.AddressesOf(s)) steps.push_back(a);
      std::sort(steps.begin(), steps.end());
      steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
      std::vector<dbg::CodeBlock> blocks;
      dbg::CodeBlockStats stats;
      if (dbg::ComputeCodeBlocks(model, blocks, stats, error)) {
        for (const dbg::CodeBlock& b : blocks)
          if (!b.implied) leaders.push_back(b.start);
      }
      ConnectionOptions options;
      options.timeout = std::chrono::seconds(30);
      auto connection = qemu.Start(path, options, error);
      if (connection) client = std::make_unique<Client>(std::move(connection));
    }
    StopReply stop;
    if (client && client->Handshake(error) && client->QueryStopReason(stop, error)) {
      client->set_output_sink([this](std::string_view text) { output += text; });
      return true;
    }
    state.SkipWithError(error.c_str());
    return false;
  }

  std::uint64_t Pc(std::string& error) {
    std::vector<std::uint8_t> bytes;
    if (!client->ReadRegisters(bytes, error) || bytes.size() < 4 * (kPc + 1)) return 0;
    std::uint64_t pc = 0;
    for (unsigned i = 0; i < 4; ++i) pc |= std::uint64_t{bytes[4 * kPc + i]} << (8 * i);
    return pc;
  }
};

bool AllOk(const std::vector<BreakpointResult>& results) {
  return std::all_of(results.begin(), results.end(), [](BreakpointResult r) { return r == BreakpointResult::kOk; });
}

// Arg 0: how many step addresses (the first N).
void BM_FirmwareArmZ0(benchmark::State& state) {
  Session session;
  if (!session.Start(state)) return;
  session.steps.resize(std::min<std::size_t>(session.steps.size(), static_cast<std::size_t>(state.range(0))));
  std::vector<BreakpointResult> results;
  std::string error;
  for (auto _ : state) {
    if (!session.client->InsertBreakpoints(0, session.steps, kThumb, results, error) || !AllOk(results)) {
      state.SkipWithError(("arming: " + error).c_str());
      return;
    }
    state.PauseTiming();
    if (!session.client->RemoveBreakpoints(0, session.steps, kThumb, results, error) || !AllOk(results)) {
      state.SkipWithError(("disarming: " + error).c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.counters["breakpoints"] = static_cast<double>(session.steps.size());
  state.counters["breakpoints_per_s"] = benchmark::Counter(static_cast<double>(session.steps.size()),
                                                          benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FirmwareArmZ0)->ArgName("count")->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();

// bkpt (0xbe00) written into the flash at every step address, after the
// original bytes of the span were read (to take them out again). qemu
// accepts the writes, but a bkpt faults the core instead of stopping in
// the debugger: this is the arming cost only. Arg 0: 0 = one 2-byte write
// per address, 1 = the span patched and written back whole.
void BM_FirmwareArmByWrites(benchmark::State& state) {
  Session session;
  if (!session.Start(state)) return;
  const std::uint64_t low = session.steps.front();
  const std::uint64_t high = session.steps.back() + 2;
  std::string original(high - low, '\0');
  std::string patched;
  const std::string bkpt("\x00\xbe", 2);
  std::vector<dbg::rsp::MemoryWrite> writes;
  std::string error;
  for (auto _ : state) {
    if (!session.client->ReadMemory(low, original.data(), original.size(), error)) {
      state.SkipWithError(("reading: " + error).c_str());
      return;
    }
    writes.clear();
    if (state.range(0) == 0) {
      for (std::uint64_t a : session.steps) writes.push_back({a, bkpt});
    } else {
      patched = original;
      for (std::uint64_t a : session.steps) patched.replace(a - low, 2, bkpt);
      writes.push_back({low, patched});
    }
    if (!session.client->WriteMemory(writes, error)) {
      state.SkipWithError(("writing: " + error).c_str());
      return;
    }
    state.PauseTiming();
    if (!session.client->WriteMemory(low, original.data(), original.size(), error)) {
      state.SkipWithError(("restoring: " + error).c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.counters["breakpoints"] = static_cast<double>(session.steps.size());
  state.counters["span_bytes"] = static_cast<double>(original.size());
}
BENCHMARK(BM_FirmwareArmByWrites)->ArgName("whole_span")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();

// One one-shot hit: each iteration continues, takes the stop, reads the PC
// ('g') and removes that breakpoint (z0). Arg 0: how many step addresses
// are armed (the first N; every function is called once, in address
// order, so the hits come in the same order).
void BM_FirmwareZ0Hit(benchmark::State& state) {
  Session session;
  if (!session.Start(state)) return;
  session.steps.resize(std::min<std::size_t>(session.steps.size(), static_cast<std::size_t>(state.range(0))));
  std::vector<BreakpointResult> results;
  std::string error;
  if (!session.client->InsertBreakpoints(0, session.steps, kThumb, results, error) || !AllOk(results)) {
    state.SkipWithError(("arming: " + error).c_str());
    return;
  }
  StopReply stop;
  for (auto _ : state) {
    if (!session.client->Resume(error) ||
        session.client->WaitStop(stop, std::chrono::seconds(60), error) != Client::WaitResult::kStopped ||
        stop.kind != StopReply::Kind::kSignal) {
      state.SkipWithError(("no hit: " + error).c_str());
      return;
    }
    const std::uint64_t pc = session.Pc(error);
    if (!session.client->RemoveBreakpoints(0, {pc}, kThumb, results, error) || !AllOk(results)) {
      state.SkipWithError(("disarming: " + error).c_str());
      return;
    }
  }
  state.counters["armed"] = static_cast<double>(session.steps.size());
}
BENCHMARK(BM_FirmwareZ0Hit)->ArgName("armed")->Arg(1500)->Arg(6000)->Arg(30000)->Unit(benchmark::kMicrosecond)
    ->Iterations(1000)->UseRealTime();

// The whole program from reset to its exit. Arg 0: 0 = no breakpoint,
// 1 = every step address armed, 2 = the block leaders armed (one-shot:
// each hit removed).
void BM_FirmwareRun(benchmark::State& state) {
  std::size_t hits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Session session;
    if (!session.Start(state)) return;
    std::vector<BreakpointResult> results;
    std::string error;
    const std::vector<std::uint64_t>& armed = state.range(0) == 2 ? session.leaders : session.steps;
    if (state.range(0) != 0 &&
        (!session.client->InsertBreakpoints(0, armed, kThumb, results, error) || !AllOk(results))) {
      state.SkipWithError(("arming: " + error).c_str());
      return;
    }
    state.ResumeTiming();
    StopReply stop;
    hits = 0;
    for (;;) {
      if (!session.client->Resume(error) ||
          session.client->WaitStop(stop, std::chrono::seconds(120), error) != Client::WaitResult::kStopped) {
        state.SkipWithError(("run: " + error).c_str());
        return;
      }
      if (stop.kind != StopReply::Kind::kSignal) break;
      const std::uint64_t pc = session.Pc(error);
      if (!session.client->RemoveBreakpoints(0, {pc}, kThumb, results, error)) {
        state.SkipWithError(("disarming: " + error).c_str());
        return;
      }
      ++hits;
    }
    if (stop.kind != StopReply::Kind::kExited || stop.exit_code != 0 || session.output.rfind("sum ", 0) != 0) {
      state.SkipWithError(("the program did not end well: " + session.output).c_str());
      return;
    }
    state.PauseTiming();
    session.qemu.Stop();
    state.ResumeTiming();
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_FirmwareRun)->ArgName("armed")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
