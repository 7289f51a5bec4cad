// The summary's percent text, its threshold and the terminal table's shape on
// small hand-made models.
#include "frontend/report/summary.h"

#include <cstdint>
#include <regex>
#include <string>

#include "gtest/gtest.h"

namespace {

TEST(Summary, PercentIsRoundedDownAndThresholdIsExact) {
  struct Case {
    uint64_t executed, total;
    const char* text;
  } cases[] = {{0, 0, "-"},       {0, 5, "0.0"},          {2, 3, "66.6"},
               {1, 3, "33.3"},     {999, 1000, "99.9"},    {9999, 10000, "99.9"},
               {1, 1, "100.0"},    {854, 1234, "69.2"},    {1, 2000, "0.0"},
               {uint64_t{1} << 62, uint64_t{1} << 62, "100.0"}};
  // The percent is cut to tenths, never rounded: 2/3 gives 666 tenths, "66.6"; 9999/10000 gives
  // "99.9", not "100.0". 0/0 gives "-". The 2^62 case must not overflow when executed is scaled.
  for (const Case& c : cases) EXPECT_EQ(fe::PercentText(c.executed, c.total), c.text) << c.executed << "/" << c.total;

  EXPECT_TRUE(fe::MeetsThreshold(2, 3, 66.6));
  // The exact fraction is compared: 2/3 is 66.66… percent, so it meets 66.6 but not 66.7.
  EXPECT_FALSE(fe::MeetsThreshold(2, 3, 66.7));
  EXPECT_TRUE(fe::MeetsThreshold(1, 2, 50));
  EXPECT_FALSE(fe::MeetsThreshold(999, 1000, 100));
  EXPECT_TRUE(fe::MeetsThreshold(0, 0, 0));
  EXPECT_FALSE(fe::MeetsThreshold(0, 0, 1)) << "nothing to cover never meets a threshold";
}

// Builds one function whose steps all lie in file, one step for each (line, ran) pair.
fe::ReportFunction Function(const std::string& file, std::vector<std::pair<uint32_t, bool>> steps) {
  fe::ReportFunction f;
  f.name = "f";
  f.file = file;
  for (const auto& [line, ran] : steps) {
    fe::ReportStep s;
    s.file = file;
    s.line = line;
    s.executed = ran;
    f.steps.push_back(s);
  }
  return f;
}

fe::ReportModel Model(std::vector<fe::ReportModule> modules) {
  fe::ReportModel model;
  model.program_name = "prog";
  model.modules = std::move(modules);
  for (const auto& m : model.modules)
    for (const auto& f : m.functions)
      for (const auto& s : f.steps) {
        // The per-line counts come from the steps, so a line holding two steps counts 2 steps and
        // as many executed ones as ran.
        auto& counts = model.lines[s.file][s.line];
        ++counts.steps;
        counts.executed_steps += s.executed ? 1 : 0;
      }
  return model;
}

TEST(Summary, RowsSortedByModuleAndLineColumnsOnlyWhereTheyDiffer) {
  // One step per line: step and line counts agree, no line columns.
  const fe::ReportModel flat = Model({{"z.c", {Function("z.c", {{1, true}, {2, false}})}},
                                      {"a.c", {Function("a.c", {{1, true}, {2, true}, {3, false}})}}});
  // Rows are sorted by module name, so a.c comes before z.c whatever the input order. TOTAL has 3
  // of 5 steps, 60.0%.
  const std::string text = fe::WriteSummary(flat);
  EXPECT_TRUE(std::regex_match(text, std::regex("Module +Steps +Executed +Percent\n"
                                                "a\\.c +3 +2 +66\\.6%\n"
                                                "z\\.c +2 +1 +50\\.0%\n"
                                                "TOTAL +5 +3 +60\\.0%\n")))
      << text;

  // Two steps on line 1, one of them ran: the line ran, the step count not.
  const fe::ReportModel shared = Model({{"m.c", {Function("m.c", {{1, true}, {1, false}, {2, false}})}}});
  const std::string both = fe::WriteSummary(shared);
  EXPECT_TRUE(std::regex_match(both, std::regex("Module +Steps +Executed +Percent +Lines +Executed +Percent\n"
                                                "m\\.c +3 +1 +33\\.3% +2 +1 +50\\.0%\n"
                                                "Lines +2 +1 +50\\.0%\n"
                                                "TOTAL +3 +1 +33\\.3%\n")))
      << both;
}

}  // namespace
