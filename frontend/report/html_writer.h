// Writes a report model as a self-contained HTML report: an index of modules
// and source files with their counts, and one page per source file with the
// source shown and every line marked. Inline CSS and script only (no network,
// no external fonts), so the report opens from the file system; the pages read
// without script, which only adds column sorting.
#pragma once

#include <string>

#include "frontend/report/report_model.h"

namespace fe {

struct HtmlOptions {
  // Directory that relative source paths in the report are taken against, and
  // where sources are looked for when the build moved; empty: relative names
  // are taken against the current directory.
  std::string source_root;
  // Heading of the report; empty: the program's name.
  std::string title;
};

// Writes DIR/index.html and one page per source file. The report is written
// into a temporary sibling folder first and then moved into place (replacing
// an earlier report of ours in DIR), so a failure leaves no partial report.
// False + `error` on failure. A source that cannot be read is not a failure:
// its page lists the lines the report knows and says the source was not found.
bool WriteHtml(const ReportModel& model, const HtmlOptions& options, const std::string& dir,
               std::string& error);

}  // namespace fe
