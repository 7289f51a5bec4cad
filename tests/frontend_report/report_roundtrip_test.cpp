// The module's own report writer as the oracle: whatever it renders, the
// front end reads back to the same names, files, lines and counts.
#include "coverage/xml_report.h"
#include "frontend/report/report_model.h"

#include <gtest/gtest.h>

#include <string>

namespace {

CpStep Step(const std::string& name, uint32_t executed, const std::string& file, uint32_t line, uint32_t col) {
  CpStep s;
  s.kind = kCpStep;
  s.name = name;
  s.execCount = executed;
  s.totalCount = 1;
  s.range = DkSourceRange(DkSourcePosition(line, col, file), DkSourcePosition(line, col + 1, file));
  return s;
}

TEST(ReportRoundTrip, ModuleRenderingReadsBack) {
  // Names and paths holding every character the writer escapes, text that
  // looks like entities or markup, and bytes outside ASCII.
  const std::string odd = "a&b<c>d'e\"f]]>g&amp;h &#65; grüße\t";
  CpProgram p;
  p.name = "prog " + odd;
  CpModule m;
  m.kind = kCpModule;
  m.name = "mod " + odd;
  CpFunction f;
  f.kind = kCpFunction;
  f.name = "fn<int, " + odd + ">";
  f.position = DkSourcePosition(7, 2, "dir/" + odd + ".cpp");
  f.steps = {Step("s1 " + odd, 1, "dir/" + odd + ".cpp", 8, 3), Step("", 0, "/abs/x.h", 4000000000u, 1)};
  f.execCount = 1;
  f.totalCount = 2;
  m.functions = {f, CpFunction()};
  p.modules = {m, CpModule()};

  fe::ReportModel model;
  std::string error;
  ASSERT_TRUE(fe::ParseReport(RenderCoverageXml(p), model, error)) << error;
  EXPECT_EQ(model.program_name, p.name);
  ASSERT_EQ(model.modules.size(), 2u);
  EXPECT_EQ(model.modules[0].name, m.name);
  ASSERT_EQ(model.modules[0].functions.size(), 2u);
  const fe::ReportFunction& got = model.modules[0].functions[0];
  EXPECT_EQ(got.name, f.name);
  EXPECT_EQ(got.file, "dir/" + odd + ".cpp");
  EXPECT_EQ(got.line, 7u);
  EXPECT_EQ(got.executed_steps, 1u);
  EXPECT_EQ(got.total_steps, 2u);
  ASSERT_EQ(got.steps.size(), 2u);
  EXPECT_EQ(got.steps[0].name, "s1 " + odd);
  EXPECT_EQ(got.steps[0].column, 3u);
  EXPECT_TRUE(got.steps[0].executed);
  EXPECT_EQ(got.steps[1].name, "");
  EXPECT_EQ(got.steps[1].file, "/abs/x.h");
  EXPECT_EQ(got.steps[1].line, 4000000000u);
  EXPECT_FALSE(got.steps[1].executed);
  EXPECT_TRUE(model.modules[1].functions.empty());
}

}  // namespace
