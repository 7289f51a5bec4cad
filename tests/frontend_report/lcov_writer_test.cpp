// The lcov tracefile, read back by Debian's lcov and genhtml.
#include "frontend/report/lcov_writer.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

using testing_files::TempDir;
using testing_files::WriteFile;

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command, collecting its standard output and error.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  struct Closer {
    int* status;
    void operator()(FILE* f) const { *status = pclose(f); }
  };
  int status = -1;
  {
    std::unique_ptr<FILE, Closer> pipe(popen((command + " 2>&1").c_str(), "r"), Closer{&status});
    if (!pipe) return result;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) result.output.append(buf, n);
  }
  result.status = status;
  return result;
}

fe::ReportStep Step(const std::string& file, uint32_t line, bool executed) {
  fe::ReportStep s;
  s.name = "step";
  s.file = file;
  s.line = line;
  s.column = 1;
  s.executed = executed;
  return s;
}

fe::ReportFunction Function(const std::string& name, const std::string& file, uint32_t line,
                            std::vector<fe::ReportStep> steps) {
  fe::ReportFunction f;
  f.name = name;
  f.file = file;
  f.line = line;
  f.steps = std::move(steps);
  for (const fe::ReportStep& s : f.steps) f.executed_steps += s.executed;
  f.total_steps = static_cast<uint32_t>(f.steps.size());
  return f;
}

// Builds the per-line table the way the parser does.
fe::ReportModel Model(std::vector<fe::ReportModule> modules) {
  fe::ReportModel model;
  model.program_name = "demo";
  model.modules = std::move(modules);
  for (const fe::ReportModule& m : model.modules)
    for (const fe::ReportFunction& f : m.functions)
      for (const fe::ReportStep& s : f.steps) {
        fe::LineCounts& c = model.lines[s.file][s.line];
        ++c.steps;
        c.executed_steps += s.executed;
      }
  return model;
}

// Templates whose names carry commas, a function whose steps lie in another
// file, lines with several steps, a function that never ran, an unnamed
// function and one in a file with no steps of its own.
fe::ReportModel Example() {
  fe::ReportModule main;
  main.name = "main";
  main.functions = {
      Function("f<int, int>", "src/main.cpp", 3, {Step("src/main.cpp", 4, true), Step("src/main.cpp", 4, false)}),
      Function("f<int, long>", "src/main.cpp", 8, {Step("src/main.cpp", 9, false), Step("src/main.cpp", 10, false)}),
      Function("main", "src/main.cpp", 12, {Step("src/main.cpp", 13, true), Step("inc/util.h", 2, true)}),
      Function("", "src/main.cpp", 20, {Step("src/main.cpp", 21, false)}),
  };
  fe::ReportModule lib;
  lib.name = "lib";
  lib.functions = {
      Function("util", "inc/util.h", 1, {Step("inc/util.h", 2, false), Step("inc/util.h", 3, false)}),
      Function("decl", "inc/decl.h", 5, {}),
  };
  return Model({main, lib});
}

TEST(LcovWriter, FunctionNamesLcovCanRead) {
  EXPECT_EQ(fe::LcovFunctionName("f<int, int>"), "f<int; int>");
  EXPECT_EQ(fe::LcovFunctionName("a\nb\rc"), "a b c");
  EXPECT_EQ(fe::LcovFunctionName(""), "(unnamed)");
  EXPECT_EQ(fe::LcovFunctionName("operator()"), "operator()");
}

TEST(LcovWriter, RecordsSortedAndRootApplied) {
  const std::string out = fe::WriteLcov(Example(), {"/root/dir"});
  // inc/decl.h has a function but no steps: lcov would drop its record.
  EXPECT_EQ(out.find("inc/decl.h"), std::string::npos) << out;
  const size_t util = out.find("SF:/root/dir/inc/util.h\n");
  const size_t main = out.find("SF:/root/dir/src/main.cpp\n");
  ASSERT_NE(util, std::string::npos) << out;
  ASSERT_NE(main, std::string::npos) << out;
  EXPECT_LT(util, main);
  // inc/util.h line 2 ran through main's step though util's own did not;
  // util itself never ran.
  EXPECT_NE(out.find("DA:2,1\nDA:3,0\nLF:2\nLH:1\n", util), std::string::npos) << out;
  EXPECT_NE(out.find("FNDA:0,util\nFNF:1\nFNH:0\n", util), std::string::npos) << out;
  EXPECT_NE(out.find("FNDA:1,f<int; int>\nFNDA:0,f<int; long>\nFNDA:1,main\nFNF:4\nFNH:2\n", main),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("DA:4,1\nDA:9,0\nDA:10,0\nDA:13,1\nDA:21,0\n", main), std::string::npos) << out;
  // Absolute paths stay; no root leaves relative ones alone.
  fe::ReportModel abs = Model({});
  abs.lines["/abs/x.c"][1].steps = 1;
  EXPECT_NE(fe::WriteLcov(abs, {"/root"}).find("SF:/abs/x.c\n"), std::string::npos);
  EXPECT_NE(fe::WriteLcov(Example()).find("SF:src/main.cpp\n"), std::string::npos);
  // Same input, same bytes.
  EXPECT_EQ(fe::WriteLcov(Example(), {"/r"}), fe::WriteLcov(Example(), {"/r"}));
}

struct Totals {
  long lines_hit = -1, lines_found = -1, functions_hit = -1, functions_found = -1;
};

// What lcov --summary prints: "lines......: 50.0% (3 of 6 lines)".
Totals ParseSummary(const std::string& output) {
  Totals t;
  std::smatch m;
  if (std::regex_search(output, m, std::regex(R"(lines\.*: [0-9.]+% \((\d+) of (\d+) line)"))) {
    t.lines_hit = std::stol(m[1]);
    t.lines_found = std::stol(m[2]);
  }
  if (std::regex_search(output, m, std::regex(R"(functions\.*: [0-9.]+% \((\d+) of (\d+) function)"))) {
    t.functions_hit = std::stol(m[1]);
    t.functions_found = std::stol(m[2]);
  }
  return t;
}

// The model's own totals: lines with steps, and the functions of files that
// have such lines (lcov keeps no record without line data).
Totals ModelTotals(const fe::ReportModel& model) {
  Totals t{0, 0, 0, 0};
  for (const auto& [file, lines] : model.lines)
    for (const auto& [line, counts] : lines) {
      ++t.lines_found;
      t.lines_hit += counts.executed();
    }
  for (const fe::ReportModule& m : model.modules)
    for (const fe::ReportFunction& f : m.functions) {
      if (model.lines.count(f.file) == 0) continue;
      ++t.functions_found;
      t.functions_hit += f.AnyStepRan();
    }
  return t;
}

TEST(LcovWriter, LcovAndGenhtmlReadTheTracefile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fe::ReportModel model = Example();
  // Sources under the root, so genhtml can show them.
  const std::string lines(30, '\n');
  for (const char* f : {"src/main.cpp", "inc/util.h", "inc/decl.h"}) WriteFile(dir / "src_root" / f, lines);
  const fs::path info = dir / "out.info";
  WriteFile(info, fe::WriteLcov(model, {(dir / "src_root").string()}));

  const CommandResult summary = RunCommand("lcov --summary '" + info.string() + "'");
  ASSERT_EQ(summary.status, 0) << summary.output;
  const Totals got = ParseSummary(summary.output);
  const Totals want = ModelTotals(model);
  EXPECT_EQ(want.lines_found, 7);
  EXPECT_EQ(want.functions_found, 5);
  EXPECT_EQ(got.lines_found, want.lines_found) << summary.output;
  EXPECT_EQ(got.lines_hit, want.lines_hit) << summary.output;
  EXPECT_EQ(got.functions_found, want.functions_found) << summary.output;
  EXPECT_EQ(got.functions_hit, want.functions_hit) << summary.output;

  const CommandResult html =
      RunCommand("genhtml --quiet -o '" + (dir / "html").string() + "' '" + info.string() + "'");
  EXPECT_EQ(html.status, 0) << html.output;
  EXPECT_TRUE(fs::exists(dir / "html" / "index.html"));
}

}  // namespace
