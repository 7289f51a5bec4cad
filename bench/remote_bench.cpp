// Costs of the remote protocol client against Debian's gdbserver over
// loopback TCP, on the runtime fixture with 20,000 functions: arming a
// breakpoint at every function's entry (Z0), pipelined within windows of
// several sizes against one request at a time, and by writing int3 into
// the code; the cost of one one-shot hit either way. Then the same through
// the remote target (what the kernel uses): arming the 20,000 entries in
// one call, and a whole run with every entry hit once. In an optimised tree:
// cmake --build build/bench --target remote_bench && build/bench/bin/remote_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "debugger/target/remote/remote_target.h"
#include "debugger/target/remote/rsp_client.h"
#include "tests/debugger_remote/elf_facts.h"
#include "tests/debugger_remote/gdbserver_process.h"

namespace {

using dbg::rsp::BreakpointResult;
using dbg::rsp::Client;
using dbg::rsp::Connection;
using dbg::rsp::ConnectionOptions;
using dbg::rsp::StopReply;
using dbg::rsp::testing::ElfFacts;
using dbg::rsp::testing::GdbserverProcess;

constexpr unsigned kRip = 16;

// gdbserver on many_functions_O0 (argv: rounds), stopped at its start, with
// the runtime entries of f0..f19999.
struct Session {
  GdbserverProcess server;
  std::unique_ptr<Client> client;
  std::vector<std::uint64_t> entries;

  bool Start(benchmark::State& state, bool no_ack) {
    std::string path = std::string(SCCP_RUNTIME_FIXTURES) + "/many_functions_O0";
    ElfFacts elf;
    std::string error;
    if (!GdbserverProcess::Available()) error = "gdbserver is not installed";
    if (error.empty() && !elf.Read(path)) error = "cannot read " + path;
    if (error.empty() && server.Start(path, {"1"}, error)) {
      ConnectionOptions options;
      options.timeout = std::chrono::seconds(30);
      auto connection = Connection::ConnectTcp("127.0.0.1", server.port(), options, error);
      if (connection) client = std::make_unique<Client>(std::move(connection));
    }
    StopReply stop;
    std::string auxv;
    if (client && client->Handshake(error, no_ack) && client->QueryStopReason(stop, error) &&
        client->ReadXfer("auxv", "", auxv, error)) {
      std::uint64_t entry = 0;
      for (std::size_t at = 0; at + 16 <= auxv.size(); at += 16) {
        std::uint64_t pair[2];
        std::memcpy(pair, auxv.data() + at, 16);
        if (pair[0] == 9) entry = pair[1];  // AT_ENTRY
      }
      for (int i = 0; i < 20000; ++i) {
        entries.push_back(elf.functions.at("f" + std::to_string(i)) + entry - elf.entry);
      }
      return true;
    }
    state.SkipWithError(error.c_str());
    return false;
  }
};

std::uint64_t StopPc(const StopReply& stop) {
  std::uint64_t pc = 0;
  for (const auto& reg : stop.registers) {
    if (reg.number == kRip) {
      for (std::size_t i = 0; i < 8 && i < reg.bytes.size(); ++i) pc |= std::uint64_t{reg.bytes[i]} << (8 * i);
    }
  }
  return pc;
}

bool AllOk(const std::vector<BreakpointResult>& results) {
  for (BreakpointResult r : results) {
    if (r != BreakpointResult::kOk) return false;
  }
  return true;
}

// Arg 0: the window (1 = each request waits for its answer); arg 1: 1 for
// no-ack mode, 0 to keep acknowledgements on; arg 2: how many functions.
void BM_ArmBreakpoints(benchmark::State& state) {
  Session session;
  if (!session.Start(state, state.range(1) != 0)) return;
  session.entries.resize(static_cast<std::size_t>(state.range(2)));
  session.client->set_pipeline_window(static_cast<std::size_t>(state.range(0)));
  std::vector<BreakpointResult> results;
  std::string error;
  for (auto _ : state) {
    if (!session.client->InsertBreakpoints(0, session.entries, 1, results, error) || !AllOk(results)) {
      state.SkipWithError(("arming: " + error).c_str());
      return;
    }
    state.PauseTiming();
    session.client->set_pipeline_window(64);
    if (!session.client->RemoveBreakpoints(0, session.entries, 1, results, error) || !AllOk(results)) {
      state.SkipWithError(("disarming: " + error).c_str());
      return;
    }
    session.client->set_pipeline_window(static_cast<std::size_t>(state.range(0)));
    state.ResumeTiming();
  }
  state.counters["breakpoints_per_s"] = benchmark::Counter(static_cast<double>(session.entries.size()),
                                                          benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ArmBreakpoints)
    ->ArgNames({"window", "no_ack", "count"})
    ->Args({1, 0, 20000})
    ->Args({1, 1, 20000})
    ->Args({16, 1, 20000})
    ->Args({64, 1, 20000})
    ->Args({256, 1, 20000})
    ->Args({1, 1, 2000})
    ->Args({64, 1, 2000})
    ->Args({64, 1, 5000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Arming by writing int3 (0xcc) into the program's code, for servers
// where Z0 is slow or missing: the original bytes of the span that holds
// every entry are read first (needed to take the breakpoints out again).
// Arg 0: 0 = one X packet per entry, all pipelined; 1 = the span patched
// and written back whole.
void BM_ArmByMemoryWrites(benchmark::State& state) {
  Session session;
  if (!session.Start(state, true)) return;
  std::uint64_t low = *std::min_element(session.entries.begin(), session.entries.end());
  std::uint64_t high = *std::max_element(session.entries.begin(), session.entries.end()) + 1;
  std::string original(high - low, '\0');
  std::string patched;
  const std::string trap = "\xcc";
  std::vector<dbg::rsp::MemoryWrite> writes;
  std::string error;
  for (auto _ : state) {
    if (!session.client->ReadMemory(low, original.data(), original.size(), error)) {
      state.SkipWithError(("reading: " + error).c_str());
      return;
    }
    writes.clear();
    if (state.range(0) == 0) {
      for (std::uint64_t entry : session.entries) writes.push_back({entry, trap});
    } else {
      patched = original;
      for (std::uint64_t entry : session.entries) patched[entry - low] = trap[0];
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
  state.counters["breakpoints_per_s"] = benchmark::Counter(static_cast<double>(session.entries.size()),
                                                          benchmark::Counter::kIsIterationInvariantRate);
  state.counters["span_bytes"] = static_cast<double>(original.size());
}
BENCHMARK(BM_ArmByMemoryWrites)
    ->ArgNames({"whole_span"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// One-shot hits: every function armed, then each hit reported, its
// breakpoint removed and the program continued, for the first N calls.
void BM_OneShotHit(benchmark::State& state) {
  Session session;
  if (!session.Start(state, true)) return;
  std::vector<BreakpointResult> results;
  std::string error;
  if (!session.client->InsertBreakpoints(0, session.entries, 1, results, error) || !AllOk(results)) {
    state.SkipWithError(("arming: " + error).c_str());
    return;
  }
  StopReply stop;
  std::size_t hits = 0;
  for (auto _ : state) {
    if (!session.client->Resume(error) ||
        session.client->WaitStop(stop, std::chrono::seconds(30), error) != Client::WaitResult::kStopped ||
        !stop.software_breakpoint) {
      state.SkipWithError(("no hit: " + error).c_str());
      return;
    }
    std::uint64_t pc = StopPc(stop);
    if (!session.client->RemoveBreakpoints(0, {pc}, 1, results, error) || !AllOk(results)) {
      state.SkipWithError(("disarming: " + error).c_str());
      return;
    }
    ++hits;
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_OneShotHit)->Unit(benchmark::kMicrosecond)->Iterations(5000)->UseRealTime();

// The same with int3 written by the client: a hit is a SIGTRAP at the
// entry; the original byte goes back (X) before the program continues (and
// the PC one byte back with g and G where the server left it after the
// int3).
void BM_OneShotHitByMemory(benchmark::State& state) {
  Session session;
  if (!session.Start(state, true)) return;
  std::uint64_t low = *std::min_element(session.entries.begin(), session.entries.end());
  std::uint64_t high = *std::max_element(session.entries.begin(), session.entries.end()) + 1;
  std::string original(high - low, '\0');
  std::string error;
  if (!session.client->ReadMemory(low, original.data(), original.size(), error)) {
    state.SkipWithError(("reading: " + error).c_str());
    return;
  }
  std::string patched = original;
  for (std::uint64_t entry : session.entries) patched[entry - low] = '\xcc';
  if (!session.client->WriteMemory(low, patched.data(), patched.size(), error)) {
    state.SkipWithError(("arming: " + error).c_str());
    return;
  }
  StopReply stop;
  std::vector<std::uint8_t> registers;
  std::size_t rewound = 0;
  for (auto _ : state) {
    if (!session.client->Resume(error) ||
        session.client->WaitStop(stop, std::chrono::seconds(30), error) != Client::WaitResult::kStopped ||
        stop.signal != 5) {
      state.SkipWithError(("no hit: " + error).c_str());
      return;
    }
    // gdbserver moves the PC back to an int3 it finds in memory and says
    // swbreak; a server that does not leaves the PC after the int3.
    bool moved_back = stop.software_breakpoint;
    std::uint64_t address = StopPc(stop) - (moved_back ? 0 : 1);
    if (address < low || address >= high) {
      state.SkipWithError(("a trap outside the armed code at 0x" + std::to_string(address) + ", signal " +
                           std::to_string(stop.signal)).c_str());
      return;
    }
    if (!session.client->WriteMemory(address, original.data() + (address - low), 1, error) ||
        (!moved_back && !session.client->ReadRegisters(registers, error))) {
      state.SkipWithError(("disarming: " + error).c_str());
      return;
    }
    if (!moved_back) {
      std::memcpy(registers.data() + 8 * kRip, &address, 8);
      if (!session.client->WriteRegisters(registers, error)) {
        state.SkipWithError(("rewinding: " + error).c_str());
        return;
      }
      ++rewound;
    }
  }
  state.counters["rewound_by_client"] = static_cast<double>(rewound);
}
BENCHMARK(BM_OneShotHitByMemory)->Unit(benchmark::kMicrosecond)->Iterations(5000)->UseRealTime();

// ---- through the remote target ----

class CountingListener : public dbg::TargetListener {
 public:
  void OnBreakpointHit(dbg::ThreadId, dbg::ObjectId, std::uint64_t) override { ++hits; }
  std::atomic<std::size_t> hits{0};
};

// The remote target launched on gdbserver running many_functions_O0 once,
// with the link-time entries of f0..f19999.
struct TargetSession {
  GdbserverProcess server;
  CountingListener listener;
  std::unique_ptr<dbg::Target> target;
  std::vector<std::uint64_t> entries;

  bool Start(benchmark::State& state, dbg::RemoteBreakpoints method) {
    const std::string path = std::string(SCCP_RUNTIME_FIXTURES) + "/many_functions_O0";
    ElfFacts elf;
    std::string error;
    if (!GdbserverProcess::Available()) error = "gdbserver is not installed";
    if (error.empty() && !elf.Read(path)) error = "cannot read " + path;
    if (error.empty() && server.Start(path, {"1"}, error)) {
      dbg::RemoteTargetOptions options;
      options.address = "127.0.0.1:" + std::to_string(server.port());
      options.breakpoints = method;
      options.timeout = std::chrono::seconds(30);
      target = dbg::CreateRemoteTarget(options);
      target->SetListener(&listener);
      dbg::LaunchOptions launch;
      launch.path = path;
      if (target->Launch(launch, error)) {
        for (int i = 0; i < 20000; ++i) entries.push_back(elf.functions.at("f" + std::to_string(i)));
        return true;
      }
    }
    state.SkipWithError(error.c_str());
    return false;
  }

  bool Arm(benchmark::State& state) {
    std::vector<dbg::ArmRequest> requests(1);
    requests[0].object = 0;
    requests[0].link_addresses = entries;
    target->Arm(requests);
    for (dbg::ArmOutcome outcome : requests[0].outcomes) {
      if (outcome != dbg::ArmOutcome::kArmed) {
        state.SkipWithError("a breakpoint was not armed");
        return false;
      }
    }
    return true;
  }
};

// Arg 0: 0 = breakpoints written by the target, 1 = gdbserver's Z0.
void BM_TargetArm(benchmark::State& state) {
  const auto method = state.range(0) == 0 ? dbg::RemoteBreakpoints::kWrite : dbg::RemoteBreakpoints::kZ0;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<TargetSession>();
    if (!session->Start(state, method)) return;
    state.ResumeTiming();
    if (!session->Arm(state)) return;
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  state.counters["breakpoints_per_s"] =
      benchmark::Counter(20000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TargetArm)
    ->ArgNames({"z0"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// A whole run with every entry armed (arg 0 as above; 2 = nothing armed,
// the run's own cost under gdbserver): the time from Resume to the end,
// and per hit.
void BM_TargetRun(benchmark::State& state) {
  double seconds = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto session = std::make_unique<TargetSession>();
    if (!session->Start(state, state.range(0) == 1 ? dbg::RemoteBreakpoints::kZ0 : dbg::RemoteBreakpoints::kWrite))
      return;
    if (state.range(0) != 2 && !session->Arm(state)) return;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (!session->target->Resume(error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    dbg::TargetEvent event;
    while (session->target->WaitEvent(event, std::chrono::seconds(60)) && event.kind != dbg::TargetEventKind::kExited) {
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (event.kind != dbg::TargetEventKind::kExited) {
      state.SkipWithError("the run did not end");
      return;
    }
    state.SetIterationTime(took.count());
    seconds += took.count();
    hits += session->listener.hits.load();
  }
  state.counters["hits"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
  if (hits > 0) state.counters["us_per_hit"] = seconds * 1e6 / static_cast<double>(hits);
}
BENCHMARK(BM_TargetRun)
    ->ArgNames({"z0"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
