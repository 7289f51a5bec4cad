// The lcov and Cobertura reports of real programs, against independent
// readings of the same runs. Each fixture program (-O0) is covered by the
// built debugger host (tarn-host with kernel.so and the coverage plug-in,
// driven over the channel) and its report written as lcov and Cobertura; its
// --coverage build, run natively with the same arguments, gives the oracles:
//   - `lcov --capture` on the count files: the lines with hits > 0 in our
//     tracefile are the ones lcov's has, on every line both know;
//   - `gcovr --xml` on the same count files: the same for our Cobertura file,
//     which python's XML reader also checks (every rate and total agrees with
//     its lines);
//   - `lcov --summary` and `genhtml` read our tracefile, with our totals.
// Lines gcov counts without a step (case labels, declarations) are outside
// the comparison. Where a fixture differs at -O0 its table entry names the
// line and why, and the test checks that it really differs in both formats;
// at present none does.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/report/cobertura_writer.h"
#include "frontend/report/lcov_writer.h"
#include "frontend/report/report_model.h"
#include "tests/debugger_oracle/oracle_support.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::map<oracle::LineKey, long>;  // (canonical file, line) -> hits

struct Difference {
  const char* file;  // base name of the source file
  int line;
  const char* why;
};

struct Fixture {
  std::string program;  // under the fixtures folder
  std::string oracle;   // its --coverage build, under the fixtures folder
  oracle::RunSpec spec;
  std::vector<Difference> differences;
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.program; }

const std::vector<Fixture>& Fixtures() {
  static const std::vector<Fixture> table = {
      // Branches, loops, a switch, recursion, static and inline functions
      // over two units.
      {"model/model_c_O0", "model/cov/model_c", {}, {}},
      // Namespaces, classes, templates (names with '<', '>' and ','),
      // lambdas, and the program's own library.
      {"model/model_cxx_O0", "model/cov/model_cxx", {}, {}},
      // Signal handlers, and a line that is the program's own int3.
      {"runtime/signals_O0", "runtime/cov/signals", {}, {}},
  };
  return table;
}

std::string Base(const std::string& path) { return fs::path(path).filename().string(); }

// Files of the system (the compiler's and the C library's headers), which
// gcovr leaves out as outside the source root.
bool SystemFile(const std::string& path) { return path.rfind("/usr/", 0) == 0; }

using testing_files::ReadFile;
using testing_files::TempDir;
using testing_files::WriteFile;

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command; its standard output, and its error output too
// unless `with_errors` is false.
CommandResult Shell(const std::string& command, bool with_errors = true) {
  CommandResult result;
  if (FILE* p = popen((command + (with_errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
    result.status = pclose(p);
  }
  return result;
}

// The DA lines of a tracefile, summed over records of the same file.
Lines TracefileLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  std::string line, file;
  while (std::getline(in, line)) {
    if (line.rfind("SF:", 0) == 0) {
      file = oracle::CanonicalPath(line.substr(3));
    } else if (line.rfind("DA:", 0) == 0) {
      const size_t comma = line.find(',');
      const size_t end = line.find(',', comma + 1);
      lines[{file, std::stoi(line.substr(3, comma - 3))}] += std::stol(line.substr(comma + 1, end - comma - 1));
    }
  }
  return lines;
}

// The class lines of a Cobertura file read by cobertura_read.py (checking its
// figures unless `checks` is false), and its file names as written (relative
// names are taken against `root`).
bool CoberturaLines(const std::string& path, const std::string& root, bool checks, Lines& lines,
                    std::set<std::string>& names, std::string& error) {
  const CommandResult read = Shell(std::string("python3 '") + COBERTURA_READ_PY + "' " +
                                 (checks ? "" : "--no-checks ") + "'" + path + "'");
  if (read.status != 0) {
    error = read.output;
    return false;
  }
  const nlohmann::json json = nlohmann::json::parse(read.output, nullptr, false);
  if (json.is_discarded()) {
    error = "not JSON: " + read.output.substr(0, 300);
    return false;
  }
  for (const auto& [file, hits] : json["files"].items()) {
    names.insert(file);
    const std::string path_name = fs::path(file).is_absolute() ? file : root + "/" + file;
    for (const auto& [number, count] : hits.items())
      lines[{oracle::CanonicalPath(path_name), std::stoi(number)}] += count.get<long>();
  }
  return true;
}

// Compares the executed lines of `ours` with `oracle` on the lines both know
// (system files aside); excused lines must differ.
void Compare(const char* format, const Lines& ours, const Lines& oracle_lines, const Fixture& f) {
  std::set<std::pair<std::string, int>> excused, differed;
  for (const Difference& d : f.differences) excused.insert({d.file, d.line});
  std::set<std::string> our_files, oracle_files;
  for (const auto& [key, hits] : ours)
    if (!SystemFile(key.first)) our_files.insert(key.first);
  for (const auto& [key, hits] : oracle_lines)
    if (!SystemFile(key.first)) oracle_files.insert(key.first);
  EXPECT_EQ(our_files, oracle_files) << format;

  size_t common = 0, ran_both = 0;
  std::string mismatches, differing;
  for (const auto& [key, hits] : ours) {
    if (SystemFile(key.first)) continue;
    const auto o = oracle_lines.find(key);
    if (o == oracle_lines.end()) continue;
    ++common;
    ran_both += hits > 0 && o->second > 0;
    if ((hits > 0) == (o->second > 0)) continue;
    const std::string where = Base(key.first) + ":" + std::to_string(key.second) + " (ours " +
                              std::to_string(hits) + ", oracle " + std::to_string(o->second) + ")";
    differing += " " + where;
    const auto e = excused.find({Base(key.first), key.second});
    if (e != excused.end())
      differed.insert(*e);
    else
      mismatches += " " + where;
  }
  std::printf("[ oracle   ] %s %s: %zu lines both know, %zu ran in both; differ:%s\n", f.program.c_str(), format,
              common, ran_both, differing.empty() ? " none" : differing.c_str());
  EXPECT_GT(ran_both, 0u) << format;
  EXPECT_TRUE(mismatches.empty()) << format << " executed otherwise than the oracle says:" << mismatches;
  for (const Difference& d : f.differences)
    EXPECT_EQ(differed.count({d.file, d.line}), 1u)
        << format << ": " << d.file << ":" << d.line << " was expected to differ (" << d.why << ")";
}

// The model's own lines: hits 1 when any step on the line ran.
Lines ModelLines(const fe::ReportModel& model) {
  Lines lines;
  for (const auto& [file, per_line] : model.lines)
    for (const auto& [line, counts] : per_line)
      lines[{oracle::CanonicalPath(file), static_cast<int>(line)}] += counts.executed() ? 1 : 0;
  return lines;
}

class ReportOracleTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(ReportOracleTest, LcovAndCoberturaAgreeWithGcovsTools) {
  const Fixture& f = GetParam();
  const std::string fixtures = SCCP_FIXTURES, root = SCCP_SOURCE_DIR;
  const std::string program = fixtures + "/" + f.program, cov = fixtures + "/" + f.oracle;
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const char* sub : {"oracle", "host"}) fs::create_directory(dir.path() + "/" + sub);

  // The --coverage build's count files, and the program under the host.
  const oracle::GcovRecord gcov =
      oracle::RunGcovOracle(cov, fs::path(cov).parent_path().string(), f.spec, dir.path() + "/oracle");
  ASSERT_TRUE(gcov.error.empty()) << gcov.error;
  oracle::HostCoverage host;
  std::string error;
  ASSERT_TRUE(oracle::CoverUnderHost(TARN_HOST_PATH, program, f.spec, dir.path() + "/host", host, error)) << error;
  EXPECT_EQ(host.run.status, gcov.run.status);
  fe::ReportModel model;
  ASSERT_TRUE(fe::ParseReport(host.xml, model, error)) << error;
  const Lines model_lines = ModelLines(model);

  // lcov: its own capture of the count files is the oracle.
  const std::string counts = dir.path() + "/oracle/gcov";
  const std::string ours_info = dir.path() + "/ours.info", theirs_info = dir.path() + "/lcov.info";
  WriteFile(ours_info, fe::WriteLcov(model, {root}));
  const CommandResult capture = Shell("lcov --quiet --capture -d '" + counts + "' -o '" + theirs_info + "'");
  ASSERT_EQ(capture.status, 0) << capture.output;
  const Lines ours_lcov = TracefileLines(ReadFile(ours_info));
  EXPECT_EQ(ours_lcov, model_lines) << "the tracefile holds other lines than the report";
  Compare("lcov", ours_lcov, TracefileLines(ReadFile(theirs_info)), f);

  // lcov --summary reads our tracefile to our totals; genhtml accepts it
  // with the real sources.
  const CommandResult summary = Shell("lcov --summary '" + ours_info + "'");
  ASSERT_EQ(summary.status, 0) << summary.output;
  long hit = 0;
  for (const auto& [key, hits] : ours_lcov) hit += hits > 0;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(summary.output, m, std::regex(R"(lines\.*: [0-9.]+% \((\d+) of (\d+) line)")))
      << summary.output;
  EXPECT_EQ(std::stol(m[1]), hit);
  EXPECT_EQ(std::stol(m[2]), static_cast<long>(ours_lcov.size()));
  const CommandResult html = Shell("genhtml --quiet -o '" + dir.path() + "/html' '" + ours_info + "'");
  EXPECT_EQ(html.status, 0) << html.output;
  EXPECT_TRUE(fs::exists(dir.path() + "/html/index.html"));

  // Cobertura: gcovr's reading of the same count files is the oracle.
  const std::string ours_xml = dir.path() + "/ours.xml", gcovr_xml = dir.path() + "/gcovr.xml";
  WriteFile(ours_xml, fe::WriteCobertura(model, {root, 0}));
  const CommandResult gcovr =
      Shell("cd '" + dir.path() + "/oracle' && gcovr --root '" + root + "' --xml '" + gcovr_xml + "' gcov");
  ASSERT_EQ(gcovr.status, 0) << gcovr.output;
  Lines ours_cobertura, theirs_cobertura;
  std::set<std::string> our_names, their_names;
  ASSERT_TRUE(CoberturaLines(ours_xml, root, true, ours_cobertura, our_names, error)) << error;
  ASSERT_TRUE(CoberturaLines(gcovr_xml, root, false, theirs_cobertura, their_names, error)) << error;
  // The same names as gcovr's, relative to the root, so CI tools match them
  // to the same files (gcovr leaves out the system's).
  for (auto name = our_names.begin(); name != our_names.end();)
    name = SystemFile(*name) ? our_names.erase(name) : std::next(name);
  EXPECT_EQ(our_names, their_names);
  EXPECT_EQ(ours_cobertura, model_lines) << "the Cobertura file holds other lines than the report";
  Compare("cobertura", ours_cobertura, theirs_cobertura, f);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReportOracleTest, ::testing::ValuesIn(Fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                           std::string name = Base(info.param.program);
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
