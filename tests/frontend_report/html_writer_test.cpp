// The HTML report as a browser shows it: pages written by fe::WriteHtml are
// opened in headless Chromium and checked from the DOM it rendered (after
// the pages' scripts ran): every line's mark, the source text, the step
// parts of partly executed lines, the function links and the totals. One
// test covers a real fixture program run by the debugger host, with an
// independent reading of its XML report as the oracle, and keeps
// screenshots in the build's artifacts folder. The folder handling (an old
// report replaced, a failure leaving nothing behind) needs no browser.
#include "frontend/report/html_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/report/report_model.h"
#include "frontend/report/summary.h"
#include "host/launch_settings.h"
#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "tests/debugger_oracle/oracle_support.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

using testing_files::ReadFile;
using testing_files::TempDir;
using testing_files::WriteFile;

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string FileUrl(const fs::path& path, const std::string& fragment = "") {
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      url += buf;
    }
  }
  return url + fragment;
}

// Headless Chromium, or empty when it is not installed.
std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// Starts one Chromium per URL, all at once (each with a profile of its own
// under `work`), and waits for them: `--dump-dom` gives the DOM after the
// page's scripts ran. Returns the DOMs in the order of `urls`.
std::vector<std::string> RenderDoms(const std::vector<std::string>& urls, const fs::path& work) {
  std::string script;
  for (size_t i = 0; i < urls.size(); ++i) {
    const fs::path base = work / ("render" + std::to_string(i));
    script += "timeout 90 " + Chromium() + " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage " +
              "--no-first-run --user-data-dir=" + ShellQuote(base.string() + ".profile") + " --dump-dom " +
              ShellQuote(urls[i]) + " >" + ShellQuote(base.string() + ".dom") + " 2>/dev/null &\n";
  }
  script += "wait\n";
  std::system(("sh -c " + ShellQuote(script)).c_str());
  std::vector<std::string> doms;
  for (size_t i = 0; i < urls.size(); ++i) {
    doms.push_back(ReadFile(work / ("render" + std::to_string(i) + ".dom")));
    EXPECT_NE(doms.back().find("</html>"), std::string::npos) << "chromium rendered nothing for " << urls[i];
  }
  return doms;
}

// A screenshot of `url`; true when the PNG was written.
bool Screenshot(const std::string& url, const fs::path& png, const fs::path& work, int width, int height) {
  const std::string command = "timeout 90 " + Chromium() +
                              " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run "
                              "--hide-scrollbars --user-data-dir=" +
                              ShellQuote((work / "shot.profile").string()) + " --window-size=" +
                              std::to_string(width) + "," + std::to_string(height) + " --screenshot=" +
                              ShellQuote(png.string()) + " " + ShellQuote(url) + " >/dev/null 2>&1";
  std::error_code ec;
  fs::remove(png, ec);
  std::system(command.c_str());
  return fs::exists(png) && fs::file_size(png) > 0;
}

// ---------------------------------------------------------------------------
// Reading the rendered DOM (Chromium's serialisation: attributes in source
// order, double quotes, text with &amp; &lt; &gt; &nbsp; escaped).

std::string Decode(const std::string& s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\xC2\xA0"}, {"&amp;", "&"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    if (s[i] == '&') {
      for (const auto& [entity, text] : kEntities) {
        if (s.compare(i, strlen(entity), entity) == 0) {
          out += text;
          i += strlen(entity);
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

// The text of an HTML fragment: tags dropped, entities decoded.
std::string TextOf(const std::string& html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out += c;
  }
  return Decode(out);
}

// The decoded value of the first `name="..."` in `html`, or "" (and
// `found` false).
std::string Attribute(const std::string& html, const std::string& name, bool* found = nullptr) {
  const std::string key = " " + name + "=\"";
  size_t at = html.find(key);
  if (found != nullptr) *found = at != std::string::npos;
  if (at == std::string::npos) return "";
  at += key.size();
  return Decode(html.substr(at, html.find('"', at) - at));
}

// The pieces of `html` between each `open` and the next `close` after it.
std::vector<std::string> Pieces(const std::string& html, const std::string& open, const std::string& close) {
  std::vector<std::string> out;
  for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
    size_t end = html.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(html.substr(at, end - at + close.size()));
    at = end + close.size();
  }
  return out;
}

// The body rows of the table with id `id`, each as its cells' HTML.
std::vector<std::vector<std::string>> TableRows(const std::string& dom, const std::string& id,
                                                const std::string& part = "tbody") {
  std::vector<std::vector<std::string>> rows;
  size_t table = dom.find("id=\"" + id + "\"");
  if (table == std::string::npos) return rows;
  size_t from = dom.find("<" + part + ">", table), to = dom.find("</" + part + ">", table);
  if (from == std::string::npos || to == std::string::npos) return rows;
  for (const std::string& tr : Pieces(dom.substr(from, to - from), "<tr", "</tr>")) rows.push_back(Pieces(tr, "<td", "</td>"));
  return rows;
}

// One row of a page's source table.
struct SourceRow {
  std::string mark;   // the row's class
  std::string count;  // text of the count column
  std::string text;   // text of the source column
  std::string html;   // HTML of the source column
};

std::map<uint32_t, SourceRow> SourceRows(const std::string& dom) {
  std::map<uint32_t, SourceRow> rows;
  for (const std::string& tr : Pieces(dom, "<tr id=\"L", "</tr>")) {
    const uint32_t number = static_cast<uint32_t>(std::stoul(tr.substr(9)));
    std::vector<std::string> cells = Pieces(tr, "<td", "</td>");
    SourceRow row;
    row.mark = Attribute(tr.substr(0, tr.find('>')), "class");
    if (cells.size() == 3) {
      row.count = TextOf(cells[1]);
      row.text = TextOf(cells[2]);
      row.html = cells[2];
    }
    rows[number] = row;
  }
  return rows;
}

// A step part of a partly executed line: its class (y ran, n not, m some of
// several), its title and text.
struct Part {
  std::string kind, title, text;
};

std::vector<Part> Parts(const std::string& html) {
  std::vector<Part> parts;
  for (const std::string& span : Pieces(html, "<span class=\"sg ", "</span>")) {
    Part p;
    p.kind = span.substr(16, span.find('"', 16) - 16);
    p.title = Attribute(span, "title");
    p.text = TextOf(span);
    parts.push_back(p);
  }
  return parts;
}

std::string Heading(const std::string& dom) {
  std::vector<std::string> h1 = Pieces(dom, "<h1>", "</h1>");
  return h1.empty() ? "" : TextOf(h1[0]);
}

std::string Fraction(uint64_t executed, uint64_t total) {
  return std::to_string(executed) + " / " + std::to_string(total);
}

// ---------------------------------------------------------------------------
// A hand-made report with exact control over every line

const std::string kOdd = "we<i>rd & \"name\" 'q' #%?";

struct StepSpec {
  uint32_t line;
  std::string at;  // the step's column is where this text starts on the line
  bool ran;
};

struct FunctionSpec {
  std::string name;
  uint32_t line;
  std::vector<StepSpec> steps;
};

struct FileSpec {
  std::string name;     // as the report names it
  std::string on_disk;  // under the source root; empty: not there
  std::vector<std::string> lines;
  std::vector<FunctionSpec> functions;
};

uint32_t Column(const FileSpec& f, const StepSpec& s) {
  const std::string& text = f.lines.at(s.line - 1);
  size_t at = text.find(s.at);
  EXPECT_NE(at, std::string::npos) << s.at;
  return static_cast<uint32_t>(at + 1);
}

std::string XmlEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The module's XML report for `modules` (module name -> files' functions).
std::string ReportXml(const std::string& program, const std::vector<std::pair<std::string, std::vector<int>>>& modules,
                      const std::vector<FileSpec>& files) {
  auto counts = [](uint32_t executed, uint32_t total) {
    return "<execCount>" + std::to_string(executed) + "</execCount><totalCount>" + std::to_string(total) +
           "</totalCount>";
  };
  auto loc = [](const std::string& file, uint32_t line, uint32_t column) {
    return "<sourceLoc file='" + XmlEscaped(file) + "' startLine='" + std::to_string(line) + "' startCol='" +
           std::to_string(column) + "'/>";
  };
  std::string body;
  uint32_t program_ran = 0, program_total = 0;
  for (const auto& [module, file_indexes] : modules) {
    std::string functions;
    uint32_t module_ran = 0, module_total = 0;
    for (int i : file_indexes) {
      const FileSpec& file = files[static_cast<size_t>(i)];
      for (const FunctionSpec& fn : file.functions) {
        std::string steps;
        uint32_t ran = 0;
        for (const StepSpec& s : fn.steps) {
          ran += s.ran;
          steps += "<step><name>" + XmlEscaped(s.at) + "</name>" + counts(s.ran, 1) +
                   loc(file.name, s.line, Column(file, s)) + "</step>";
        }
        const uint32_t total = static_cast<uint32_t>(fn.steps.size());
        functions += "<function><name>" + XmlEscaped(fn.name) + "</name>" + counts(ran, total) +
                     loc(file.name, fn.line, 1) + steps + "</function>";
        module_ran += ran;
        module_total += total;
      }
    }
    body += "<module><name>" + XmlEscaped(module) + "</name>" + counts(module_ran, module_total) + functions +
            "</module>";
    program_ran += module_ran;
    program_total += module_total;
  }
  return "<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>" + XmlEscaped(program) + "</name>" +
         counts(program_ran, program_total) + "</program>" + body + "</cpMetaDataInfo>";
}

// Three sources: one under a relative name with every character HTML
// treats specially (found under the source root), one under an absolute
// name of a build that moved (found under the root by its trailing
// folders), one missing (same base name as the first). Lines executed,
// partly executed (also after multi-byte text), not executed and not code.
std::vector<FileSpec> HandMadeFiles() {
  return {
      {"src/" + kOdd + ".c",
       "src/" + kOdd + ".c",
       {"/* <b>bold</b> & \"quotes\" 'single' </td></tr> &amp; */",
        "int pick(int x) {",
        "  if (x > 0) return 1; else return 2;",
        "}",
        "",
        "int main(void) {",
        "\tconst char* s = \"gr\xC3\xBC\xC3\x9F" "e\"; int y = pick(1);",
        "  return y > 9 ? 1 : 0;",
        "}"},
       {{"pick", 2,
         {{2, "int pick", true}, {3, "if (x", true}, {3, "return 1", true}, {3, "return 2", false}, {4, "}", false}}},
        {"main", 6, {{6, "int main", true}, {7, "const", true}, {7, "int y", true}, {8, "return", true}}}}},
      {"/nonexistent-build/proj/lib/util.c",
       "lib/util.c",
       {"int twice(int v) { return 2 * v; }", "int once(void) { return 0; }"},
       {{"twice", 1, {{1, "int twice", true}, {1, "return 2", true}}}, {"once", 2, {{2, "return 0", true}}}}},
      {"/nonexistent-gone/" + kOdd + ".c",
       "",
       {"", "", "", "void gone(int a) {", "  a++; a--;", "  a = 0;", "}"},
       {{"gone<int&>", 4, {{5, "a++", true}, {5, "a--", false}, {6, "a = 0", true}}}}},
  };
}

struct ExpectedLine {
  std::string mark;
  uint32_t ran = 0, total = 0;
};

// Per line with steps: how many of them ran, and the mark that follows.
std::map<uint32_t, ExpectedLine> ExpectedLines(const FileSpec& f) {
  std::map<uint32_t, ExpectedLine> lines;
  for (const FunctionSpec& fn : f.functions) {
    for (const StepSpec& s : fn.steps) {
      ++lines[s.line].total;
      lines[s.line].ran += s.ran;
    }
  }
  for (auto& [n, e] : lines) e.mark = e.ran == e.total ? "hit" : e.ran == 0 ? "miss" : "part";
  return lines;
}

class HtmlReport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Chromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
    ASSERT_FALSE(tmp_.path().empty());
  }

  // Writes the hand-made report into tmp/report; its sources under tmp/root.
  void WriteHandMade() {
    files_ = HandMadeFiles();
    for (const FileSpec& f : files_) {
      if (f.on_disk.empty()) continue;
      std::string text;
      for (const std::string& l : f.lines) text += l + "\n";
      WriteFile(tmp_ / "root" / f.on_disk, text);
    }
    const std::string xml = ReportXml("prog <main> & co", {{"prog <main>", {0, 1}}, {"lib&co", {2}}}, files_);
    std::string error;
    ASSERT_TRUE(fe::ParseReport(xml, model_, error)) << error;
    fe::HtmlOptions options;
    options.source_root = (tmp_ / "root").string();
    ASSERT_TRUE(fe::WriteHtml(model_, options, (tmp_ / "report").string(), error)) << error;
  }

  TempDir tmp_;
  std::vector<FileSpec> files_;
  fe::ReportModel model_;
};

TEST_F(HtmlReport, EveryLineCarriesItsMarkTextAndSteps) {
  ASSERT_NO_FATAL_FAILURE(WriteHandMade());
  const fs::path report = tmp_ / "report";
  const std::string index = RenderDoms({FileUrl(report / "index.html")}, tmp_.path())[0];

  // Index: one linked row per source, each page once; the page names are
  // plain and distinct whatever the source names hold.
  std::map<std::string, std::string> page_of;  // report's file name -> page
  std::map<std::string, std::string> step_percent;
  for (const auto& cells : TableRows(index, "files")) {
    ASSERT_EQ(cells.size(), 6u);
    page_of[Attribute(cells[0], "title")] = Attribute(cells[0], "href");
    step_percent[Attribute(cells[0], "title")] = TextOf(cells[4]);
  }
  ASSERT_EQ(page_of.size(), files_.size());
  std::set<std::string> pages;
  std::vector<std::string> urls;
  for (const FileSpec& f : files_) {
    ASSERT_EQ(page_of.count(f.name), 1u) << f.name;
    const std::string& page = page_of[f.name];
    EXPECT_TRUE(std::regex_match(page, std::regex("[A-Za-z0-9._-]+\\.html"))) << page;
    EXPECT_TRUE(pages.insert(page).second) << page;
    EXPECT_TRUE(fs::is_regular_file(report / page)) << page;
    urls.push_back(FileUrl(report / page));
    // Percentages as the terminal summary gives them (rounded down: 2 of 3
    // steps is 66.6%).
    uint32_t ran = 0, total = 0;
    for (const FunctionSpec& fn : f.functions) {
      for (const StepSpec& s : fn.steps) {
        ran += s.ran;
        ++total;
      }
    }
    EXPECT_EQ(step_percent[f.name], fe::PercentText(ran, total) + "%") << f.name;
  }
  const std::vector<std::string> doms = RenderDoms(urls, tmp_.path());

  for (size_t i = 0; i < files_.size(); ++i) {
    const FileSpec& f = files_[i];
    SCOPED_TRACE(f.name);
    const std::string& dom = doms[i];
    EXPECT_EQ(Heading(dom), f.name);
    const std::map<uint32_t, ExpectedLine> expected = ExpectedLines(f);
    const std::map<uint32_t, SourceRow> rows = SourceRows(dom);
    const bool on_disk = !f.on_disk.empty();
    EXPECT_EQ(dom.find("id=\"missing\"") != std::string::npos, !on_disk) << "the page says the source was not found";

    // Found sources: every line shown, with its text as written; missing
    // ones: only the lines the report knows (those with steps, and the
    // functions' lines).
    std::set<uint32_t> known;
    for (const auto& [n, e] : expected) known.insert(n);
    for (const FunctionSpec& fn : f.functions) known.insert(fn.line);
    EXPECT_EQ(rows.size(), on_disk ? f.lines.size() : known.size());
    for (const auto& [n, row] : rows) {
      SCOPED_TRACE("line " + std::to_string(n));
      auto e = expected.find(n);
      EXPECT_EQ(row.mark, e == expected.end() ? "none" : e->second.mark);
      EXPECT_EQ(row.count, e == expected.end() ? "" : std::to_string(e->second.ran) + "/" +
                                                          std::to_string(e->second.total));
      if (on_disk) {
        EXPECT_EQ(row.text, f.lines.at(n - 1));
      }
    }

    // Each step of a partly executed line (and of every line of a missing
    // source) shows its column and whether it ran; with the source, the
    // line's part from that column on is marked.
    for (const FunctionSpec& fn : f.functions) {
      for (const StepSpec& s : fn.steps) {
        auto row = rows.find(s.line);
        ASSERT_NE(row, rows.end()) << s.line;
        if (on_disk && row->second.mark != "part") continue;
        const std::string title = "column " + std::to_string(Column(f, s)) + (s.ran ? ": ran" : ": not run");
        bool shown = false;
        for (const Part& p : Parts(row->second.html)) {
          if (p.title.find(title) == std::string::npos) continue;
          shown = true;
          EXPECT_EQ(p.kind, s.ran ? "y" : "n") << title;
          if (on_disk) {
            EXPECT_EQ(p.text.substr(0, s.at.size()), s.at) << title;
          }
        }
        EXPECT_TRUE(shown) << "line " << s.line << ": no part titled '" << title << "'";
      }
    }

    // The function list: counts, and a link to a row that exists.
    const auto functions = TableRows(dom, "functions");
    ASSERT_EQ(functions.size(), f.functions.size());
    for (size_t k = 0; k < functions.size(); ++k) {
      const FunctionSpec& fn = f.functions[k];
      const auto& cells = functions[k];
      ASSERT_GE(cells.size(), 3u);
      EXPECT_EQ(TextOf(cells[0]), fn.name);
      EXPECT_EQ(Attribute(cells[0], "href"), "#L" + std::to_string(fn.line));
      EXPECT_EQ(rows.count(fn.line), 1u) << "the link lands on a row";
      uint32_t ran = 0;
      for (const StepSpec& s : fn.steps) ran += s.ran;
      EXPECT_EQ(TextOf(cells[2]), Fraction(ran, fn.steps.size()));
    }
  }

  // Totals over everything: the hand-counted lines, steps and functions.
  uint64_t lines = 0, lines_ran = 0, steps = 0, steps_ran = 0, functions = 0, functions_ran = 0;
  for (const FileSpec& f : files_) {
    for (const auto& [n, e] : ExpectedLines(f)) {
      ++lines;
      lines_ran += e.ran > 0;
    }
    for (const FunctionSpec& fn : f.functions) {
      bool any = false;
      for (const StepSpec& s : fn.steps) {
        ++steps;
        steps_ran += s.ran;
        any |= s.ran;
      }
      ++functions;
      functions_ran += any;
    }
  }
  const auto total = TableRows(index, "files", "tfoot");
  ASSERT_EQ(total.size(), 1u);
  ASSERT_EQ(total[0].size(), 6u);
  EXPECT_EQ(TextOf(total[0][1]), Fraction(lines_ran, lines));
  EXPECT_EQ(TextOf(total[0][3]), Fraction(steps_ran, steps));
  EXPECT_EQ(TextOf(total[0][5]), Fraction(functions_ran, functions));
  EXPECT_EQ(TextOf(total[0][2]), "90.0%");  // 9 of 10 lines
  EXPECT_NE(Heading(index).find(model_.program_name), std::string::npos);
}

TEST_F(HtmlReport, SelfContainedAndSortable) {
  ASSERT_NO_FATAL_FAILURE(WriteHandMade());
  const fs::path report = tmp_ / "report";

  // Nothing is fetched: no src attributes, no URLs in styles, and every
  // link is an anchor, the index or a page of the report.
  for (const auto& entry : fs::directory_iterator(report)) {
    const std::string html = ReadFile(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(html.find(" src="), std::string::npos);
    EXPECT_EQ(html.find("url("), std::string::npos);
    EXPECT_EQ(html.find("@import"), std::string::npos);
    std::smatch m;
    for (auto it = html.cbegin(); std::regex_search(it, html.cend(), m, std::regex("href=\"([^\"]*)\""));
         it = m.suffix().first) {
      const std::string target = m[1];
      EXPECT_TRUE(target[0] == '#' || fs::is_regular_file(report / target)) << target;
    }
  }

  // The script makes the headers buttons; a "#sort=" link sorts on load.
  const fs::path index = report / "index.html";
  const std::vector<std::string> doms =
      RenderDoms({FileUrl(index), FileUrl(index, "#sort=files-2-asc"), FileUrl(index, "#sort=files-0-desc")},
                 tmp_.path());
  EXPECT_NE(doms[0].find("<th><button type=\"button\""), std::string::npos);
  auto column = [](const std::string& dom, size_t c) {
    std::vector<std::string> values;
    for (const auto& cells : TableRows(dom, "files")) values.push_back(Attribute(cells.at(c), "data-v"));
    return values;
  };
  const std::vector<std::string> plain = column(doms[0], 2), by_coverage = column(doms[1], 2);
  ASSERT_EQ(by_coverage.size(), files_.size());
  std::vector<double> numbers;
  for (const std::string& v : by_coverage) numbers.push_back(std::stod(v));
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "line coverage ascending";
  EXPECT_NE(plain, by_coverage) << "the hand-made files' name order is not their coverage order";
  std::vector<std::string> names = column(doms[2], 0);
  EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend())) << "names descending";
  EXPECT_NE(doms[2].find("aria-sort=\"descending\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// A real program covered through the debugger host

#define ASSERT_OK(reply) \
  ASSERT_FALSE((reply).failed()) << (reply).failure_reason() << " (code " << (reply).kernel_result_code() << ")"

void CoverUnderHost(const std::string& program, const std::string& dir, std::string& xml) {
  oracle::HostProcess host(TARN_HOST_PATH, dir);
  ASSERT_TRUE(host.started());
  std::string error;
  std::unique_ptr<TssClient> client = host.Connect(error);
  ASSERT_NE(client, nullptr) << error << "\n" << host.Log();
  oracle::FrontEnd front(std::move(client));
  ASSERT_OK(front.OpenSession({"ServiceCodeCoveragePlugin"}, {"stdout=" + dir + "/program.out"}));
  ASSERT_OK(front.LoadModule(program, host::FormatLaunchSettings(host::LaunchSettings())));
  ASSERT_OK(front.Call("HasMetaDataSupport"));
  ASSERT_OK(front.Call("InitializeMetaData"));
  const bool on = true;
  ASSERT_OK(front.Call("Enable", &on));
  ASSERT_OK(front.Execute(tdp::GO));
  tdp::DebugCommand end;
  ASSERT_TRUE(front.NextEvent(tdp::DebugCommand::NOTIFY_EVENT, end)) << host.Log();
  for (const char* method : {"RefreshMetaData", "InitializeMetaData", "RefreshMetaData"})
    ASSERT_OK(front.Call(method));
  tdp::DebugCommand reply = front.Call("GetXMLData");
  ASSERT_OK(reply);
  xml = reply.GetExtension(tarnRPC::rpc_invoke_ext).stringresult();
  ASSERT_OK(front.Simple(tdp::DebugCommand::CLOSE_SESSION));
  ASSERT_OK(front.Simple(tdp::DebugCommand::TERMINATE_SERVER));
  EXPECT_EQ(host.WaitExit(20000), 0) << host.Log();
}

TEST_F(HtmlReport, RealProgramMatchesItsReport) {
  const std::string program = std::string(SCCP_FIXTURES) + "/runtime/system_O0";
  fs::create_directories(tmp_ / "host");
  std::string xml;
  ASSERT_NO_FATAL_FAILURE(CoverUnderHost(program, (tmp_ / "host").string(), xml));

  // The oracle: the report's steps as the oracle tests' own reader takes
  // them, per canonical (file, line).
  std::vector<oracle::ReportStep> steps;
  std::string error;
  ASSERT_TRUE(oracle::ParseReportSteps(xml, steps, error)) << error;
  ASSERT_FALSE(steps.empty());
  std::map<std::string, std::map<uint32_t, ExpectedLine>> expected;
  uint64_t steps_ran = 0;
  for (const oracle::ReportStep& s : steps) {
    ExpectedLine& e = expected[s.file][static_cast<uint32_t>(s.line)];
    ++e.total;
    e.ran += s.exec_count > 0;
    steps_ran += s.exec_count > 0;
  }
  uint64_t lines = 0, lines_ran = 0;
  for (auto& [file, file_lines] : expected) {
    for (auto& [n, e] : file_lines) {
      e.mark = e.ran == e.total ? "hit" : e.ran == 0 ? "miss" : "part";
      ++lines;
      lines_ran += e.ran > 0;
    }
  }

  fe::ReportModel model;
  ASSERT_TRUE(fe::ParseReport(xml, model, error)) << error;
  const fs::path report = tmp_ / "report";
  ASSERT_TRUE(fe::WriteHtml(model, {}, report.string(), error)) << error;

  std::vector<std::string> urls = {FileUrl(report / "index.html")};
  std::vector<std::string> page_names;
  for (const auto& entry : fs::directory_iterator(report)) {
    const std::string name = entry.path().filename().string();
    if (name != "index.html" && name[0] != '.') {
      page_names.push_back(name);
      urls.push_back(FileUrl(entry.path()));
    }
  }
  const std::vector<std::string> doms = RenderDoms(urls, tmp_.path());

  std::set<std::string> shown;
  bool any_part = false;
  for (size_t i = 1; i < doms.size(); ++i) {
    const std::string file = oracle::CanonicalPath(Heading(doms[i]));
    SCOPED_TRACE(file);
    ASSERT_EQ(expected.count(file), 1u) << "a page for a file the report does not name";
    shown.insert(file);
    EXPECT_EQ(doms[i].find("id=\"missing\""), std::string::npos) << "the fixture's sources are there";
    const auto& want = expected[file];
    for (const auto& [n, row] : SourceRows(doms[i])) {
      auto e = want.find(n);
      EXPECT_EQ(row.mark, e == want.end() ? "none" : e->second.mark) << "line " << n;
      any_part |= row.mark == "part";
    }
    for (const auto& [n, e] : want) EXPECT_EQ(SourceRows(doms[i]).count(n), 1u) << "line " << n << " missing";
  }
  EXPECT_EQ(shown.size(), expected.size());
  EXPECT_TRUE(any_part) << "the fixture's `if (argc > 5) never_called(argc);` is partly executed";

  const auto total = TableRows(doms[0], "files", "tfoot");
  ASSERT_EQ(total.size(), 1u);
  ASSERT_EQ(total[0].size(), 6u);
  EXPECT_EQ(TextOf(total[0][1]), Fraction(lines_ran, lines));
  EXPECT_EQ(TextOf(total[0][3]), Fraction(steps_ran, steps.size()));

  // Screenshots to look at: the index and the program's main source.
  const fs::path artifacts = fs::path(SCCP_ARTIFACTS);
  fs::create_directories(artifacts);
  EXPECT_TRUE(Screenshot(FileUrl(report / "index.html"), artifacts / "html_report_index.png", tmp_.path(), 1280, 800));
  std::string main_page;
  for (size_t i = 1; i < doms.size(); ++i)
    if (fs::path(Heading(doms[i])).filename() == "system.c")
      main_page = page_names[i - 1];
  ASSERT_FALSE(main_page.empty());
  EXPECT_TRUE(Screenshot(FileUrl(report / main_page), artifacts / "html_report_source.png", tmp_.path(), 1280, 1000));
  std::printf("screenshots: %s %s\n", (artifacts / "html_report_index.png").c_str(),
              (artifacts / "html_report_source.png").c_str());
}

// A report naming lines its source does not have (a source edited since the
// build, a line number of 0 or far past the end): the page shows the
// source's lines, then only the lines named, without text, and says the
// source may not match.
TEST(HtmlPage, LinesPastTheSourceEnd) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  WriteFile(tmp / "a.c", "int a;\nint b;\n");
  auto step = [](int line, int ran) {
    return "<step><name>s</name><execCount>" + std::to_string(ran) + "</execCount><totalCount>1</totalCount>" +
           "<sourceLoc file='a.c' startLine='" + std::to_string(line) + "' startCol='1'/></step>";
  };
  const std::string xml =
      "<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>p</name><execCount>1</execCount><totalCount>3"
      "</totalCount></program><module><name>m</name><execCount>1</execCount><totalCount>3</totalCount>"
      "<function><name>f</name><execCount>1</execCount><totalCount>3</totalCount><sourceLoc file='a.c' "
      "startLine='1' startCol='1'/>" +
      step(1, 1) + step(0, 0) + step(100000, 0) + "</function></module></cpMetaDataInfo>";
  fe::ReportModel model;
  std::string error;
  ASSERT_TRUE(fe::ParseReport(xml, model, error)) << error;
  fe::HtmlOptions options;
  options.source_root = tmp.path();
  ASSERT_TRUE(fe::WriteHtml(model, options, (tmp / "out").string(), error)) << error;

  std::string page;
  for (const auto& e : fs::directory_iterator(tmp / "out"))
    if (e.path().filename() != "index.html" && e.path().extension() == ".html") page = ReadFile(e.path());
  std::vector<std::string> rows;
  const std::regex row("<tr id=\"L([0-9]+)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it)
    rows.push_back((*it)[1]);
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "0", "100000"}));
  EXPECT_NE(page.find("id=\"mismatch\""), std::string::npos);
}

// Where a page's source is read from: the report's name as written (".."
// after a symbolic link taken physically), a relative name under the source
// root, a moved build's name under the root by its trailing folders.
TEST(HtmlPage, SourceIsFoundWhereItIs) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path t = tmp.path();
  WriteFile(t / "real" / "x.c", "int found_real;\n");
  fs::create_directories(t / "real" / "deep");
  fs::create_directory_symlink(t / "real" / "deep", t / "link");
  WriteFile(t / "root" / "sub" / "y.c", "int found_under_root;\n");
  struct Case {
    std::string name, root, text;  // text empty: not found
  };
  const std::vector<Case> cases = {
      {(t / "link" / ".." / "x.c").string(), "", "found_real"},
      {"sub/y.c", (t / "root").string(), "found_under_root"},
      {"/old/build/tree/sub/y.c", (t / "root").string(), "found_under_root"},
      {"/old/build/tree/sub/y.c", "", ""},
      {"sub/none.c", (t / "root").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " under '" + c.root + "'");
    const std::string xml =
        "<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>p</name><execCount>1</execCount><totalCount>1"
        "</totalCount></program><module><name>m</name><execCount>1</execCount><totalCount>1</totalCount>"
        "<function><name>f</name><execCount>1</execCount><totalCount>1</totalCount><sourceLoc file='" +
        XmlEscaped(c.name) + "' startLine='1' startCol='1'/><step><name>s</name><execCount>1</execCount>"
        "<totalCount>1</totalCount><sourceLoc file='" + XmlEscaped(c.name) + "' startLine='1' startCol='1'/>"
        "</step></function></module></cpMetaDataInfo>";
    fe::ReportModel model;
    std::string error;
    ASSERT_TRUE(fe::ParseReport(xml, model, error)) << error;
    fe::HtmlOptions options;
    options.source_root = c.root;
    const fs::path out = t / "out";
    ASSERT_TRUE(fe::WriteHtml(model, options, out.string(), error)) << error;
    std::string page;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().filename() != "index.html" && e.path().extension() == ".html") page = ReadFile(e.path());
    EXPECT_EQ(page.find("id=\"missing\"") == std::string::npos, !c.text.empty());
    if (!c.text.empty()) {
      EXPECT_NE(page.find(c.text), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------
// The report folder: written whole or not at all

class HtmlReportFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::string error;
    const std::string xml = ReportXml("p", {{"m", {0}}}, {HandMadeFiles()[1]});
    ASSERT_TRUE(fe::ParseReport(xml, model_, error)) << error;
  }

  // The temporary folder's entries: a leftover temporary or old folder of
  // the writer would show here.
  std::set<std::string> Entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.insert(e.path().filename().string());
    return out;
  }

  TempDir tmp_;
  fe::ReportModel model_;
};

TEST_F(HtmlReportFolder, ReplacesAnOldReportOrAnEmptyFolder) {
  const fs::path out = tmp_ / "out";
  std::string error;
  fs::create_directory(out);
  ASSERT_TRUE(fe::WriteHtml(model_, {}, out.string() + "/", error)) << error;
  ASSERT_TRUE(fs::exists(out / "index.html"));
  WriteFile(out / "stale.html", "from an older report");

  fe::ReportModel other;
  ASSERT_TRUE(fe::ParseReport(ReportXml("q", {{"m", {0}}}, {HandMadeFiles()[0]}), other, error)) << error;
  ASSERT_TRUE(fe::WriteHtml(other, {}, out.string(), error)) << error;
  EXPECT_FALSE(fs::exists(out / "stale.html")) << "the old report is gone whole";
  EXPECT_NE(ReadFile(out / "index.html").find("we&lt;i&gt;rd"), std::string::npos);
  EXPECT_EQ(Entries(), std::set<std::string>{"out"});
}

TEST_F(HtmlReportFolder, RefusalsAndFailuresLeaveNoTrace) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"a folder that is not a report", [](const fs::path& out) { WriteFile(out / "notes.txt", "mine"); },
       "holds no earlier HTML report"},
      {"a regular file", [](const fs::path& out) { WriteFile(out, "mine"); }, "not a folder"},
      {"a parent that is a file", [](const fs::path& out) { WriteFile(out.parent_path(), "mine"); },
       "cannot write the HTML report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path out = std::string(c.what) == "a parent that is a file" ? dir / "file" / "out"
                                                                           : dir / "out";
    c.prepare(out);
    std::set<std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) before.insert(e.path().string());
    std::string error;
    EXPECT_FALSE(fe::WriteHtml(model_, {}, out.string(), error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    std::set<std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) after.insert(e.path().string());
    EXPECT_EQ(after, before);
  }
  for (const char* bad : {"", ".", "/"}) {
    std::string error;
    EXPECT_FALSE(fe::WriteHtml(model_, {}, bad, error)) << bad;
    EXPECT_NE(error.find("name a folder"), std::string::npos) << error;
  }
}

TEST_F(HtmlReportFolder, AFailedWriteKeepsTheOldReport) {
  const fs::path out = tmp_ / "out";
  std::string error;
  ASSERT_TRUE(fe::WriteHtml(model_, {}, out.string(), error)) << error;
  const std::string old_index = ReadFile(out / "index.html");

  // A source of 4,000 lines makes a page far over the file size limit set
  // here, so writing it fails halfway.
  FileSpec big{"big.c", "", {}, {{"f", 1, {{1, "int", true}}}}};
  std::string text;
  for (int i = 0; i < 4000; ++i) big.lines.push_back("int line" + std::to_string(i) + " = 0;");
  for (const std::string& l : big.lines) text += l + "\n";
  WriteFile(tmp_ / "src" / "big.c", text);
  fe::ReportModel large;
  ASSERT_TRUE(fe::ParseReport(ReportXml("p", {{"m", {0}}}, {big}), large, error)) << error;
  fe::HtmlOptions options;
  options.source_root = (tmp_ / "src").string();

  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 64 * 1024;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool written = fe::WriteHtml(large, options, out.string(), error);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(written);
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(out / "index.html"), old_index);
  EXPECT_EQ(Entries(), (std::set<std::string>{"out", "src"}));
}

}  // namespace
