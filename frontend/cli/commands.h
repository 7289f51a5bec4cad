// The commands of tarncov. Each returns the command's exit code and reports
// its own errors on standard error ("tarncov: ..."), saying what to do.
#pragma once

#include "frontend/cli/options.h"

namespace fe {

int RunCommand(const CliOptions& options);
int ReportCommand(const CliOptions& options);
int MergeCommand(const CliOptions& options);

}  // namespace fe
