/*
 * Merges coverage reports of one program into a single model and writes a model out as the report
 * XML. MergeReports first checks every input against the first with FirstDifference, which walks
 * program, modules, functions and steps in order and stops at the first name, location or count
 * that differs. It then ORs the executed flags of steps at matching positions, and Recount
 * rebuilds function counts and the per-line table from those steps. WriteReportXml likewise
 * derives every count from the steps, escaping names with AppendEscaped.
 */
#include "frontend/report/merge.h"

#include <charconv>
#include <type_traits>

namespace fe {
namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Compares one field of two nodes; on a difference sets `what` to
// "<where>: <field> A vs B" and returns false.
template <typename T>
bool Same(const T& a, const T& b, const std::string& where, const char* field, std::string& what) {
  if (a == b) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    what = where + ": " + field + " " + Quoted(a) + " vs " + Quoted(b);
  } else {
    what = where + ": " + field + " " + std::to_string(a) + " vs " + std::to_string(b);
  }
  return false;
}

template <typename T>
bool SameCount(const std::vector<T>& a, const std::vector<T>& b, const std::string& where, const char* what_counted,
               std::string& what) {
  if (a.size() == b.size()) return true;
  // Gives text such as "module 'm': 3 vs 4 functions".
  what = where + ": " + std::to_string(a.size()) + " vs " + std::to_string(b.size()) + " " + what_counted;
  return false;
}

// The first difference in the tree of two reports, as text; empty when the
// two are of the same program. Execution is not compared.
std::string FirstDifference(const ReportModel& a, const ReportModel& b) {
  std::string what;
  if (!Same(a.program_name, b.program_name, "program", "name", what)) return what;
  if (!SameCount(a.modules, b.modules, "program " + Quoted(a.program_name), "modules", what)) return what;
  for (size_t mi = 0; mi < a.modules.size(); ++mi) {
    const ReportModule& ma = a.modules[mi];
    const ReportModule& mb = b.modules[mi];
    // A module is named by its 1-based position until its names are known to match; only after
    // that check is ma.name a label that fits both reports.
    std::string where = "module " + std::to_string(mi + 1);
    if (!Same(ma.name, mb.name, where, "name", what)) return what;
    where = "module " + Quoted(ma.name);
    if (!SameCount(ma.functions, mb.functions, where, "functions", what)) return what;
    for (size_t fi = 0; fi < ma.functions.size(); ++fi) {
      const ReportFunction& fa = ma.functions[fi];
      const ReportFunction& fb = mb.functions[fi];
      where = "module " + Quoted(ma.name) + ", function " + std::to_string(fi + 1);
      if (!Same(fa.name, fb.name, where, "name", what)) return what;
      where = "function " + Quoted(fa.name) + " of module " + Quoted(ma.name);
      // Step counts are compared before the step loop so that fb.steps[si] stays in range;
      // MergeReports relies on these equal shapes when it indexes every input by the merged
      // model's positions.
      if (!Same(fa.file, fb.file, where, "file", what) || !Same(fa.line, fb.line, where, "line", what) ||
          !Same(fa.column, fb.column, where, "column", what) ||
          !SameCount(fa.steps, fb.steps, where, "steps", what)) {
        return what;
      }
      for (size_t si = 0; si < fa.steps.size(); ++si) {
        const ReportStep& sa = fa.steps[si];
        const ReportStep& sb = fb.steps[si];
        std::string step = where + ", step " + std::to_string(si + 1);
        if (!Same(sa.name, sb.name, step, "name", what) || !Same(sa.file, sb.file, step, "file", what) ||
            !Same(sa.line, sb.line, step, "line", what) || !Same(sa.column, sb.column, step, "column", what)) {
          return what;
        }
      }
    }
  }
  // Still empty here, meaning no difference was found.
  return what;
}

// Function counts and the per-line table from the steps.
void Recount(ReportModel& model) {
  model.lines.clear();
  for (ReportModule& m : model.modules) {
    for (ReportFunction& f : m.functions) {
      f.total_steps = static_cast<uint32_t>(f.steps.size());
      f.executed_steps = 0;
      for (const ReportStep& s : f.steps) {
        LineCounts& counts = model.lines[s.file][s.line];
        ++counts.steps;
        if (s.executed) {
          ++counts.executed_steps;
          ++f.executed_steps;
        }
      }
    }
  }
}

// The escaping of the module's report writer, reproduced so that a model read
// from one of its reports is written back byte for byte: function names escape
// "&", "<" and ">"; other names "&", "<" and the ">" that closes "]]>"; file
// names in single-quoted attributes "&", "<" and "'".
enum class Escape { kFunctionName, kText, kAttribute };

void AppendEscaped(std::string& out, const std::string& text, Escape kind) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>':
        // For plain text, '>' is escaped only after two ']' characters: "a]]>" becomes "a]]&gt;"
        // while "a>b" is kept. The i >= 2 test keeps text[i - 2] in range.
        if (kind == Escape::kFunctionName || (kind == Escape::kText && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']')) {
          out += "&gt;";
          continue;
        }
        break;
      case '\'':
        if (kind == Escape::kAttribute) {
          out += "&apos;";
          continue;
        }
        break;
    }
    // Reached by every character that the switch did not replace.
    out.push_back(c);
  }
}

void AppendNumber(std::string& out, uint64_t value) {
  // Twenty-four characters hold any uint64_t, which has at most 20 decimal digits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendNameAndCounts(std::string& out, const std::string& name, Escape kind, uint64_t executed, uint64_t total) {
  out += "<name>";
  AppendEscaped(out, name, kind);
  out += "</name><execCount>";
  AppendNumber(out, executed);
  out += "</execCount><totalCount>";
  AppendNumber(out, total);
  out += "</totalCount>";
}

void AppendSourceLoc(std::string& out, const std::string& file, uint32_t line, uint32_t column) {
  out += "<sourceLoc file='";
  AppendEscaped(out, file, Escape::kAttribute);
  out += "' startLine='";
  AppendNumber(out, line);
  out += "' startCol='";
  AppendNumber(out, column);
  out += "'/>";
}

uint64_t ExecutedSteps(const ReportFunction& f) {
  uint64_t n = 0;
  for (const ReportStep& s : f.steps) n += s.executed ? 1 : 0;
  return n;
}

}  // namespace

bool MergeReports(const std::vector<ReportModel>& inputs, ReportModel& out, std::string& error) {
  // The output is reset and the error cleared first, so a failed merge leaves an empty model.
  out = ReportModel();
  error.clear();
  if (inputs.empty()) {
    error = "no reports to merge";
    return false;
  }
  // Each report is compared only with the first one; the message numbers reports from 1.
  for (size_t i = 1; i < inputs.size(); ++i) {
    std::string difference = FirstDifference(inputs[0], inputs[i]);
    if (!difference.empty()) {
      error = "report " + std::to_string(i + 1) + " is not of the same program as report 1 (" + difference + ")";
      return false;
    }
  }
  // A step counts as executed if any report ran it, so the order of the inputs does not change the
  // result.
  ReportModel merged = inputs[0];
  for (size_t i = 1; i < inputs.size(); ++i) {
    for (size_t mi = 0; mi < merged.modules.size(); ++mi) {
      for (size_t fi = 0; fi < merged.modules[mi].functions.size(); ++fi) {
        std::vector<ReportStep>& steps = merged.modules[mi].functions[fi].steps;
        const std::vector<ReportStep>& other = inputs[i].modules[mi].functions[fi].steps;
        for (size_t si = 0; si < steps.size(); ++si) steps[si].executed = steps[si].executed || other[si].executed;
      }
    }
  }
  // Run after the OR because the counts copied from the first report describe that report alone.
  Recount(merged);
  out = std::move(merged);
  return true;
}

std::string WriteReportXml(const ReportModel& model) {
  // Counts come from the steps, as the module derives them: a step counts 1
  // towards its function, module and program, and 1 executed when it ran.
  std::vector<uint64_t> module_executed(model.modules.size()), module_total(model.modules.size());
  uint64_t program_executed = 0, program_total = 0;
  // Only an estimate for reserve, built from a fixed allowance per element plus its names, to
  // avoid repeated growth while appending; the output may still be longer.
  size_t size = 128 + model.program_name.size();
  for (size_t mi = 0; mi < model.modules.size(); ++mi) {
    const ReportModule& m = model.modules[mi];
    size += 96 + m.name.size();
    for (const ReportFunction& f : m.functions) {
      // Module and program totals are summed in this first pass because their elements are written
      // before the functions they cover.
      module_executed[mi] += ExecutedSteps(f);
      module_total[mi] += f.steps.size();
      size += 160 + f.name.size() + f.file.size();
      for (const ReportStep& s : f.steps) size += 150 + s.name.size() + s.file.size();
    }
    program_executed += module_executed[mi];
    program_total += module_total[mi];
  }

  std::string out;
  out.reserve(size);
  out += "<?xml version = \"1.0\"?><cpMetaDataInfo><program>";
  AppendNameAndCounts(out, model.program_name, Escape::kText, program_executed, program_total);
  out += "</program>";
  for (size_t mi = 0; mi < model.modules.size(); ++mi) {
    const ReportModule& m = model.modules[mi];
    out += "<module>";
    AppendNameAndCounts(out, m.name, Escape::kText, module_executed[mi], module_total[mi]);
    for (const ReportFunction& f : m.functions) {
      out += "<function>";
      AppendNameAndCounts(out, f.name, Escape::kFunctionName, ExecutedSteps(f), f.steps.size());
      AppendSourceLoc(out, f.file, f.line, f.column);
      for (const ReportStep& s : f.steps) {
        out += "<step>";
        // Each step is written as total 1, with executed 1 or 0.
        AppendNameAndCounts(out, s.name, Escape::kText, s.executed ? 1 : 0, 1);
        AppendSourceLoc(out, s.file, s.line, s.column);
        out += "</step>";
      }
      out += "</function>";
    }
    out += "</module>";
  }
  out += "</cpMetaDataInfo>";
  return out;
}

}  // namespace fe
