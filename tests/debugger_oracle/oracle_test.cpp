// Real programs end to end against an independent record of what ran: each
// fixture program is run by the built debugger host (tarn-host, a child
// process on a private socket, with kernel.so and the coverage plug-in)
// driven by a front end over the channel, and its coverage report is
// compared line by line with gcov's counts of the same sources built with
// --coverage at -O0 and run natively with the same arguments and
// environment.
//   -O0: every line both know (gcov counts it and the report has a step on
//        it) is executed in the report exactly when gcov counted it > 0.
//   -O2: no line the report calls executed has a gcov count of 0; the share
//        of lines on which both agree is printed and recorded.
// The program's output, error output and exit code under the host equal its
// native run's, and the --coverage build's run did what the program did.
//
// gcov writes a process's counts when it exits normally. The --coverage
// builds link tests/fixtures/gcov_flush.c, which writes them also when a
// process ends by _exit (the forked children of fork, signals, many_forks)
// or dies of SIGSEGV (crash); without it those runs would have no counts
// for the lines only the child or the crashed process ran. vfork_exec's
// build keeps execl a plain call: the exec in the vfork child would
// otherwise write the counts it shares with the parent and mark them
// written, and the parent's lines after vfork would read 0. Lines gcov
// counts without a step of their own (case labels, an empty statement, a
// line of inline assembly) are outside the comparison and are printed.
// Where a fixture still differs at -O0, its table entry names the line and
// why, and the test checks that it really differs.
//
// Fixtures left out, and why:
//   model_c_nodebug   no debug information: the host refuses to load it.
//   model_i386_O0/O2  32-bit without a C library: gcov's runtime cannot be
//                     linked into it, so there is no oracle.
//   many_functions    a generated 60,000-step benchmark program with no
//                     --coverage build (its 17 MB report does cross the
//                     channel: replies are not bound by the request frame
//                     limit).
//   kernel/model_c_cov  a --coverage build itself (the kernel tests' oracle).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "host/launch_settings.h"
#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "tests/debugger_oracle/oracle_support.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oracle::LineKey;
using tdp::DebugCommand;

// A line where a fixture legitimately differs from gcov at -O0.
struct Difference {
  const char* file;  // base name of the source file
  int line;
  const char* why;
};

struct Fixture {
  std::string name;     // the test's name
  std::string program;  // under the fixtures folder
  std::string oracle;   // its --coverage build, under the fixtures folder
  oracle::RunSpec spec;
  std::vector<Difference> differences;  // -O0 only; each must really differ
  std::vector<std::string> libraries;   // the program's own, next to it
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.program; }

bool Optimised(const Fixture& f) { return f.name.find("_O2") != std::string::npos; }

std::string Level(std::string text, const std::string& level) {
  for (size_t at; (at = text.find("{O}")) != std::string::npos;) text.replace(at, 3, level);
  return text;
}

// Each program at -O0 and -O2 ("{O}" in `program` and `libraries` is the
// level), against the --coverage build `oracle` in the cov folder next to it.
void Both(std::vector<Fixture>& table, const std::string& name, const std::string& folder,
          const std::string& program, const std::string& oracle, const oracle::RunSpec& spec = {},
          const std::vector<Difference>& differences = {}, const std::vector<std::string>& libraries = {}) {
  for (const std::string level : {"O0", "O2"}) {
    std::vector<std::string> own;
    for (const std::string& l : libraries) own.push_back(Level(l, level));
    table.push_back({name + "_" + level, folder + "/" + Level(program, level), folder + "/cov/" + oracle, spec,
                     differences, own});
  }
}

std::vector<Fixture> Fixtures() {
  std::vector<Fixture> table;
  // Branches, loops, a switch, recursion, static and inline functions over
  // two units; the same with unused code collected by the linker.
  Both(table, "model_c", "model", "model_c_{O}", "model_c");
  Both(table, "model_c_gc", "model", "model_c_gc_{O}", "model_c");
  // Namespaces, classes, templates, lambdas, the program's own library with
  // a constructor; the same with DWARF 4.
  Both(table, "model_cxx", "model", "model_cxx_{O}", "model_cxx", {}, {}, {"libmodel_greet_{O}.so"});
  Both(table, "model_cxx_dwarf4", "model", "model_cxx_{O}_dwarf4", "model_cxx", {}, {}, {"libmodel_greet_{O}.so"});
  // Threads, fork, vfork+exec, system(), signals, SIGSEGV, a nonzero exit, a
  // linked library and a dlopen'ed one (both with constructors), many
  // children, an empty program.
  for (const std::string name : {"threads", "fork", "vfork_exec", "system", "crash", "exit_code", "empty"})
    Both(table, name, "runtime", name + "_{O}", name);
  Both(table, "libs", "runtime", "libs_{O}", "libs", {}, {},
       {"libruntime_linked_{O}.so", "libruntime_plugin_{O}.so"});
  // The line of the program's own int3 is a step whose one instruction is
  // already a breakpoint instruction: the kernel cannot arm it, but records
  // it when the program's int3 traps.
  Both(table, "signals", "runtime", "signals_{O}", "signals");
  Both(table, "many_forks", "runtime", "many_forks_{O}", "many_forks", {{"25"}, {}});
  // Runs until its stop file exists: given one that always does ("/"), it
  // stops at once, without its marker file.
  Both(table, "control", "runtime", "control_{O}", "control", {{"/nonexistent/marker", "/"}, {}});
  // The program's own library without debug information, and one found
  // only through LD_LIBRARY_PATH.
  table.push_back({"uses_stripped_O0", "kernel/uses_stripped", "kernel/cov/uses_stripped", {}, {}, {}});
  table.push_back({"uses_library_path_O0", "kernel/uses_library_path", "kernel/cov/uses_library_path",
                   {{}, {"LD_LIBRARY_PATH={dir}/libpath"}}, {}, {"libpath/libkernel_twice.so"}});
  return table;
}

std::string Base(const std::string& path) { return fs::path(path).filename().string(); }

std::string Where(const LineKey& key) { return Base(key.first) + ":" + std::to_string(key.second); }

// True for files of the system (the compiler's and the C library's headers),
// which the report leaves out by default.
bool SystemFile(const std::string& path) { return path.rfind("/usr/", 0) == 0; }

using testing_files::ReadFile;
using testing_files::TempDir;

#define ASSERT_OK(reply) \
  ASSERT_FALSE((reply).failed()) << (reply).failure_reason() << " (code " << (reply).kernel_result_code() << ")"

// What the host made of one run of a program.
struct HostRun {
  oracle::RunResult run;
  std::string xml;
};

// Runs `program` under tarn-host as a front end would: a session with the
// coverage plug-in (the program's streams into files of `dir`), the program
// loaded with `spec`, asked for coverage support, the coverage tree built
// and recording enabled, GO, the end awaited; then the tree built again
// (libraries the program opened join it), refreshed, and the report taken.
// The host is shut down by TERMINATE_SERVER and must exit 0.
void RunUnderHost(const std::string& program, const oracle::RunSpec& spec, const std::string& dir, HostRun& out,
                  const std::vector<std::string>& options = {}) {
  oracle::HostProcess host(TARN_HOST_PATH, dir);
  ASSERT_TRUE(host.started());
  std::string error;
  std::unique_ptr<TssClient> client = host.Connect(error);
  ASSERT_NE(client, nullptr) << error << "\n" << host.Log();
  oracle::FrontEnd front(std::move(client));
  const std::string out_path = dir + "/program.out", err_path = dir + "/program.err";
  std::vector<std::string> config = {"stdout=" + out_path, "stderr=" + err_path};
  config.insert(config.end(), options.begin(), options.end());
  ASSERT_OK(front.OpenSession({"ServiceCodeCoveragePlugin"}, config));
  host::LaunchSettings launch;
  launch.args = spec.args;
  launch.environment_changes = oracle::ExpandEnvironment(spec, program);
  ASSERT_OK(front.LoadModule(program, host::FormatLaunchSettings(launch)));
  DebugCommand reply = front.Call("HasMetaDataSupport");
  ASSERT_OK(reply);
  ASSERT_TRUE(reply.GetExtension(tarnRPC::rpc_invoke_ext).booleanresult());
  ASSERT_OK(front.Call("InitializeMetaData"));
  const bool on = true;
  reply = front.Call("Enable", &on);
  ASSERT_OK(reply);
  ASSERT_TRUE(reply.GetExtension(tarnRPC::rpc_invoke_ext).booleanresult());
  ASSERT_OK(front.Execute(tdp::GO));
  DebugCommand end;
  ASSERT_TRUE(front.NextEvent(DebugCommand::NOTIFY_EVENT, end)) << host.Log();
  out.run.status = end.notify_event().number();
  for (const char* method : {"RefreshMetaData", "InitializeMetaData", "RefreshMetaData"})
    ASSERT_OK(front.Call(method));
  reply = front.Call("GetXMLData");
  ASSERT_OK(reply);
  out.xml = reply.GetExtension(tarnRPC::rpc_invoke_ext).stringresult();
  ASSERT_OK(front.Simple(DebugCommand::CLOSE_SESSION));
  ASSERT_OK(front.Simple(DebugCommand::TERMINATE_SERVER));
  EXPECT_EQ(host.WaitExit(20000), 0) << host.Log();
  out.run.out = ReadFile(out_path);
  out.run.err = ReadFile(err_path);
}

class GcovOracleTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(GcovOracleTest, ReportAgreesWithGcov) {
  const Fixture& f = GetParam();
  const std::string root = SCCP_FIXTURES;
  const std::string program = root + "/" + f.program, cov = root + "/" + f.oracle;
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const char* sub : {"native", "oracle", "host"}) fs::create_directory(dir.path() + "/" + sub);

  // The program alone, and its --coverage build with the count files in a
  // folder of this test's own (parallel runs never share one).
  const oracle::RunResult native = oracle::RunNative(program, f.spec, dir.path() + "/native");
  ASSERT_NE(native.status, INT32_MIN) << "could not run " << program;
  const oracle::GcovRecord gcov =
      oracle::RunGcovOracle(cov, fs::path(cov).parent_path().string(), f.spec, dir.path() + "/oracle");
  ASSERT_TRUE(gcov.error.empty()) << gcov.error;
  EXPECT_EQ(gcov.run.status, native.status) << "the --coverage build ended otherwise";
  EXPECT_EQ(gcov.run.out, native.out) << "the --coverage build printed otherwise";

  // The program under the host: same output, error output and end.
  HostRun host;
  ASSERT_NO_FATAL_FAILURE(RunUnderHost(program, f.spec, dir.path() + "/host", host));
  EXPECT_EQ(host.run.status, native.status);
  EXPECT_EQ(host.run.out, native.out);
  EXPECT_EQ(host.run.err, native.err);

  std::vector<oracle::ReportStep> steps;
  std::string error;
  ASSERT_TRUE(oracle::ParseReportSteps(host.xml, steps, error)) << error;
  ASSERT_FALSE(steps.empty()) << host.xml.substr(0, 500);
  const std::map<LineKey, bool> report = oracle::ExecutedLines(steps);

  // Both name the same source files of the program (system headers aside).
  std::set<std::string> gcov_files, report_files;
  for (const auto& [key, count] : gcov.lines)
    if (!SystemFile(key.first)) gcov_files.insert(key.first);
  for (const auto& [key, ran] : report)
    if (!SystemFile(key.first)) report_files.insert(key.first);
  EXPECT_EQ(report_files, gcov_files);

  // Line by line over the lines both know.
  std::set<std::pair<std::string, int>> excused;
  for (const Difference& d : f.differences) excused.insert({d.file, d.line});
  std::set<std::pair<std::string, int>> differed;
  size_t common = 0, agree = 0, ran_both = 0;
  std::string mismatches, false_positives, differing, gcov_only;
  for (const auto& [key, ran] : report) {
    auto g = gcov.lines.find(key);
    if (g == gcov.lines.end()) continue;
    ++common;
    const bool counted = g->second > 0;
    agree += ran == counted;
    ran_both += ran && counted;
    const std::string where = Where(key) + (ran ? " (ran here, gcov 0)" : " (not here, gcov " +
                                                                             std::to_string(g->second) + ")");
    if (ran && !counted) false_positives += " " + where;
    if (ran != counted) {
      differing += " " + where;
      const auto e = excused.find({Base(key.first), key.second});
      if (e != excused.end())
        differed.insert(*e);
      else
        mismatches += " " + where;
    }
  }
  // At -O0 a line gcov counts without a step in the report is one without a
  // statement row of its own in the program's line tables (binutils'
  // reading): a step the report lost would otherwise leave the comparison
  // unnoticed.
  std::vector<std::string> objects = {program};
  for (const std::string& l : f.libraries) objects.push_back(fs::path(program).parent_path().string() + "/" + l);
  std::string rows_error;
  const auto rows = oracle::LineTableRows(objects, rows_error);
  ASSERT_TRUE(rows_error.empty()) << rows_error;
  std::string lost;
  for (const auto& [key, count] : gcov.lines) {
    if (SystemFile(key.first) || report.count(key) != 0) continue;
    gcov_only += " " + Where(key);
    if (rows.count({Base(key.first), key.second}) != 0) lost += " " + Where(key);
  }

  const double ratio = common == 0 ? 0.0 : static_cast<double>(agree) / static_cast<double>(common);
  char ratio_text[32];
  std::snprintf(ratio_text, sizeof ratio_text, "%.3f", ratio);
  RecordProperty("common_lines", static_cast<int>(common));
  RecordProperty("agreeing_lines", static_cast<int>(agree));
  RecordProperty("agreement", ratio_text);
  std::printf("[ oracle   ] %s: %zu lines both know, %zu agree (%s), %zu ran in both; differ:%s; gcov only:%s\n",
              f.name.c_str(), common, agree, ratio_text, ran_both, differing.empty() ? " none" : differing.c_str(),
              gcov_only.empty() ? " none" : gcov_only.c_str());

  ASSERT_GT(ran_both, 0u) << "no line ran in both records";
  if (Optimised(f)) {
    EXPECT_TRUE(false_positives.empty()) << "reported executed, never run by gcov's count:" << false_positives;
  } else {
    EXPECT_TRUE(mismatches.empty()) << "the report and gcov disagree:" << mismatches;
    EXPECT_TRUE(lost.empty()) << "counted by gcov, a statement row in the line table, no step in the report:" << lost;
    for (const Difference& d : f.differences)
      EXPECT_EQ(differed.count({d.file, d.line}), 1u)
          << d.file << ":" << d.line << " is listed as differing (" << d.why << ") but agrees";
  }
}

// Breakpoints at block leaders record exactly the steps that a breakpoint at
// every step address records, step by step, on every program.
TEST_P(GcovOracleTest, LeadersRecordWhatStatementsRecord) {
  const Fixture& f = GetParam();
  const std::string program = std::string(SCCP_FIXTURES) + "/" + f.program;
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<oracle::ReportStep> steps[2];
  int status[2] = {0, 0};
  const char* const modes[2] = {"statements", "leaders"};
  for (int m = 0; m < 2; ++m) {
    const std::string sub = dir.path() + "/" + modes[m];
    fs::create_directory(sub);
    HostRun host;
    ASSERT_NO_FATAL_FAILURE(RunUnderHost(program, f.spec, sub, host, {std::string("breakpoints=") + modes[m]}));
    status[m] = host.run.status;
    std::string error;
    ASSERT_TRUE(oracle::ParseReportSteps(host.xml, steps[m], error)) << error;
  }
  EXPECT_EQ(status[1], status[0]);
  ASSERT_EQ(steps[1].size(), steps[0].size());
  std::string differ;
  for (size_t i = 0; i < steps[0].size(); ++i) {
    const oracle::ReportStep &s = steps[0][i], &l = steps[1][i];
    ASSERT_EQ(std::tie(l.name, l.file, l.line, l.column), std::tie(s.name, s.file, s.line, s.column));
    if (l.exec_count != s.exec_count || l.total_count != s.total_count)
      differ += " " + Where({s.file, s.line}) + ":" + std::to_string(s.column) + " (statements " +
                std::to_string(s.exec_count) + "/" + std::to_string(s.total_count) + ", leaders " +
                std::to_string(l.exec_count) + "/" + std::to_string(l.total_count) + ")";
  }
  EXPECT_TRUE(differ.empty()) << "steps recorded differently:" << differ;
}

INSTANTIATE_TEST_SUITE_P(Programs, GcovOracleTest, ::testing::ValuesIn(Fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& info) { return info.param.name; });

}  // namespace
