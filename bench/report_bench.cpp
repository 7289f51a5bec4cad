// Cost of turning one coverage XML report into the front end's formats, for
// a program of 20,000 steps: 40 source files of 50 functions, 10 steps per
// function on 5 lines, about two thirds of the steps executed. The source
// files are written to a temporary folder so the HTML pages read real text.
//
//   cmake --build build/bench --target report_bench && build/bench/bin/report_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/report/cobertura_writer.h"
#include "frontend/report/html_writer.h"
#include "frontend/report/lcov_writer.h"
#include "frontend/report/merge.h"
#include "frontend/report/output_file.h"
#include "frontend/report/report_model.h"
#include "frontend/report/summary.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 40;
constexpr int kFunctionsPerFile = 50;
constexpr int kStepsPerFunction = 10;
constexpr int kLinesPerFunction = 12;

struct Program {
  std::string dir;
  std::string xml;
  fe::ReportModel model;
};

std::string FileName(const std::string& dir, int file) { return dir + "/src/unit" + std::to_string(file) + ".c"; }

// Writes the sources and the report the module would serve for them.
Program& TheProgram() {
  static Program* program = [] {
    auto* p = new Program;
    char pattern[] = "/tmp/report_bench.XXXXXX";
    p->dir = mkdtemp(pattern);
    fs::create_directories(p->dir + "/src");
    std::string modules;
    uint64_t program_executed = 0, program_total = 0;
    for (int f = 0; f < kFiles; ++f) {
      const std::string file = FileName(p->dir, f);
      std::ofstream source(file);
      std::string functions;
      uint64_t module_executed = 0, module_total = 0;
      for (int fn = 0; fn < kFunctionsPerFile; ++fn) {
        const int first = fn * kLinesPerFunction + 1;
        source << "int unit" << f << "_function" << fn << "(int x) {\n";
        for (int l = 1; l < kLinesPerFunction - 1; ++l) source << "  x = x * " << l << " + (x > " << l << ");\n";
        source << "}\n";
        std::string steps;
        int executed = 0;
        for (int s = 0; s < kStepsPerFunction; ++s) {
          const bool ran = fn % 5 != 0 && s % 3 != 2;  // every fifth function never ran
          executed += ran;
          steps += "<step><name>Step " + std::to_string(s + 1) + "</name><execCount>" + (ran ? "1" : "0") +
                   "</execCount><totalCount>1</totalCount><sourceLoc file='" + file + "' startLine='" +
                   std::to_string(first + 1 + s / 2) + "' startCol='" + std::to_string(3 + 10 * (s % 2)) +
                   "'/></step>";
        }
        functions += "<function><name>unit" + std::to_string(f) + "_function" + std::to_string(fn) +
                     "</name><execCount>" + std::to_string(executed) + "</execCount><totalCount>" +
                     std::to_string(kStepsPerFunction) + "</totalCount><sourceLoc file='" + file + "' startLine='" +
                     std::to_string(first) + "' startCol='5'/>" + steps + "</function>";
        module_executed += executed;
        module_total += kStepsPerFunction;
      }
      modules += "<module><name>unit" + std::to_string(f) + ".c</name><execCount>" + std::to_string(module_executed) +
                 "</execCount><totalCount>" + std::to_string(module_total) + "</totalCount>" + functions + "</module>";
      program_executed += module_executed;
      program_total += module_total;
    }
    p->xml = "<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>bench</name><execCount>" +
             std::to_string(program_executed) + "</execCount><totalCount>" + std::to_string(program_total) +
             "</totalCount></program>" + modules + "</cpMetaDataInfo>";
    std::string error;
    if (!fe::ParseReport(p->xml, p->model, error)) {
      fprintf(stderr, "report_bench: generated report does not parse: %s\n", error.c_str());
      std::abort();
    }
    std::atexit([] { fs::remove_all(TheProgram().dir); });
    return p;
  }();
  return *program;
}

void SetSteps(benchmark::State& state) {
  state.counters["steps"] = kFiles * kFunctionsPerFile * kStepsPerFunction;
  state.counters["per_step"] = benchmark::Counter(kFiles * kFunctionsPerFile * kStepsPerFunction,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_Parse(benchmark::State& state) {
  const Program& p = TheProgram();
  for (auto _ : state) {
    fe::ReportModel model;
    std::string error;
    benchmark::DoNotOptimize(fe::ParseReport(p.xml, model, error));
  }
  SetSteps(state);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Lcov(benchmark::State& state) {
  const Program& p = TheProgram();
  for (auto _ : state) benchmark::DoNotOptimize(fe::WriteLcov(p.model));
  SetSteps(state);
}
BENCHMARK(BM_Lcov)->Unit(benchmark::kMillisecond);

// The whole HTML report: every source read, 41 pages written into a fresh
// folder that then replaces the previous iteration's report.
void BM_Html(benchmark::State& state) {
  const Program& p = TheProgram();
  const std::string out = p.dir + "/html";
  for (auto _ : state) {
    std::string error;
    if (!fe::WriteHtml(p.model, {}, out, error)) state.SkipWithError(error.c_str());
  }
  SetSteps(state);
}
BENCHMARK(BM_Html)->Unit(benchmark::kMillisecond);

void BM_Cobertura(benchmark::State& state) {
  const Program& p = TheProgram();
  for (auto _ : state) benchmark::DoNotOptimize(fe::WriteCobertura(p.model, {p.dir, 1}));
  SetSteps(state);
}
BENCHMARK(BM_Cobertura)->Unit(benchmark::kMillisecond);

// Two runs of the program joined, and the result written in the module's
// own format (what `merge` does between reading and writing files).
void BM_MergeTwo(benchmark::State& state) {
  const Program& p = TheProgram();
  const std::vector<fe::ReportModel> inputs = {p.model, p.model};
  for (auto _ : state) {
    fe::ReportModel merged;
    std::string error;
    if (!fe::MergeReports(inputs, merged, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(fe::WriteReportXml(merged));
  }
  SetSteps(state);
}
BENCHMARK(BM_MergeTwo)->Unit(benchmark::kMillisecond);

// What `tarncov report` does with every format asked for: the served XML
// read, the summary, and the HTML, lcov, Cobertura, JSON and XML files
// written to disk.
void BM_AllFormats(benchmark::State& state) {
  const Program& p = TheProgram();
  for (auto _ : state) {
    fe::ReportModel model;
    std::string error;
    bool ok = fe::ParseReport(p.xml, model, error);
    benchmark::DoNotOptimize(fe::WriteSummary(model));
    ok = ok && fe::WriteHtml(model, {}, p.dir + "/all-html", error);
    ok = ok && fe::WriteFileAtomically(p.dir + "/all.info", fe::WriteLcov(model), error);
    ok = ok && fe::WriteFileAtomically(p.dir + "/all-cobertura.xml", fe::WriteCobertura(model, {p.dir, 1}), error);
    ok = ok && fe::WriteFileAtomically(p.dir + "/all.json", fe::WriteJsonSummary(model), error);
    ok = ok && fe::WriteFileAtomically(p.dir + "/all.xml", p.xml, error);
    if (!ok) state.SkipWithError(error.c_str());
  }
  SetSteps(state);
}
BENCHMARK(BM_AllFormats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
