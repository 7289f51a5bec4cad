// Joining reports of one program, and writing a model back in the module's
// own XML format. The module's report writer is the oracle: a model read from
// its output is written back byte for byte, and a merge of its reports equals
// its rendering of the tree with the union of the executed steps.
#include "frontend/report/merge.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "coverage/xml_report.h"
#include "frontend/report/report_model.h"

namespace {

CpStep Step(const std::string& name, const std::string& file, uint32_t line, uint32_t col) {
  CpStep s;
  s.name = name;
  s.totalCount = 1;
  s.range = DkSourceRange(DkSourcePosition(line, col, file), DkSourcePosition(line, col + 1, file));
  return s;
}

CpFunction Function(const std::string& name, const std::string& file, uint32_t line, uint32_t col,
                    std::vector<CpStep> steps) {
  CpFunction f;
  f.name = name;
  f.position = DkSourcePosition(line, col, file);
  f.steps = std::move(steps);
  f.totalCount = static_cast<uint32_t>(f.steps.size());
  return f;
}

// Names and paths holding every character either writer escapes, text that
// looks like entities or markup, and bytes outside ASCII.
const std::string kOdd = "a&b<c>d'e\"f]]>g&amp;h &#65; grüße\t";

// Two modules with functions over two files (one step of main in a header),
// a function whose first step is not at its start column, and a module
// without functions.
CpProgram Tree() {
  CpProgram p;
  p.name = "prog " + kOdd;
  CpModule main;
  main.name = "main " + kOdd;
  main.functions = {
      Function("f<int, " + kOdd + ">", "src/" + kOdd + ".cpp", 7, 2,
               {Step("s1 " + kOdd, "src/" + kOdd + ".cpp", 8, 3), Step("", "src/" + kOdd + ".cpp", 8, 9)}),
      Function("main", "/abs/main.c", 12, 1,
               {Step("a", "/abs/main.c", 13, 5), Step("b", "/abs/inc.h", 4000000000u, 1),
                Step("c", "/abs/main.c", 14, 5)}),
  };
  CpModule lib;
  lib.name = "lib";
  lib.functions = {Function("util", "/abs/util.c", 1, 1, {Step("u", "/abs/util.c", 2, 3)})};
  CpModule empty;
  empty.name = "empty";
  p.modules = {main, lib, empty};
  return p;
}

// Marks the steps `ran` (module, function, step indexes) executed and sets
// every count the way the module keeps them.
CpProgram Ran(CpProgram p, const std::vector<std::array<size_t, 3>>& ran) {
  for (const auto& [m, f, s] : ran) p.modules[m].functions[f].steps[s].execCount = 1;
  p.execCount = p.totalCount = 0;
  for (CpModule& m : p.modules) {
    m.execCount = m.totalCount = 0;
    for (CpFunction& f : m.functions) {
      f.execCount = 0;
      f.totalCount = static_cast<uint32_t>(f.steps.size());
      for (const CpStep& s : f.steps) f.execCount += s.execCount;
      m.execCount += f.execCount;
      m.totalCount += f.totalCount;
    }
    p.execCount += m.execCount;
    p.totalCount += m.totalCount;
  }
  return p;
}

fe::ReportModel Read(const std::string& xml) {
  fe::ReportModel model;
  std::string error;
  EXPECT_TRUE(fe::ParseReport(xml, model, error)) << error;
  return model;
}

TEST(WriteReportXml, GivesBackTheModulesReportByteForByte) {
  const std::vector<CpProgram> programs = {
      Ran(Tree(), {}),
      Ran(Tree(), {{0, 0, 1}, {0, 1, 1}, {1, 0, 0}}),
      Ran(Tree(), {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {0, 1, 2}, {1, 0, 0}}),
      CpProgram(),  // the module's report before any tree is built
  };
  for (const CpProgram& p : programs) {
    const std::string xml = RenderCoverageXml(p);
    EXPECT_EQ(fe::WriteReportXml(Read(xml)), xml);
    // One input merges to itself.
    fe::ReportModel merged;
    std::string error;
    ASSERT_TRUE(fe::MergeReports({Read(xml)}, merged, error)) << error;
    EXPECT_EQ(fe::WriteReportXml(merged), xml);
  }
}

TEST(MergeReports, AStepExecutedInAnyInputIsExecuted) {
  const CpProgram tree = Tree();
  const std::vector<std::array<size_t, 3>> a = {{0, 0, 1}, {0, 1, 0}};
  const std::vector<std::array<size_t, 3>> b = {{0, 1, 0}, {0, 1, 2}};
  const std::vector<std::array<size_t, 3>> c = {{1, 0, 0}};
  fe::ReportModel merged;
  std::string error;
  ASSERT_TRUE(fe::MergeReports({Read(RenderCoverageXml(Ran(tree, a))), Read(RenderCoverageXml(Ran(tree, b))),
                                Read(RenderCoverageXml(Ran(tree, c)))},
                               merged, error))
      << error;
  EXPECT_TRUE(error.empty());
  // What the module itself would report had one run executed all of them.
  const std::string want = RenderCoverageXml(Ran(tree, {{0, 0, 1}, {0, 1, 0}, {0, 1, 2}, {1, 0, 0}}));
  EXPECT_EQ(fe::WriteReportXml(merged), want);
  // The model itself is recounted, not only its rendering: function counts
  // and the line table equal a fresh read of the expected report.
  const fe::ReportModel fresh = Read(want);
  ASSERT_EQ(merged.modules.size(), fresh.modules.size());
  for (size_t m = 0; m < fresh.modules.size(); ++m) {
    for (size_t f = 0; f < fresh.modules[m].functions.size(); ++f) {
      EXPECT_EQ(merged.modules[m].functions[f].executed_steps, fresh.modules[m].functions[f].executed_steps);
      EXPECT_EQ(merged.modules[m].functions[f].total_steps, fresh.modules[m].functions[f].total_steps);
    }
  }
  ASSERT_EQ(merged.lines.size(), fresh.lines.size());
  for (const auto& [file, lines] : fresh.lines) {
    for (const auto& [line, counts] : lines) {
      const fe::LineCounts& got = merged.lines.at(file).at(line);
      EXPECT_EQ(got.steps, counts.steps) << file << ":" << line;
      EXPECT_EQ(got.executed_steps, counts.executed_steps) << file << ":" << line;
    }
  }
}

TEST(MergeReports, RefusesReportsOfDifferentPrograms) {
  struct Case {
    const char* what;
    std::function<void(CpProgram&)> change;
    std::vector<std::string> named;  // the message names these
  };
  const std::vector<Case> cases = {
      {"program name", [](CpProgram& p) { p.name = "other"; }, {"program", "'other'"}},
      {"a module more", [](CpProgram& p) { p.modules.push_back(CpModule()); }, {"3 vs 4 modules"}},
      {"module name", [](CpProgram& p) { p.modules[1].name = "lib2"; }, {"module 2", "'lib' vs 'lib2'"}},
      {"a function fewer", [](CpProgram& p) { p.modules[1].functions.clear(); }, {"module 'lib'", "1 vs 0"}},
      {"function name", [](CpProgram& p) { p.modules[1].functions[0].name = "util2"; }, {"'util' vs 'util2'"}},
      {"function file",
       [](CpProgram& p) { p.modules[1].functions[0].position = DkSourcePosition(1, 1, "/abs/other.c"); },
       {"function 'util'", "file", "'/abs/other.c'"}},
      {"function line", [](CpProgram& p) { p.modules[1].functions[0].position = DkSourcePosition(9, 1, "/abs/util.c"); },
       {"function 'util'", "line 1 vs 9"}},
      {"function column",
       [](CpProgram& p) { p.modules[1].functions[0].position = DkSourcePosition(1, 4, "/abs/util.c"); },
       {"column 1 vs 4"}},
      {"a step more", [](CpProgram& p) { p.modules[1].functions[0].steps.push_back(Step("v", "/abs/util.c", 3, 1)); },
       {"function 'util'", "1 vs 2 steps"}},
      {"step name", [](CpProgram& p) { p.modules[0].functions[1].steps[2].name = "d"; }, {"step 3", "'c' vs 'd'"}},
      {"step file",
       [](CpProgram& p) { p.modules[0].functions[1].steps[1] = Step("b", "/abs/inc2.h", 4000000000u, 1); },
       {"step 2", "'/abs/inc.h' vs '/abs/inc2.h'"}},
      {"step line", [](CpProgram& p) { p.modules[0].functions[1].steps[0] = Step("a", "/abs/main.c", 15, 5); },
       {"step 1", "line 13 vs 15"}},
      {"step column", [](CpProgram& p) { p.modules[0].functions[1].steps[0] = Step("a", "/abs/main.c", 13, 6); },
       {"step 1", "column 5 vs 6"}},
  };
  const fe::ReportModel base = Read(RenderCoverageXml(Ran(Tree(), {{0, 0, 0}})));
  for (const Case& c : cases) {
    CpProgram changed = Tree();
    c.change(changed);
    const fe::ReportModel other = Read(RenderCoverageXml(Ran(changed, {})));
    fe::ReportModel out = base;
    std::string error;
    // The odd one is third: the message names it and the first.
    EXPECT_FALSE(fe::MergeReports({base, base, other}, out, error)) << c.what;
    EXPECT_NE(error.find("report 3"), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find("report 1"), std::string::npos) << c.what << ": " << error;
    for (const std::string& part : c.named) EXPECT_NE(error.find(part), std::string::npos) << c.what << ": " << error;
    EXPECT_TRUE(out.modules.empty() && out.lines.empty() && out.program_name.empty()) << c.what;
  }

  // Nothing to merge is an error too.
  fe::ReportModel out;
  std::string error;
  EXPECT_FALSE(fe::MergeReports({}, out, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
