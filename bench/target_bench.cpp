// Costs of recording coverage of real programs with the Linux target:
// - a breakpoint hit, per wake-up policy: a program of 20,000 functions,
//   each called once, under the engine with every function entry armed,
//   against its native run;
// - arming 20,000 addresses in a stopped process;
// - the fixed cost of running an empty program under the engine against
//   running it natively.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "debugger/engine/coverage_engine.h"
#include "debugger/target/linux/linux_target.h"

// Declared here for posix_spawn, so each native child runs with the benchmark's own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The fixture folder comes from the SCCP_RUNTIME_FIXTURES string macro, which the build must
// define; the name is joined to it with a slash.
std::string Fixture(const std::string& name) { return std::string(SCCP_RUNTIME_FIXTURES) + "/" + name; }

// Function entries from nm (types T and t).
std::vector<std::uint64_t> FunctionEntries(const std::string& path) {
  std::vector<std::uint64_t> out;
  FILE* pipe = ::popen(("nm --defined-only '" + path + "'").c_str(), "r");
  // When nm cannot be started, the list is empty and the engine arms nothing for that program.
  if (pipe == nullptr) return out;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    std::string address, type, name;
    // Each nm line reads "address type name" with a hex address, so "0000000000401126 T main" adds
    // 0x401126; lines with fewer fields fail the extraction and are dropped.
    if (in >> address >> type >> name && (type == "T" || type == "t")) out.push_back(std::stoull(address, nullptr, 16));
  }
  ::pclose(pipe);
  return out;
}

const std::vector<std::uint64_t>& Entries(const std::string& path) {
  // Keyed by path, so nm runs once per fixture for the whole process, however many engines each
  // benchmark builds.
  static std::map<std::string, std::vector<std::uint64_t>> cache;
  auto it = cache.find(path);
  if (it == cache.end()) it = cache.emplace(path, FunctionEntries(path)).first;
  return it->second;
}

// Wall seconds from spawn to reap, process creation included; -1 when the spawn fails.
double RunNativeSeconds(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> text{path};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into the strings of text, which is not resized afterwards, so they stay
  // valid until posix_spawn has copied them.
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Covered {
  // Builds a fresh target and engine; enabled decides whether the engine starts armed, and the
  // address callback is the engine's only source of addresses.
  explicit Covered(dbg::WakePolicy policy, bool enabled, const std::string& program) {
    dbg::LinuxTargetOptions options;
    options.wake_policy = policy;
    target = dbg::CreateLinuxTarget(options);
    engine = std::make_unique<dbg::CoverageEngine>(
        *target,
        [program](const std::string& path, dbg::ObjectAddresses& out) {
          // The comparison is exact text, so callers pass a path resolved by realpath.
          if (path != program) return false;
          out.addresses = Entries(path);
          return true;
        },
        enabled);
  }
  // Any event other than an exit is ignored and waiting goes on; a 60-second wait without an
  // event, or a failed wait, gives false.
  bool RunToExit() {
    std::string error;
    if (!target->Resume(error)) return false;
    dbg::TargetEvent event;
    while (target->WaitEvent(event, std::chrono::seconds(60))) {
      if (event.kind == dbg::TargetEventKind::kExited) return true;
    }
    return false;
  }
  std::unique_ptr<dbg::Target> target;
  // Declared after target, so it is destroyed first, while the target it was given still exists.
  std::unique_ptr<dbg::CoverageEngine> engine;
};

std::string RealFixture(const std::string& name) {
  char buf[4096];
  // An empty path when the fixture cannot be resolved.
  return ::realpath(Fixture(name).c_str(), buf) != nullptr ? buf : "";
}

void BM_HitCost(benchmark::State& state) {
  const auto policy = static_cast<dbg::WakePolicy>(state.range(0));
  const std::string program = RealFixture("many_functions_O2");
  double native = 1e9;
  // The fastest of five native runs is the baseline that the covered time is compared with.
  for (int i = 0; i < 5; ++i) native = std::min(native, RunNativeSeconds(program, {}));
  std::size_t hits = 0;
  double covered_total = 0;
  for (auto _ : state) {
    // Construction happens before start is taken, so only launch and run are timed.
    Covered run(policy, true, program);
    dbg::LaunchOptions options;
    options.path = program;
    std::string error;
    auto start = Clock::now();
    if (!run.target->Launch(options, error) || !run.RunToExit()) {
      state.SkipWithError(error.c_str());
      return;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    covered_total += seconds;
    state.SetIterationTime(seconds);
    hits = run.engine->Counts().hit;
  }
  double per_run = covered_total / static_cast<double>(state.iterations());
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["native_ms"] = native * 1e3;
  // With per_run 0.5 s, native 0.1 s and 20,000 hits: (0.5 - 0.1) * 1e6 / 20000 = 20 µs per hit.
  state.counters["us_per_hit"] = hits == 0 ? 0 : (per_run - native) * 1e6 / static_cast<double>(hits);
}
// Each argument is a WakePolicy cast to int, as the argument name spells out; manual time makes
// only the launch-to-exit spans count.
BENCHMARK(BM_HitCost)
    ->Arg(static_cast<int>(dbg::WakePolicy::kBlock))
    ->Arg(static_cast<int>(dbg::WakePolicy::kPoll))
    ->Arg(static_cast<int>(dbg::WakePolicy::kPin))
    ->ArgName("policy_block0_poll1_pin2")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_Arm20000(benchmark::State& state) {
  const std::string program = RealFixture("many_functions_O2");
  std::size_t armed = 0;
  for (auto _ : state) {
    // Built disabled, so the launch arms nothing and Enable alone is timed; Kill then ends the
    // stopped process.
    Covered run(dbg::WakePolicy::kPin, false, program);
    dbg::LaunchOptions options;
    options.path = program;
    std::string error;
    if (!run.target->Launch(options, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    auto start = Clock::now();
    run.engine->Enable();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    armed = run.engine->Counts().armed;
    run.target->Kill();
  }
  state.counters["armed"] = static_cast<double>(armed);
}
BENCHMARK(BM_Arm20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EmptyNative(benchmark::State& state) {
  const std::string program = RealFixture("empty_O2");
  for (auto _ : state) state.SetIterationTime(RunNativeSeconds(program, {}));
}
BENCHMARK(BM_EmptyNative)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// Set beside BM_EmptyNative, the difference is the engine's fixed cost for a program with little
// to arm.
void BM_EmptyCovered(benchmark::State& state) {
  const std::string program = RealFixture("empty_O2");
  for (auto _ : state) {
    Covered run(dbg::WakePolicy::kPin, true, program);
    dbg::LaunchOptions options;
    options.path = program;
    std::string error;
    auto start = Clock::now();
    if (!run.target->Launch(options, error) || !run.RunToExit()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_EmptyCovered)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
