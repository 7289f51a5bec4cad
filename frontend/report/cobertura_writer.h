// Writes a report model as Cobertura XML, the coverage format CI services
// (GitLab, Jenkins, Azure DevOps, Codecov) ingest.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/report/report_model.h"

namespace fe {

struct CoberturaOptions {
  // Directory that file names are made relative to (and that is written as
  // the one <source>); empty writes the names as they are and "." as source.
  std::string source_root;
  // Seconds since the epoch for the timestamp attribute; 0 means now.
  int64_t timestamp = 0;
};

// One package per source directory, one class per source file, one method per
// function with steps, one line per source line with steps. A line has hits 1
// when any step on it ran, else 0. Branch figures are 0: the report has none.
std::string WriteCobertura(const ReportModel& model, const CoberturaOptions& options = {});

}  // namespace fe
