// Counts of a report model for people and scripts: the terminal summary (one
// row per module, a TOTAL line a CI coverage pattern can read) and a JSON
// summary with the same counts per module and per source file.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/report/report_model.h"

namespace fe {

// Steps and lines of one part of a report. A line is executed when any step
// on it ran.
struct CoverageCounts {
  uint64_t steps = 0;
  uint64_t executed_steps = 0;
  uint64_t lines = 0;
  uint64_t executed_lines = 0;
};

// The whole report's counts; lines over every source file of the model.
CoverageCounts TotalCounts(const ReportModel& model);

// `executed` of `total` as a percent with one decimal, rounded down, so
// "100.0%" is only ever shown when everything ran ("66.6" for 2 of 3). "-"
// when `total` is 0.
std::string PercentText(uint64_t executed, uint64_t total);

// True when `executed` of `total` reaches `percent` exactly (no rounding).
// Nothing to cover (total 0) never reaches a threshold above 0.
bool MeetsThreshold(uint64_t executed, uint64_t total, double percent);

// The terminal summary: a heading, one row per module sorted by name (steps,
// executed steps, percent; with line columns too when any module's line
// counts differ from its step counts), and as the last line
//   TOTAL <steps> <executed steps> <percent>%
// with the columns aligned (e.g. "TOTAL   1234   854  69.2%"). When lines
// are shown their totals have a line of their own before it. Ends with '\n'.
std::string WriteSummary(const ReportModel& model);

// A JSON document for scripts:
//   {"program": NAME,
//    "totals": COUNTS,
//    "modules": [{"name": NAME, COUNTS...}, ...]   sorted by name,
//    "files":   [{"path": PATH, COUNTS...}, ...]   sorted by path}
// where COUNTS are "steps", "executed_steps", "lines", "executed_lines",
// "step_percent" and "line_percent" (numbers with the exact ratio, null when
// there is nothing to count). Ends with '\n'.
std::string WriteJsonSummary(const ReportModel& model);

}  // namespace fe
