/*
 * Renders a coverage report model as a folder of static HTML pages: an index with totals and
 * sortable module and file tables, and one page per source file with each line shaded by how many
 * of its steps ran. Gather first folds the model into per-file and per-module counts and per-line
 * step marks; IndexPage and SourcePage only format those. Source text is looked up on disk through
 * the source root, and a page still renders without it. WriteHtml builds everything in a fresh
 * hidden sibling folder holding a marker file. It swaps that folder in for the target only after
 * every page was written, so a failure before the move leaves an earlier report as it was.
 */
#include "frontend/report/html_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/report/summary.h"

namespace fe {

namespace {

namespace fs = std::filesystem;

// A file in every report folder this writer makes: a folder holding it may be
// replaced by a new report; any other non-empty folder is left alone.
constexpr const char* kMarkerFile = ".tarncov-html";

// ---------------------------------------------------------------------------
// Text helpers

void AppendEscaped(std::string& out, std::string_view text) {
  // Runs that need no entity are copied in one append each, from start up to the character being
  // replaced. NUL becomes the replacement character, since HTML text cannot carry it.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      case '\0': entity = "&#xFFFD;"; break;
      default: continue;
    }
    out.append(text.data() + start, i - start);
    out += entity;
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

void AppendNumber(std::string& out, uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(end - buf));
}

// Percent as the terminal summary shows it: one decimal, rounded down, so
// 100.0 only when everything ran. -1 when there is nothing to count.
double PercentValue(uint64_t executed, uint64_t total) {
  // -1 lets an empty count sort below every real percentage through the tables' data-v.
  if (total == 0) return -1;
  // The integer division truncates to tenths before the conversion: 1999 of 2000 gives 1999000 /
  // 2000 = 999, shown as 99.9 rather than a rounded 100.0.
  return static_cast<double>(executed * 1000 / total) / 10.0;
}

std::string PercentLabel(uint64_t executed, uint64_t total) {
  // An en dash entity stands in for the percentage when there is nothing to count.
  if (total == 0) return "&#8211;";
  return PercentText(executed, total) + "%";
}

// The names are CSS classes of the percentage bar; hi, mid and lo have fill colours in kStyle.
const char* Level(uint64_t executed, uint64_t total) {
  if (total == 0) return "na";
  double p = PercentValue(executed, total);
  // The thresholds apply to the truncated value, so 89.99% (shown as 89.9) is still mid.
  if (p >= 90.0) return "hi";
  if (p >= 75.0) return "mid";
  return "lo";
}

// A safe, recognisable page name part: letters, digits, '.', '-' and '_' of
// the file's base name, at most 60 bytes.
std::string SafeName(const std::string& path) {
  // Only the part after the last slash is used; a name without a slash is taken whole.
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  std::string out;
  for (char c : base) {
    if (out.size() >= 60) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_';
    // Every other byte, including each byte of a multi-byte character, becomes one underscore: "my
    // file.c" gives "my_file.c".
    out.push_back(keep ? c : '_');
  }
  // An empty name, or one ending in a slash, yields nothing, so a fixed word keeps the page name
  // non-empty.
  if (out.empty()) out = "source";
  return out;
}

// ---------------------------------------------------------------------------
// What the pages show, gathered from the model.

struct Counts {
  // Lines count distinct source lines and steps count every step. A function counts as executed
  // when any of its steps ran.
  uint64_t lines = 0, executed_lines = 0;
  uint64_t steps = 0, executed_steps = 0;
  uint64_t functions = 0, executed_functions = 0;
};

// name points at the model's step name, so the model must outlive any use of the marks.
struct StepMark {
  uint32_t column = 0;
  bool executed = false;
  const std::string* name = nullptr;
};

// lines points into model.lines or at a shared empty map. steps and functions are filled from the
// modules' functions, and page is the file's name inside the report folder.
struct SourceFile {
  std::string path;  // as the report names it
  std::string display;
  std::string page;
  const std::map<uint32_t, LineCounts>* lines = nullptr;
  std::map<uint32_t, std::vector<StepMark>> steps;
  std::vector<const ReportFunction*> functions;
  Counts counts;
};

// module points into the model; counts are gathered from that module's functions only.
struct ModuleRow {
  const ReportModule* module = nullptr;
  Counts counts;
};

struct Gathered {
  std::vector<SourceFile> files;  // sorted by path
  std::vector<ModuleRow> modules;
  Counts total;
  std::string common_prefix;  // folder shared by every file, shown once on the index
};

// The longest folder prefix ("/a/b/") every name starts with; empty when the
// names share none or there is only one folder level.
std::string CommonFolder(const std::vector<SourceFile>& files) {
  // With fewer than two files no prefix is taken, so a single file keeps its full path.
  if (files.size() < 2) return "";
  std::string prefix = files.front().path;
  for (const SourceFile& f : files) {
    size_t n = 0;
    while (n < prefix.size() && n < f.path.size() && prefix[n] == f.path[n]) ++n;
    prefix.resize(n);
  }
  size_t slash = prefix.find_last_of('/');
  // A prefix whose only slash is the root's gives "" rather than "/".
  if (slash == std::string::npos || slash == 0) return "";
  return prefix.substr(0, slash + 1);
}

// Files come from both the line table and the functions' own files. A std::set gathers them, so
// each appears once and the files end up sorted by path; the pages are numbered in that order.
Gathered Gather(const ReportModel& model) {
  Gathered g;
  std::map<std::string, size_t> index;
  std::set<std::string> names;
  for (const auto& [file, lines] : model.lines) names.insert(file);
  for (const ReportModule& m : model.modules)
    for (const ReportFunction& f : m.functions)
      if (!f.file.empty()) names.insert(f.file);
  // Files named only by functions share this empty map, so file.lines is never null.
  static const std::map<uint32_t, LineCounts> kNoLines;
  for (const std::string& name : names) {
    SourceFile file;
    file.path = name;
    auto lines = model.lines.find(name);
    file.lines = lines == model.lines.end() ? &kNoLines : &lines->second;
    // The position number keeps page names distinct even when two paths share a base name: a first
    // file "/x/a.c" gets "src0-a.c.html".
    file.page = "src" + std::to_string(g.files.size()) + "-" + SafeName(name) + ".html";
    for (const auto& [line, counts] : *file.lines) {
      ++file.counts.lines;
      if (counts.executed()) ++file.counts.executed_lines;
      file.counts.steps += counts.steps;
      file.counts.executed_steps += counts.executed_steps;
    }
    // index maps a report name to its position in g.files. g.files must not grow after this loop,
    // because pointers to its paths are taken below.
    index[name] = g.files.size();
    g.files.push_back(std::move(file));
  }
  g.common_prefix = CommonFolder(g.files);
  for (SourceFile& f : g.files) {
    // common_prefix starts every path, so substr drops exactly it. An empty path is shown by a
    // placeholder instead.
    f.display = f.path.empty() ? "(no source file)" : f.path.substr(g.common_prefix.size());
  }

  for (const ReportModule& m : model.modules) {
    ModuleRow row;
    row.module = &m;
    // Keyed by file and line, so a line counts once per module however many steps it holds. It
    // counts as executed when any of those steps ran.
    std::map<std::pair<const std::string*, uint32_t>, bool> module_lines;
    for (const ReportFunction& f : m.functions) {
      bool ran = false;
      for (const ReportStep& s : f.steps) {
        ++row.counts.steps;
        if (s.executed) ++row.counts.executed_steps;
        ran |= s.executed;
        // Each step's mark goes to its own file's line, which can differ from the file its
        // function names.
        SourceFile& file = g.files[index[s.file]];
        file.steps[s.line].push_back(StepMark{s.column, s.executed, &s.name});
        module_lines[{&file.path, s.line}] |= s.executed;
      }
      ++row.counts.functions;
      if (ran) ++row.counts.executed_functions;
      // A function appears on a file's page only when it names a file, but its steps count in the
      // module either way.
      if (!f.file.empty()) {
        SourceFile& file = g.files[index[f.file]];
        file.functions.push_back(&f);
        ++file.counts.functions;
        if (ran) ++file.counts.executed_functions;
      }
    }
    for (const auto& [key, ran] : module_lines) {
      ++row.counts.lines;
      if (ran) ++row.counts.executed_lines;
    }
    // Step and function totals add up the module rows. Line totals below come from the files' line
    // tables instead, so a line reached from two modules counts once in the total but once in each
    // module row.
    g.total.steps += row.counts.steps;
    g.total.executed_steps += row.counts.executed_steps;
    g.total.functions += row.counts.functions;
    g.total.executed_functions += row.counts.executed_functions;
    g.modules.push_back(row);
  }
  for (const SourceFile& f : g.files) {
    g.total.lines += f.counts.lines;
    g.total.executed_lines += f.counts.executed_lines;
  }
  // Modules are listed by name; the files are already in path order.
  std::sort(g.modules.begin(), g.modules.end(),
            [](const ModuleRow& a, const ModuleRow& b) { return a.module->name < b.module->name; });
  for (SourceFile& f : g.files) {
    // Stable sorts keep the model's order among functions that start on one line and among steps
    // at one column.
    std::stable_sort(f.functions.begin(), f.functions.end(),
                     [](const ReportFunction* a, const ReportFunction* b) { return a->line < b->line; });
    for (auto& [line, marks] : f.steps) {
      std::stable_sort(marks.begin(), marks.end(),
                       [](const StepMark& a, const StepMark& b) { return a.column < b.column; });
    }
  }
  return g;
}

// ---------------------------------------------------------------------------
// Page parts

constexpr const char* kStyle = R"CSS(
:root{--fg:#1f2328;--muted:#59636e;--line:#d1d9e0;--bg:#fff;--head:#f6f8fa;--accent:#0969da;
--hit:#dafbe1;--hit-strong:#1a7f37;--part:#fff1c2;--part-strong:#9a6700;--miss:#ffe2e0;--miss-strong:#cf222e}
*{box-sizing:border-box}
body{margin:0;color:var(--fg);background:var(--bg);
font:14px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
header{background:#24292f;color:#fff;padding:18px 32px}
header h1{margin:0;font-size:20px;font-weight:600;overflow-wrap:anywhere}
header p{margin:4px 0 0;color:#c9d1d9;font-size:13px;overflow-wrap:anywhere}
header a{color:#9ecbff}
main{padding:20px 32px 40px;max-width:1400px}
h2{font-size:16px;margin:28px 0 10px;font-weight:600}
a{color:var(--accent);text-decoration:none}a:hover{text-decoration:underline}
.cards{display:flex;flex-wrap:wrap;gap:12px;margin:4px 0 8px}
.card{border:1px solid var(--line);border-radius:8px;padding:12px 16px;min-width:190px;background:var(--head)}
.card .k{color:var(--muted);font-size:12px;text-transform:uppercase;letter-spacing:.04em}
.card .v{font-size:24px;font-weight:600}
.card .d{color:var(--muted);font-size:13px}
.note{border:1px solid #d4a72c;background:#fff8c5;border-radius:6px;padding:10px 14px;margin:12px 0;overflow-wrap:anywhere}
table.grid{border-collapse:collapse;width:100%;font-variant-numeric:tabular-nums}
table.grid th,table.grid td{border-bottom:1px solid var(--line);padding:6px 10px;text-align:right;white-space:nowrap}
table.grid th{background:var(--head);font-weight:600;font-size:13px;color:var(--muted)}
table.grid th:first-child,table.grid td:first-child{text-align:left;white-space:normal;overflow-wrap:anywhere}
table.grid tfoot td{font-weight:600;background:var(--head)}
table.grid tbody tr:hover{background:#f3f6f9}
th button{all:unset;cursor:pointer;font:inherit;color:inherit}
th button:focus-visible{outline:2px solid var(--accent)}
th[aria-sort=ascending] button::after{content:" \25B2"}
th[aria-sort=descending] button::after{content:" \25BC"}
.pc{display:inline-flex;align-items:center;gap:8px;justify-content:flex-end}
.bar{display:inline-block;width:90px;height:8px;border-radius:4px;background:#eaeef2;overflow:hidden}
.bar>span{display:block;height:100%}
.hi>span,.fill.hi{background:#2da44e}.mid>span,.fill.mid{background:#d4a72c}.lo>span,.fill.lo{background:#cf222e}
.legend{display:flex;flex-wrap:wrap;gap:14px;color:var(--muted);font-size:13px;margin:10px 0}
.legend span::before{content:"";display:inline-block;width:12px;height:12px;border-radius:2px;margin-right:6px;vertical-align:-1px}
.legend .lg-hit::before{background:var(--hit);border:1px solid var(--hit-strong)}
.legend .lg-part::before{background:var(--part);border:1px solid var(--part-strong)}
.legend .lg-miss::before{background:var(--miss);border:1px solid var(--miss-strong)}
.legend .lg-none::before{background:var(--bg);border:1px solid var(--line)}
table.src{border-collapse:collapse;width:100%;font:12.5px/1.55 ui-monospace,SFMono-Regular,Menlo,Consolas,"DejaVu Sans Mono",monospace}
table.src td{padding:0 8px;vertical-align:top}
table.src td.n{text-align:right;color:var(--muted);user-select:none;width:1%;border-right:1px solid var(--line)}
table.src td.n a{color:inherit}
table.src td.c{text-align:right;width:1%;white-space:nowrap;user-select:none;border-right:1px solid var(--line);color:var(--muted)}
table.src td.s{white-space:pre-wrap;overflow-wrap:anywhere;tab-size:8}
table.src tr.hit td.s{background:var(--hit)}table.src tr.hit td.c{color:var(--hit-strong);background:var(--hit)}
table.src tr.part td.s{background:var(--part)}table.src tr.part td.c{color:var(--part-strong);background:var(--part)}
table.src tr.miss td.s{background:var(--miss)}table.src tr.miss td.c{color:var(--miss-strong);background:var(--miss)}
table.src tr:target td{outline:2px solid var(--accent);outline-offset:-2px}
.sg{border-bottom:3px solid;border-radius:2px;box-shadow:inset 1px 0 0 #fff}
.sg.y{border-color:var(--hit-strong);background:#b7ebc3}
.sg.n{border-color:var(--miss-strong);background:#ffc1bc}
.sg.m{border-color:var(--part-strong)}
.sg:empty::before{content:"\25CF";font-size:9px;vertical-align:1px}
.sg.y:empty::before{color:var(--hit-strong)}.sg.n:empty::before{color:var(--miss-strong)}
.cols .sg{margin-right:8px;padding:0 3px;border-bottom-width:2px}
.muted{color:var(--muted)}
)CSS";

// Makes every table.sortable's header cells buttons that sort its body rows
// by the cells' data-v (numbers where the header says data-sort=num). A
// location hash "#sort=TABLE-COLUMN-asc|desc" sorts on load, so a sorted view
// can be linked to. The pages read the same without it.
constexpr const char* kScript = R"JS(
(function(){
function sortBy(t,i,asc){
var ths=t.tHead.rows[0].cells,th=ths[i];if(!th)return;
for(var k=0;k<ths.length;k++)ths[k].removeAttribute('aria-sort');
th.setAttribute('aria-sort',asc?'ascending':'descending');
var num=th.getAttribute('data-sort')==='num',body=t.tBodies[0],rows=Array.prototype.slice.call(body.rows);
function key(r){var c=r.cells[i],v=c.getAttribute('data-v');if(v===null)v=c.textContent;return num?parseFloat(v):v;}
rows.sort(function(a,b){var x=key(a),y=key(b),c=num?x-y:String(x).localeCompare(String(y));return asc?c:-c;});
for(var r=0;r<rows.length;r++)body.appendChild(rows[r]);}
var tables=document.querySelectorAll('table.sortable');
Array.prototype.forEach.call(tables,function(t){
Array.prototype.forEach.call(t.tHead.rows[0].cells,function(th,i){
var b=document.createElement('button');b.type='button';b.title='Sort';
while(th.firstChild)b.appendChild(th.firstChild);th.appendChild(b);
b.addEventListener('click',function(){sortBy(t,i,th.getAttribute('aria-sort')!=='ascending');});});});
var m=/^#sort=([\w]+)-(\d+)-(asc|desc)$/.exec(location.hash);
if(m){var t=document.getElementById(m[1]);if(t&&t.tHead)sortBy(t,+m[2],m[3]==='asc');}
})();
)JS";

// Every page embeds the whole style sheet, so each page renders alone without a shared asset file.
void PageStart(std::string& out, const std::string& title) {
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  AppendEscaped(out, title);
  out += "</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n";
}

void PageEnd(std::string& out, bool script) {
  // Only pages with a sortable table carry the script; the tables read the same without it.
  if (script) {
    out += "<script>";
    out += kScript;
    out += "</script>\n";
  }
  out += "</body>\n</html>\n";
}

void Fraction(std::string& out, uint64_t executed, uint64_t total) {
  // data-v holds the total, so sorting a count column orders rows by how many lines, steps or
  // functions they have, not by how many ran.
  out += "<td data-v=\"";
  AppendNumber(out, total);
  out += "\">";
  AppendNumber(out, executed);
  out += " / ";
  AppendNumber(out, total);
  out += "</td>";
}

void PercentCell(std::string& out, uint64_t executed, uint64_t total) {
  char v[32];
  // v serves as both the sort key and the bar width. For an empty count it is "-1.0", which sorts
  // below 0, while the bar is given width 0.
  snprintf(v, sizeof v, "%.1f", PercentValue(executed, total));
  out += "<td data-v=\"";
  out += v;
  out += "\"><span class=\"pc\">";
  out += PercentLabel(executed, total);
  out += "<span class=\"bar ";
  out += Level(executed, total);
  out += "\"><span style=\"width:";
  out += total == 0 ? "0" : v;
  out += "%\"></span></span></span></td>";
}

// Writes five cells, in the order the columns of kCountHeads name them.
void CountCells(std::string& out, const Counts& c) {
  Fraction(out, c.executed_lines, c.lines);
  PercentCell(out, c.executed_lines, c.lines);
  Fraction(out, c.executed_steps, c.steps);
  PercentCell(out, c.executed_steps, c.steps);
  Fraction(out, c.executed_functions, c.functions);
}

// data-sort=num makes the script compare parseFloat of each cell's data-v instead of its text.
constexpr const char* kCountHeads =
    "<th data-sort=\"num\">Lines</th><th data-sort=\"num\">Line coverage</th>"
    "<th data-sort=\"num\">Steps</th><th data-sort=\"num\">Step coverage</th>"
    "<th data-sort=\"num\">Functions run</th>";

// The large figure is the percentage label, and below it the raw counts with their unit.
void Card(std::string& out, const char* what, uint64_t executed, uint64_t total, const char* unit) {
  out += "<div class=\"card\"><div class=\"k\">";
  out += what;
  out += "</div><div class=\"v\">";
  out += PercentLabel(executed, total);
  out += "</div><div class=\"d\">";
  AppendNumber(out, executed);
  out += " of ";
  AppendNumber(out, total);
  out += " ";
  out += unit;
  out += "</div></div>";
}

// gmtime_r fills a local tm rather than shared static storage; the date is stamped to the minute.
std::string NowUtc() {
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

// Reads only the gathered counts and the model's program name. title and date come from the
// caller, so all pages share one title.
std::string IndexPage(const ReportModel& model, const Gathered& g, const std::string& title,
                      const std::string& date) {
  std::string out;
  // The reserve is a rough per-row estimate to save reallocations; the page may still grow past
  // it.
  out.reserve(8192 + g.files.size() * 900 + g.modules.size() * 700);
  PageStart(out, title);
  out += "<header><h1>";
  AppendEscaped(out, title);
  out += "</h1><p>Program <strong>";
  AppendEscaped(out, model.program_name);
  out += "</strong> &#183; generated ";
  out += date;
  out += "</p></header>\n<main>\n<div class=\"cards\" id=\"totals\">";
  Card(out, "Lines", g.total.executed_lines, g.total.lines, "lines");
  Card(out, "Steps", g.total.executed_steps, g.total.steps, "steps");
  Card(out, "Functions", g.total.executed_functions, g.total.functions, "functions run");
  out += "</div>\n";
  out += "<p class=\"muted\">A line is executed when any step on it ran. A function is run when any of its "
         "steps ran.</p>\n";

  out += "<h2>Modules</h2>\n<table class=\"grid sortable\" id=\"modules\"><thead><tr><th>Module</th>";
  out += kCountHeads;
  out += "</tr></thead>\n<tbody>\n";
  for (const ModuleRow& m : g.modules) {
    out += "<tr><td>";
    AppendEscaped(out, m.module->name.empty() ? "(unnamed module)" : m.module->name);
    out += "</td>";
    CountCells(out, m.counts);
    out += "</tr>\n";
  }
  out += "</tbody></table>\n";

  out += "<h2>Source files</h2>\n";
  if (!g.common_prefix.empty()) {
    out += "<p class=\"muted\">Under <code>";
    AppendEscaped(out, g.common_prefix);
    out += "</code></p>\n";
  }
  out += "<table class=\"grid sortable\" id=\"files\"><thead><tr><th>File</th>";
  out += kCountHeads;
  out += "</tr></thead>\n<tbody>\n";
  for (const SourceFile& f : g.files) {
    // The full report path goes into the title attribute, because the shown name lacks the common
    // prefix.
    out += "<tr><td data-v=\"";
    AppendEscaped(out, f.display);
    out += "\"><a href=\"";
    out += f.page;
    out += "\" title=\"";
    AppendEscaped(out, f.path);
    out += "\">";
    AppendEscaped(out, f.display);
    out += "</a></td>";
    CountCells(out, f.counts);
    out += "</tr>\n";
  }
  // The total row sits in tfoot, outside tBodies[0], so sorting never moves it.
  out += "</tbody>\n<tfoot><tr id=\"total\"><td>Total</td>";
  CountCells(out, g.total);
  out += "</tr></tfoot></table>\n</main>\n";
  PageEnd(out, true);
  return out;
}

// ---------------------------------------------------------------------------
// Source pages

struct Source {
  // lines are string_views into this object's own text, one per line, without line endings.
  bool found = false;
  std::string path;                      // where it was read from
  std::vector<std::string> tried;        // where it was looked for
  std::string text;
  std::vector<std::string_view> lines;   // into text
};

// Where a report's file name may be: the name itself (taken against the
// source root when relative), then under the source root with leading
// folders dropped one by one, for a build that moved.
std::vector<std::string> Candidates(const std::string& name, const std::string& root) {
  // For "build/src/a.c" with root "/r" the list is "/r/build/src/a.c", then "/r/src/a.c" and
  // "/r/a.c". add drops repeats, such as a path that is already normal.
  std::vector<std::string> out;
  auto add = [&out](const fs::path& c) {
    if (std::find(out.begin(), out.end(), c.string()) == out.end()) out.push_back(c.string());
  };
  // An empty name has no candidates, so its page reports a missing source with no list of places
  // tried.
  if (name.empty()) return out;
  // As written first: ".." after a symbolic link leads elsewhere than its
  // lexical folding.
  const fs::path p(name);
  // A relative name with no root is taken against the current folder.
  const fs::path whole = p.is_absolute() ? p : (root.empty() ? fs::path(".") : fs::path(root)) / p;
  add(whole);
  add(whole.lexically_normal());
  if (!root.empty()) {
    std::vector<fs::path> parts;
    // relative_path drops any root, so an absolute name's folders can also be retried under the
    // source root.
    for (const fs::path& part : p.relative_path()) parts.push_back(part);
    for (size_t skip = 0; skip < parts.size(); ++skip) {
      fs::path rest;
      for (size_t i = skip; i < parts.size(); ++i) rest /= parts[i];
      // A rest that starts with ".." could climb out of the root, so it is not tried.
      if (rest.empty() || *rest.begin() == "..") continue;
      add((fs::path(root) / rest).lexically_normal());
    }
  }
  return out;
}

bool ReadWhole(const std::string& path, std::string& text) {
  struct stat st {};
  // Only regular files count, so a folder that matches a candidate is passed over for the next
  // candidate.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct Closer {
    void operator()(FILE* f) const { fclose(f); }
  };
  std::unique_ptr<FILE, Closer> f(fopen(path.c_str(), "rb"));
  if (!f) return false;
  text.clear();
  // The size from stat is only a hint; reading goes on to the end of the file whatever its length.
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  // A read error rejects the candidate even if part was read. LoadSource then tries the next
  // candidate into the same text, which is cleared first.
  return !ferror(f.get());
}

Source LoadSource(const std::string& name, const std::string& root) {
  Source s;
  s.tried = Candidates(name, root);
  for (const std::string& c : s.tried) {
    // The first candidate that reads completely wins, and the ones after it are never opened.
    if (ReadWhole(c, s.text)) {
      s.found = true;
      s.path = c;
      break;
    }
  }
  if (!s.found) return s;
  std::string_view all(s.text);
  size_t start = 0;
  // A final newline adds no empty last line: "a\nb\n" gives two lines, and an empty file gives
  // none.
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    // A carriage return before the newline is dropped, so CRLF files show no stray character.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    s.lines.push_back(line);
    start = end + 1;
  }
  return s;
}

void StepTitle(std::string& out, const std::vector<const StepMark*>& marks) {
  bool first = true;
  for (const StepMark* m : marks) {
    // Several steps at one place are joined into one hover text, separated by semicolons.
    if (!first) out += "; ";
    first = false;
    out += "column ";
    AppendNumber(out, m->column);
    out += m->executed ? ": ran" : ": not run";
    if (m->name != nullptr && !m->name->empty()) {
      out += " (";
      AppendEscaped(out, *m->name);
      out += ")";
    }
  }
}

// One span covers the text that belongs to all steps at one offset; its title lists each of them
// for hover.
void Segment(std::string& out, const std::vector<const StepMark*>& marks, std::string_view text) {
  size_t ran = 0;
  for (const StepMark* m : marks) ran += m->executed;
  out += "<span class=\"sg ";
  // y when every step here ran, n when none did, and m when only some of a group at one column
  // ran.
  out += ran == marks.size() ? "y" : ran == 0 ? "n" : "m";
  out += "\" title=\"";
  StepTitle(out, marks);
  out += "\">";
  AppendEscaped(out, text);
  out += "</span>";
}

// The line's text with each step's part (from its column up to the next
// step's column) marked as run or not run.
void AppendMarkedLine(std::string& out, std::string_view text, const std::vector<StepMark>& marks) {
  // Byte offset of each step's column (1-based; 0 is the line's start),
  // moved forward off the middle of a UTF-8 sequence.
  std::map<size_t, std::vector<const StepMark*>> at;
  for (const StepMark& m : marks) {
    // Column 0 and columns past the end clamp to the line's start and end. A column inside a
    // multi-byte character moves on to the next character's first byte.
    size_t off = m.column == 0 ? 0 : std::min<size_t>(m.column - 1, text.size());
    while (off < text.size() && (static_cast<unsigned char>(text[off]) & 0xC0) == 0x80) ++off;
    // Steps landing on the same byte share one segment, since the map groups them by offset.
    at[off].push_back(&m);
  }
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  size_t pos = 0;
  for (auto it = at.begin(); it != at.end(); ++it) {
    size_t from = it->first;
    auto next = std::next(it);
    // Example: in "  x = f(y);  " steps at columns 3 and 7 sit at offsets 2 and 6, with the
    // trimmed end at 11. The output is plain "  ", then a segment "x = ", then a segment "f(y);",
    // then plain "  ".
    size_t to = next == at.end() ? std::max(end, from) : next->first;
    AppendEscaped(out, text.substr(pos, from - pos));
    Segment(out, it->second, text.substr(from, to - from));
    pos = to;
  }
  // The rest of the line after the last segment, normally its trailing blanks, goes out unmarked.
  AppendEscaped(out, text.substr(pos));
}

// Without the source: the line's steps by column.
void AppendStepList(std::string& out, const std::vector<StepMark>& marks) {
  out += "<span class=\"cols\">";
  for (const StepMark& m : marks) {
    out += "<span class=\"sg ";
    out += m.executed ? "y" : "n";
    out += "\" title=\"";
    // The braces build a one-element vector, so StepTitle also serves a single step.
    StepTitle(out, {&m});
    out += "\">col ";
    AppendNumber(out, m.column);
    out += m.executed ? " ran" : " not run";
    out += "</span>";
  }
  out += "</span>";
}

void SourceRow(std::string& out, uint32_t number, std::string_view text, bool have_text, const LineCounts* counts,
               const std::vector<StepMark>* marks) {
  const char* mark = "none";
  // A line with no counts or no steps is shown as not code. Otherwise it is hit when all its steps
  // ran, miss when none did and part when only some did.
  if (counts != nullptr && counts->steps > 0) {
    mark = counts->executed_steps == counts->steps ? "hit" : counts->executed_steps == 0 ? "miss" : "part";
  }
  // The id L<number> is the anchor that function links and the number cell's own link point to.
  out += "<tr id=\"L";
  AppendNumber(out, number);
  out += "\" class=\"";
  out += mark;
  out += "\"><td class=\"n\"><a href=\"#L";
  AppendNumber(out, number);
  out += "\">";
  AppendNumber(out, number);
  out += "</a></td><td class=\"c\"";
  if (counts != nullptr && counts->steps > 0) {
    out += " title=\"";
    AppendNumber(out, counts->executed_steps);
    out += " of ";
    AppendNumber(out, counts->steps);
    out += counts->steps == 1 ? " step ran\">" : " steps ran\">";
    AppendNumber(out, counts->executed_steps);
    out += "/";
    AppendNumber(out, counts->steps);
  } else {
    out += ">";
  }
  out += "</td><td class=\"s\">";
  // Only partly run lines are split into segments; lines that ran fully or not at all are shaded
  // whole by the row class.
  bool partial = counts != nullptr && counts->executed_steps > 0 && counts->executed_steps < counts->steps;
  if (!have_text) {
    // Without text, the steps' columns stand in for the line; a line without marks leaves the cell
    // empty.
    if (marks != nullptr) AppendStepList(out, *marks);
  } else if (partial && marks != nullptr) {
    AppendMarkedLine(out, text, *marks);
  } else {
    AppendEscaped(out, text);
  }
  out += "</td></tr>\n";
}

std::string SourcePage(const ReportModel& model, const SourceFile& f, const Source& src, const std::string& title) {
  std::string out;
  out.reserve(16384 + src.text.size() * 2 + f.lines->size() * 160 + f.functions.size() * 400);
  PageStart(out, f.path.empty() ? "(no source file)" : f.path + " \xE2\x80\x93 " + title);
  out += "<header><h1>";
  AppendEscaped(out, f.path.empty() ? "(no source file)" : f.path);
  out += "</h1><p><a href=\"index.html\">&#8592; ";
  AppendEscaped(out, title);
  out += "</a> &#183; program <strong>";
  AppendEscaped(out, model.program_name);
  out += "</strong></p></header>\n<main>\n<div class=\"cards\" id=\"totals\">";
  Card(out, "Lines", f.counts.executed_lines, f.counts.lines, "lines");
  Card(out, "Steps", f.counts.executed_steps, f.counts.steps, "steps");
  Card(out, "Functions", f.counts.executed_functions, f.counts.functions, "functions run");
  out += "</div>\n";

  // last_known is the highest line that the line table or any function names. It is compared with
  // the length of the source read.
  uint32_t last_known = f.lines->empty() ? 0 : f.lines->rbegin()->first;
  for (const ReportFunction* fn : f.functions) last_known = std::max(last_known, fn->line);
  if (!src.found) {
    out += "<div class=\"note\" id=\"missing\"><strong>Source not found.</strong> The lines the report knows are "
           "listed without their text.";
    if (!src.tried.empty()) {
      out += " Looked for: ";
      for (size_t i = 0; i < src.tried.size(); ++i) {
        if (i > 0) out += ", ";
        out += "<code>";
        AppendEscaped(out, src.tried[i]);
        out += "</code>";
      }
      out += ". Give the folder the sources are in as the source root.";
    }
    out += "</div>\n";
  } else {
    // Shown only when the text came from a candidate other than the report's own name.
    if (src.path != f.path) {
      out += "<p class=\"muted\">Source read from <code>";
      AppendEscaped(out, src.path);
      out += "</code></p>\n";
    }
    // A file shorter than the highest known line gets a warning. Rows past its end still come from
    // the second loop below, without text.
    if (last_known > src.lines.size()) {
      out += "<div class=\"note\" id=\"mismatch\">The source read has ";
      AppendNumber(out, src.lines.size());
      out += " lines, but the report names lines up to ";
      AppendNumber(out, last_known);
      out += ": it may not be the source the program was built from.</div>\n";
    }
  }

  if (!f.functions.empty()) {
    out += "<h2>Functions</h2>\n<table class=\"grid sortable\" id=\"functions\"><thead><tr><th>Function</th>"
           "<th data-sort=\"num\">Line</th><th data-sort=\"num\">Steps</th><th data-sort=\"num\">Step coverage</th>"
           "</tr></thead>\n<tbody>\n";
    for (const ReportFunction* fn : f.functions) {
      out += "<tr><td data-v=\"";
      AppendEscaped(out, fn->name);
      out += "\">";
      if (fn->line > 0) {
        out += "<a href=\"#L";
        AppendNumber(out, fn->line);
        out += "\">";
      }
      AppendEscaped(out, fn->name.empty() ? "(unnamed)" : fn->name);
      if (fn->line > 0) out += "</a>";
      out += "</td><td data-v=\"";
      AppendNumber(out, fn->line);
      out += "\">";
      AppendNumber(out, fn->line);
      out += "</td>";
      Fraction(out, fn->executed_steps, fn->total_steps);
      PercentCell(out, fn->executed_steps, fn->total_steps);
      out += "</tr>\n";
    }
    out += "</tbody></table>\n";
  }

  out += "<h2>Source</h2>\n<div class=\"legend\"><span class=\"lg-hit\">executed</span>"
         "<span class=\"lg-part\">partly executed (the parts of the line that ran are underlined green, "
         "those that did not red; hover for columns)</span><span class=\"lg-miss\">not executed</span>"
         "<span class=\"lg-none\">not code</span><span>count: steps run / steps on the line</span></div>\n";
  out += "<table class=\"src\" id=\"source\"><tbody>\n";
  // Null when the report has no steps on the line.
  auto marks_of = [&f](uint32_t line) -> const std::vector<StepMark>* {
    auto it = f.steps.find(line);
    return it == f.steps.end() ? nullptr : &it->second;
  };
  // The lines the report knows, and the functions' first lines so that
  // every function link lands on a row.
  std::set<uint32_t> numbers;
  for (const auto& [n, counts] : *f.lines) numbers.insert(n);
  for (const ReportFunction* fn : f.functions)
    if (fn->line > 0) numbers.insert(fn->line);
  auto counts_of = [&f](uint32_t line) -> const LineCounts* {
    auto it = f.lines->find(line);
    return it == f.lines->end() ? nullptr : &it->second;
  };
  // With the source, all its lines; then (or without it, only) the known
  // lines it does not have, listed without text: never a row per number up
  // to a line far past the source's end.
  const size_t text_lines = src.found ? src.lines.size() : 0;
  // Every line of the text gets a row, numbered from 1, whether the report knows it or not.
  for (size_t n = 1; n <= text_lines; ++n) {
    const LineCounts* counts = counts_of(static_cast<uint32_t>(n));
    // Marks are looked up only for lines with counts, so steps on a line missing from the line
    // table are not drawn.
    SourceRow(out, static_cast<uint32_t>(n), src.lines[n - 1], true, counts,
              counts != nullptr ? marks_of(static_cast<uint32_t>(n)) : nullptr);
  }
  for (uint32_t n : numbers) {
    if (n >= 1 && n <= text_lines) continue;
    const LineCounts* counts = counts_of(n);
    SourceRow(out, n, {}, false, counts, counts != nullptr ? marks_of(n) : nullptr);
  }
  out += "</tbody></table>\n</main>\n";
  // The script is needed only for the functions table, the one sortable table on a source page.
  PageEnd(out, !f.functions.empty());
  return out;
}

// ---------------------------------------------------------------------------
// Writing the folder

std::string Reason(int err) { return std::strerror(err); }

bool WriteFile(const fs::path& path, const std::string& content, std::string& error) {
  struct Closer {
    void operator()(FILE* f) const {
      if (f != nullptr) fclose(f);
    }
  };
  // The "x" mode makes fopen fail when the file already exists, so nothing in the folder is
  // overwritten.
  std::unique_ptr<FILE, Closer> f(fopen(path.c_str(), "wbx"));
  if (!f) {
    error = "cannot write " + path.string() + ": " + Reason(errno);
    return false;
  }
  // fflush pushes buffered data out here, so a write error is reported with this file's name.
  if (fwrite(content.data(), 1, content.size(), f.get()) != content.size() || fflush(f.get()) != 0) {
    error = "cannot write " + path.string() + ": " + Reason(errno);
    return false;
  }
  // release hands the FILE to fclose here so the deleter does not close it again. fclose's result
  // is checked because its final flush can still fail.
  if (fclose(f.release()) != 0) {
    error = "cannot write " + path.string() + ": " + Reason(errno);
    return false;
  }
  return true;
}

// A folder removed with its content unless released.
class FolderGuard {
 public:
  // The guard owns removal of path_ until Release clears it; errors from remove_all are ignored.
  explicit FolderGuard(fs::path path) : path_(std::move(path)) {}
  ~FolderGuard() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  const fs::path& path() const { return path_; }
  void Release() { path_.clear(); }
  // Points the guard at another folder without removing the one it held.
  void Reset(fs::path path) { path_ = std::move(path); }

 private:
  fs::path path_;
};

// A fresh folder next to `target` named ".NAME.tag-RANDOM", made with the
// usual 0777 & ~umask permissions.
bool MakeSibling(const fs::path& target, const char* tag, fs::path& made, std::string& error) {
  std::random_device rd;
  // Two random-device draws and the process id are mixed into the seed.
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(getpid()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[20];
    // The low 48 bits give a suffix of twelve hex digits.
    snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
    fs::path p = target.parent_path() / ("." + target.filename().string() + "." + tag + "-" + suffix);
    // mkdir fails with EEXIST when the name is taken, so checking for the name and creating the
    // folder are one step. Only that error leads to another try, up to 100 tries.
    if (mkdir(p.c_str(), 0777) == 0) {
      made = p;
      return true;
    }
    if (errno != EEXIST) {
      error = "cannot write the HTML report " + target.string() + ": cannot make a folder next to it: " +
              Reason(errno);
      return false;
    }
  }
  error = "cannot write the HTML report " + target.string() + ": no free temporary name next to it";
  return false;
}

// Whether `dir` may be replaced: empty, or a report of ours.
bool Replaceable(const fs::path& dir) {
  std::error_code ec;
  // The marker makes a folder replaceable even when it holds other files. A folder that cannot be
  // read counts as not empty, because ec is then set.
  if (fs::exists(dir / kMarkerFile, ec)) return true;
  return fs::is_empty(dir, ec) && !ec;
}

// Puts the finished folder `fresh` in place of `target`; an old report there
// is swapped out in one step and then removed.
bool MoveIntoPlace(FolderGuard& fresh, const fs::path& target, bool exists, std::string& error) {
  // Every message names the report folder, not the temporary one.
  const std::string what = "cannot write the HTML report " + target.string() + ": ";
  if (!exists) {
    // A missing target needs no exchange. fresh is released so its guard leaves the placed report
    // alone.
    if (rename(fresh.path().c_str(), target.c_str()) != 0) {
      error = what + Reason(errno);
      return false;
    }
    fresh.Release();
    return true;
  }
  // RENAME_EXCHANGE swaps both names in one step, so the target always names a complete report.
  if (renameat2(AT_FDCWD, fresh.path().c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // `fresh` now names the old report; the guard removes it.
    return true;
  }
  // Only a missing exchange (EINVAL or ENOSYS) falls back to the two-rename path; any other error
  // returns it.
  if (errno != EINVAL && errno != ENOSYS) {
    error = what + Reason(errno);
    return false;
  }
  // A file system without exchange: the old folder is moved aside first and
  // put back if the new one cannot take its place.
  fs::path old;
  // The aside folder is another hidden sibling tagged "old"; old_guard removes it once the new
  // report is in place.
  if (!MakeSibling(target, "old", old, error)) return false;
  FolderGuard old_guard(old);
  if (rename(target.c_str(), old.c_str()) != 0) {
    error = what + Reason(errno);
    return false;
  }
  if (rename(fresh.path().c_str(), target.c_str()) != 0) {
    // errno is saved first, because the rename back overwrites it.
    int err = errno;
    if (rename(old.c_str(), target.c_str()) == 0) old_guard.Release();
    error = what + Reason(err);
    return false;
  }
  fresh.Release();
  return true;
}

}  // namespace

// error is cleared first, so an empty error goes with a true result.
bool WriteHtml(const ReportModel& model, const HtmlOptions& options, const std::string& dir, std::string& error) {
  error.clear();
  // lexically_normal keeps a trailing slash as an empty last name ("out/" stays "out/"); the next
  // line cuts it to "out".
  fs::path target = fs::path(dir).lexically_normal();
  if (!target.empty() && target.filename().empty()) target = target.parent_path();
  const std::string name = target.filename().string();
  // The report needs a folder name of its own, because the temporary and old folders are named
  // from it and placed beside it. So "", ".", ".." and a root are refused.
  if (name.empty() || name == "." || name == ".." || target == target.root_path()) {
    error = "cannot write the HTML report into '" + dir + "': name a folder for it, e.g. coverage-html";
    return false;
  }
  // A bare name gets "./", so parent_path names the current folder explicitly.
  if (target.parent_path().empty()) target = fs::path(".") / target;

  std::error_code ec;
  // A symbolic link is followed, so the folder it points to is replaced and the link is kept. When
  // the link cannot be resolved, the link's own path is used.
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  struct stat st {};
  bool exists = false;
  // A missing target (ENOENT) is fine; any other stat failure stops before anything is made.
  if (stat(target.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      error = "cannot write the HTML report " + target.string() + ": it exists and is not a folder";
      return false;
    }
    if (!Replaceable(target)) {
      error = "cannot write the HTML report " + target.string() +
              ": the folder is not empty and holds no earlier HTML report; choose another folder or empty it";
      return false;
    }
    exists = true;
  } else if (errno != ENOENT) {
    error = "cannot write the HTML report " + target.string() + ": " + Reason(errno);
    return false;
  }

  fs::path temp;
  // The temporary folder shares the target's parent, so the final rename stays on one file system.
  if (!MakeSibling(target, "tmp", temp, error)) return false;
  // From here on, every early return removes the partly written folder through guard.
  FolderGuard guard(temp);

  const Gathered g = Gather(model);
  const std::string title = options.title.empty() ? "Coverage of " + model.program_name : options.title;
  // The marker goes first, so that this report's folder is recognised as replaceable next time.
  if (!WriteFile(temp / kMarkerFile, "", error)) return false;
  for (const SourceFile& f : g.files) {
    // Sources are read one at a time, each page written before the next source is loaded, so only
    // one source's text is held at once.
    const Source src = LoadSource(f.path, options.source_root);
    if (!WriteFile(temp / f.page, SourcePage(model, f, src, title), error)) return false;
  }
  // The index comes last, and NowUtc is its only time stamp.
  if (!WriteFile(temp / "index.html", IndexPage(model, g, title, NowUtc()), error)) return false;
  // The new folder takes the target's place only after every page was written.
  return MoveIntoPlace(guard, target, exists, error);
}

}  // namespace fe
