// Coverage tree costs on a large synthetic program: 20,000 functions in 200
// modules with 50 steps each (1,000,000 steps), served by the fake kernel
// with call recording off.
//
// Figures are per step (the "step" counter is time per step) so runs of
// different sizes compare; the XML report also gives bytes per second, and
// the tree's memory is reported per step.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "coverage/coverage_data.h"
#include "coverage/coverage_service.h"
#include "platform/ide_framework.h"
#include "platform/os.h"
#include "plugin/startup.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/program_model.h"

namespace {

constexpr int kModules = 200;
constexpr int kFunctionsPerModule = 100;
constexpr int kStepsPerFunction = 50;
constexpr double kSteps = double(kModules) * kFunctionsPerModule * kStepsPerFunction;

uint64_t StepAddress(int function, int step) { return 0x10000ull + uint64_t(function) * 0x1000 + uint64_t(step) * 4; }

// The program, built once per process.
class Bench {
 public:
  static Bench& Get() {
    static Bench bench;
    return bench;
  }
  fake::ProgramModel& Model() { return model_; }
  CpCodeCoverageData& Data() { return CpCodeCoverageData::Instance(); }

  // Marks every `stride`-th step executed (1: all, 2: half); 0 clears.
  void Execute(int stride) {
    model_.ClearExecuted();
    if (stride == 0) return;
    for (int f = 0; f < kModules * kFunctionsPerModule; ++f)
      for (int s = 0; s < kStepsPerFunction; s += stride) model_.MarkExecuted(1, StepAddress(f, s), true);
  }

 private:
  Bench() {
    IfHostSetProjectFileName("bench.prj");
    startup::LibraryMainAttach(platform::LoadLibrary(nullptr),
                               std::string(SCCP_BIN_DIR) + "/ServiceCodeCoveragePlugin.so");
    kernel_.Install();
    kernel_.SetRecording(false);
    for (int m = 0; m < kModules; ++m) {
      for (int i = 0; i < kFunctionsPerModule; ++i) {
        int f = m * kFunctionsPerModule + i;
        fake::ModelFunction fn;
        fn.display_name = "function_" + std::to_string(f) + "<int>";
        fn.module = "module_" + std::to_string(m);
        fn.address = StepAddress(f, 0);
        std::vector<fake::ModelItem> items;
        std::string file = "src/module_" + std::to_string(m) + "/file_" + std::to_string(i) + ".c";
        for (int s = 0; s < kStepsPerFunction; ++s) {
          uint32_t line = 10 + uint32_t(s);
          items.push_back(s % 7 == 3 ? fake::Item(1, StepAddress(f, s), file, line, 5, line + 2, 3)
                                     : fake::Item(1, StepAddress(f, s), file, line, 5, line, 40));
        }
        fn.blocks = {std::move(items)};
        model_.AddFunction(std::move(fn));
      }
    }
    model_.SetCoverageHandle(7);
    model_.SetCoverageEnabled(true);
    CpCodeCoverageData::HasMetaDataSupport();
    Data().InitializeMetaData();
  }

  fake::FakeKernel kernel_;
  fake::ProgramModel model_{kernel_};
};

void PerStep(benchmark::State& state) {
  state.counters["step"] =
      benchmark::Counter(kSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_InitializeMetaData(benchmark::State& state) {
  Bench& b = Bench::Get();
  for (auto _ : state) b.Data().InitializeMetaData();
  PerStep(state);
  state.counters["tree_bytes_per_step"] = double(b.Data().TreeBytes()) / kSteps;
}
BENCHMARK(BM_InitializeMetaData)->Unit(benchmark::kMillisecond)->Iterations(3);

// Steady-state refresh with `stride` of the steps executed (0: none).
void BM_RefreshMetaData(benchmark::State& state) {
  Bench& b = Bench::Get();
  b.Execute(static_cast<int>(state.range(0)));
  b.Data().ClearCachedData();
  b.Data().RefreshMetaData();  // learn what is executed; later refreshes skip it
  for (auto _ : state) b.Data().RefreshMetaData();
  PerStep(state);
  state.counters["executed"] = b.Data().Program().execCount;
  b.Execute(0);
  b.Data().ClearCachedData();
}
BENCHMARK(BM_RefreshMetaData)->Arg(0)->ArgName("stride_none")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshMetaData)->Arg(2)->ArgName("stride_half")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshMetaData)->Arg(1)->ArgName("stride_all")->Unit(benchmark::kNanosecond);

void BM_ClearCachedData(benchmark::State& state) {
  Bench& b = Bench::Get();
  for (auto _ : state) b.Data().ClearCachedData();
  PerStep(state);
}
BENCHMARK(BM_ClearCachedData)->Unit(benchmark::kMillisecond);

void BM_GetXMLData(benchmark::State& state) {
  Bench::Get();
  DkCodeCoverageService service("bench");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string xml = service.GetXMLData();
    bytes = xml.size();
    benchmark::DoNotOptimize(xml.data());
  }
  PerStep(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["xml_bytes_per_step"] = double(bytes) / kSteps;
}
BENCHMARK(BM_GetXMLData)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
