// Costs of kernel.so under the unchanged coverage module: loading a program
// (model, own libraries, launch: the fixed cost), the module's tree build
// and refresh through the kernel's answers (per step), and the kernel's own
// answers walked without the module (per step). The program is the runtime
// fixture with 20,000 functions. Run in an optimised tree:
//   cmake --build build/bench --target kernel_bench && build/bench/bin/kernel_bench
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "debugger/kernel/kernel_control.h"
#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "kernel/kernel_table.h"
#include "kernel/loader.h"
#include "platform/ide_framework.h"
#include "platform/tarn_services.h"
#include "tests/support/channel_session.h"

namespace {

const std::string kProgram = std::string(SCCP_RUNTIME_FIXTURES) + "/many_functions_O0";

const DbgKernelControl_1* Control() {
  static const DbgKernelControl_1* control = [] {
    void* handle = dlopen((std::string(SCCP_BIN_DIR) + "/kernel.so").c_str(), RTLD_NOW);
    auto get = reinterpret_cast<const DbgKernelControl_1* (*)()>(dlsym(handle, "KernelControl_1"));
    return get ? get() : nullptr;
  }();
  return control;
}

void Drain() {
  DbgKernelEvent e;
  while (Control()->NextEvent(&e)) {
  }
}

// The kernel and the module loaded by the host-mode loader, a front end on
// the channel, the program loaded and stopped at its start.
class Session {
 public:
  Session() {
    IfHostReset();
    char templ[] = "/tmp/sccp-kernel-bench-XXXXXX";
    dir_ = mkdtemp(templ);
    TssServerOptions options;
    options.unix_path = dir_ + "/frontend.sock";
    std::string error;
    channel_ = TssFrontendService::Create(options, error);
    LoadKernel(std::string(SCCP_BIN_DIR) + "/kernel.so");
    LoadPlugin(std::string(SCCP_BIN_DIR) + "/ServiceCodeCoveragePlugin.so");
    front_end_ = TssClient::ConnectUnix(options.unix_path, error);
    Control()->LoadProgram(kProgram.c_str(), nullptr, nullptr, nullptr, nullptr, 0);
    Drain();
  }
  ~Session() {
    front_end_.reset();
    UnloadAll();
    channel_.reset();
    rmdir((dir_ + "/frontend.sock").c_str());
    rmdir(dir_.c_str());
  }
  tarnRPC::InvokeMethod Invoke(const std::string& method) {
    tdp::DebugCommand reply;
    fake::RoundTripLimits limits;
    limits.max_polls = 100000;
    limits.reply_timeout_ms = 60000;
    fake::RoundTrip(*channel_, *front_end_, fake::MakeCall(++id_, method), reply, limits);
    return reply.GetExtension(tarnRPC::rpc_invoke_ext);
  }
  // Steps of one tree build, from the kernel's hand-out counters: every
  // block has its function's position item, then one item per step.
  int64_t Steps() {
    DbgKernelCounters before, after;
    Control()->GetCounters(&before);
    Invoke("InitializeMetaData");
    Control()->GetCounters(&after);
    return static_cast<int64_t>((after.items_out - before.items_out) - (after.blocks_out - before.blocks_out));
  }

 private:
  std::string dir_;
  std::unique_ptr<TssFrontendService> channel_;
  std::unique_ptr<TssClient> front_end_;
  int64_t id_ = 0;
};

// Fixed cost: read the program's model, find its libraries, launch it
// stopped, and end it again.
void BM_LoadProgram(benchmark::State& state, const std::string& program) {
  auto table = reinterpret_cast<DkKernelFunctions_1*>(
      reinterpret_cast<void* (*)()>(dlsym(dlopen((std::string(SCCP_BIN_DIR) + "/kernel.so").c_str(), RTLD_NOW),
                                          "KernelApi_4"))());
  auto shutdown = reinterpret_cast<DkResult (*)()>(table->entries[static_cast<int>(KernelEntry::ShutdownKernel)]);
  for (auto _ : state) {
    Control()->LoadProgram(program.c_str(), nullptr, nullptr, nullptr, nullptr, 0);
    state.PauseTiming();
    shutdown();
    Drain();
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_LoadProgram, many_functions_O0, kProgram)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadProgram, model_cxx_O2, std::string(SCCP_MODEL_FIXTURES) + "/model_cxx_O2")
    ->Unit(benchmark::kMillisecond);

// The module's InitializeMetaData with every kernel answer it asks for.
void BM_TreeBuild(benchmark::State& state) {
  Session session;
  int64_t steps = 0;
  steps = session.Steps();
  for (auto _ : state) session.Invoke("InitializeMetaData");
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["step"] = benchmark::Counter(static_cast<double>(steps) * state.iterations(),
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TreeBuild)->Unit(benchmark::kMillisecond);

// RefreshMetaData with recording on and nothing executed: per step one
// IsCodeCoverageEnabled and one GetCodeCoverage.
void BM_RefreshNothingExecuted(benchmark::State& state) {
  Session session;
  const int64_t steps = session.Steps();
  session.Invoke("HasMetaDataSupport");
  for (auto _ : state) session.Invoke("RefreshMetaData");
  state.counters["step"] = benchmark::Counter(static_cast<double>(steps) * state.iterations(),
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RefreshNothingExecuted)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
