/*
 * Turns a ReportModel into coverage counts and renders them as a text table and as JSON. Module
 * rows come from ModuleCounts over each module's own steps, ordered by SortedModules. TotalCounts
 * adds up the modules' steps but takes lines from the model's per-line map. A line shared by steps
 * of two modules therefore counts once in the total and once in each module's row. WriteSummary
 * pads these into columns using PercentText, and WriteJsonSummary emits the same counts plus one
 * entry per source file using Percent.
 */
#include "frontend/report/summary.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

namespace fe {
namespace {

using Json = nlohmann::ordered_json;

// A module's own counts: its steps, and the lines they stand on (a line
// counts as executed when one of this module's steps on it ran).
CoverageCounts ModuleCounts(const ReportModule& module) {
  CoverageCounts counts;
  // Keyed by file and line within this module only; a line where one step ran and another did not
  // counts as executed.
  std::map<std::pair<std::string, uint32_t>, bool> lines;
  for (const ReportFunction& f : module.functions) {
    for (const ReportStep& s : f.steps) {
      ++counts.steps;
      counts.executed_steps += s.executed ? 1 : 0;
      bool& ran = lines[{s.file, s.line}];
      ran = ran || s.executed;
    }
  }
  counts.lines = lines.size();
  for (const auto& [key, ran] : lines) counts.executed_lines += ran ? 1 : 0;
  return counts;
}

CoverageCounts FileCounts(const std::map<uint32_t, LineCounts>& lines) {
  CoverageCounts counts;
  for (const auto& [line, c] : lines) {
    counts.steps += c.steps;
    counts.executed_steps += c.executed_steps;
    ++counts.lines;
    counts.executed_lines += c.executed() ? 1 : 0;
  }
  return counts;
}

// Modules sorted by name with their counts (a name given twice keeps both
// rows, in report order).
std::vector<std::pair<std::string, CoverageCounts>> SortedModules(const ReportModel& model) {
  std::vector<std::pair<std::string, CoverageCounts>> rows;
  for (const ReportModule& m : model.modules) rows.emplace_back(m.name, ModuleCounts(m));
  // stable_sort keeps modules with equal names in report order; names compare as byte strings.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

Json Percent(uint64_t executed, uint64_t total) {
  // JSON null instead of a division by zero.
  if (total == 0) return nullptr;
  return 100.0 * static_cast<double>(executed) / static_cast<double>(total);
}

// ordered_json keeps these keys in insertion order in the output.
void AddCounts(Json& object, const CoverageCounts& c) {
  object["steps"] = c.steps;
  object["executed_steps"] = c.executed_steps;
  object["lines"] = c.lines;
  object["executed_lines"] = c.executed_lines;
  object["step_percent"] = Percent(c.executed_steps, c.steps);
  object["line_percent"] = Percent(c.executed_lines, c.lines);
}

// left=true pads on the right, aligning text to the left; text already as wide as width, or wider,
// comes back unchanged.
std::string Pad(const std::string& text, size_t width, bool left) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return left ? text + fill : fill + text;
}

}  // namespace

CoverageCounts TotalCounts(const ReportModel& model) {
  CoverageCounts total;
  for (const ReportModule& m : model.modules) {
    const CoverageCounts c = ModuleCounts(m);
    total.steps += c.steps;
    total.executed_steps += c.executed_steps;
  }
  for (const auto& [file, lines] : model.lines) {
    const CoverageCounts c = FileCounts(lines);
    total.lines += c.lines;
    total.executed_lines += c.executed_lines;
  }
  return total;
}

std::string PercentText(uint64_t executed, uint64_t total) {
  if (total == 0) return "-";
  // Tenths of a percent, rounded down, in integers: no binary fraction can
  // turn 999 of 1000 into "100.0".
  const unsigned __int128 tenths = static_cast<unsigned __int128>(executed) * 1000 / total;
  // Example 2 of 3: 2000/3 = 666 tenths, printed "66.6"; the 128-bit product keeps executed*1000
  // from overflowing for any 64-bit counts.
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%llu", static_cast<unsigned long long>(tenths / 10),
                static_cast<unsigned long long>(tenths % 10));
  return text;
}

bool MeetsThreshold(uint64_t executed, uint64_t total, double percent) {
  // A threshold of 0 or below is met even when there is nothing to cover.
  if (percent <= 0) return true;
  if (total == 0) return false;
  // Compares executed*100 with percent*total instead of dividing, so no rounded ratio enters.
  // Example 2 of 3: 200 >= 66.6*3 = 199.8 passes, while 66.7 gives 200.1 and fails.
  return static_cast<long double>(executed) * 100 >= static_cast<long double>(percent) * total;
}

std::string WriteSummary(const ReportModel& model) {
  const auto modules = SortedModules(model);
  const CoverageCounts total = TotalCounts(model);
  // Line columns appear when the totals or any module's line counts differ from its step counts,
  // as when a line holds several steps.
  bool show_lines = total.lines != total.steps || total.executed_lines != total.executed_steps;
  for (const auto& [name, c] : modules)
    show_lines = show_lines || c.lines != c.steps || c.executed_lines != c.executed_steps;

  size_t name_width = std::string("TOTAL").size();
  for (const auto& [name, c] : modules) name_width = std::max(name_width, name.size());
  // At least 8 so "Executed" fits the column; wider when the largest total has more digits.
  const size_t number_width = std::max<size_t>(8, std::to_string(std::max(total.steps, total.lines)).size());

  auto cells = [&](const std::string& a, const std::string& b, const std::string& c) {
    return "  " + Pad(a, number_width, false) + "  " + Pad(b, number_width, false) + "  " + Pad(c, 7, false);
  };
  auto count_cells = [&](uint64_t all, uint64_t ran) {
    return cells(std::to_string(all), std::to_string(ran), PercentText(ran, all) + "%");
  };

  std::string out = Pad("Module", name_width, true) + cells("Steps", "Executed", "Percent");
  if (show_lines) out += cells("Lines", "Executed", "Percent");
  out += "\n";
  for (const auto& [name, c] : modules) {
    out += Pad(name, name_width, true) + count_cells(c.steps, c.executed_steps);
    if (show_lines) out += count_cells(c.lines, c.executed_lines);
    out += "\n";
  }
  if (show_lines) {
    // The lines total sits under the line columns, with blank step cells before it.
    out += Pad("Lines", name_width, true) + cells("", "", "") + count_cells(total.lines, total.executed_lines) + "\n";
  }
  out += Pad("TOTAL", name_width, true) + count_cells(total.steps, total.executed_steps) + "\n";
  return out;
}

std::string WriteJsonSummary(const ReportModel& model) {
  Json doc;
  doc["program"] = model.program_name;
  Json totals = Json::object();
  AddCounts(totals, TotalCounts(model));
  doc["totals"] = totals;
  Json modules = Json::array();
  for (const auto& [name, counts] : SortedModules(model)) {
    Json m;
    m["name"] = name;
    AddCounts(m, counts);
    modules.push_back(m);
  }
  doc["modules"] = modules;
  Json files = Json::array();
  // model.lines is a std::map, so files come out sorted by path.
  for (const auto& [path, lines] : model.lines) {
    Json f;
    f["path"] = path;
    AddCounts(f, FileCounts(lines));
    files.push_back(f);
  }
  doc["files"] = files;
  // Invalid UTF-8 in a name is replaced rather than refused: a summary is
  // still wanted for a program whose paths are not UTF-8.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace fe
