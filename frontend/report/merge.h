// Joining coverage reports of one program, and writing a model back in the
// coverage module's own XML report format.
#pragma once

#include <string>
#include <vector>

#include "frontend/report/report_model.h"

namespace fe {

// Joins reports of one program: same program name and same tree (modules,
// functions and their steps with names and positions, in the same order). A
// step executed in any input is executed in `out`; the functions' executed
// counts and `out.lines` are recomputed. With no inputs, or inputs of
// different programs, returns false, leaves `out` empty and sets `error` to a
// message naming the two inputs (by index, from 1) and the first thing that
// differs.
bool MergeReports(const std::vector<ReportModel>& inputs, ReportModel& out, std::string& error);

// The module's own XML report for a model: the same declaration, one line,
// the same attributes and escaping, so the result reads back with ParseReport
// (and every other reader of the module's report). For a model read from a
// report of the module, gives back that report byte for byte.
std::string WriteReportXml(const ReportModel& model);

}  // namespace fe
