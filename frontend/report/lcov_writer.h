// Writes a report model as an lcov tracefile (the "info" format read by
// lcov and genhtml).
#pragma once

#include <string>

#include "frontend/report/report_model.h"

namespace fe {

struct LcovOptions {
  // Directory that relative source paths in the report are taken against;
  // empty leaves them as they are.
  std::string source_root;
};

// The name lcov sees for a function: lcov ends a name at the first comma and
// at the end of the line, so commas become ';' and line breaks spaces; an
// empty name becomes "(unnamed)".
std::string LcovFunctionName(const std::string& name);

// One record per source file with steps, files sorted by path, lines
// ascending. Functions of files without steps are left out, as lcov would
// drop their records.
std::string WriteLcov(const ReportModel& model, const LcovOptions& options = {});

}  // namespace fe
