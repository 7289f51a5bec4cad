// The unchanged coverage module on kernel.so: the host-mode loader loads the
// kernel and the module, a front end drives the module's coverage service
// over the channel while a real program runs, and the report is checked
// against gcov's counts of the same sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "kernel/loader.h"
#include "platform/ide_framework.h"
#include "platform/tarn_services.h"
#include "tests/debugger_kernel/kernel_harness.h"
#include "tests/support/channel_session.h"
#include "tests/support/test_files.h"

namespace {

using testing_files::CommandOutput;
using kernel_test::Event;
using kernel_test::KernelLibrary;
using kernel_test::WaitForEvent;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// (file base name, line) -> executed, from the report's steps; a line is
// executed when any of its steps is.
using LineMap = std::map<std::pair<std::string, int>, bool>;
LineMap ReportLines(const std::string& xml) {
  LineMap lines;
  static const std::regex step(
      "<step><name>[^<]*</name><execCount>(\\d+)</execCount><totalCount>1</totalCount>"
      "<sourceLoc file='([^']*)' startLine='(\\d+)'");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), step); it != std::sregex_iterator(); ++it) {
    auto key = std::make_pair(BaseName((*it)[2]), std::stoi((*it)[3]));
    lines[key] = lines[key] || (*it)[1] != "0";
  }
  return lines;
}

// The report's text with its entities read back.
std::string Unescape(std::string text) {
  for (auto [entity, c] : {std::pair<const char*, const char*>{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                           {"&apos;", "'"}, {"&amp;", "&"}}) {
    for (size_t at = 0; (at = text.find(entity, at)) != std::string::npos; at += strlen(c))
      text.replace(at, strlen(entity), c);
  }
  return text;
}

// function name -> (executed, total) from the report.
std::map<std::string, std::pair<int, int>> ReportFunctions(const std::string& xml) {
  std::map<std::string, std::pair<int, int>> out;
  static const std::regex function(
      "<function><name>([^<]*)</name><execCount>(\\d+)</execCount><totalCount>(\\d+)</totalCount>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), function); it != std::sregex_iterator(); ++it)
    out[Unescape((*it)[1])] = {std::stoi((*it)[2]), std::stoi((*it)[3])};
  return out;
}

// gcov's line counts of a program built with --coverage: runs it with its
// count files written to a fresh folder and reads gcov's JSON from there.
LineMap GcovLines(const std::string& program, const std::string& notes_dir, const std::vector<std::string>& units) {
  LineMap lines;
  char templ[] = "/tmp/sccp-kernel-gcov-XXXXXX";
  const std::string dir = mkdtemp(templ);
  int strip = 0;
  for (char c : notes_dir) strip += c == '/';
  const std::string run = "cd '" + dir + "' && GCOV_PREFIX='" + dir + "' GCOV_PREFIX_STRIP=" +
                          std::to_string(strip + 1) + " '" + program + "' > /dev/null";
  if (system(run.c_str()) != 0) return lines;
  std::string gcda;
  for (const std::string& u : units) {
    if (system(("cp '" + notes_dir + "/" + u + ".gcno' '" + dir + "/'").c_str()) != 0) return lines;
    gcda += " '" + u + ".gcda'";
  }
  const std::string json = CommandOutput("cd '" + dir + "' && gcov --json-format --stdout" + gcda + " 2>/dev/null");
  // One JSON document per line; pick out each file's name and its lines.
  static const std::regex file("\"file\": \"([^\"]*)\"");
  static const std::regex line2("\"count\": (\\d+), [^{}]*?\"line_number\": (\\d+)");
  std::istringstream docs(json);
  std::string doc;
  while (std::getline(docs, doc)) {
    // Each file's "file" key follows its lines: a file's lines lie between
    // the previous file's key and its own.
    std::vector<std::pair<size_t, std::string>> files;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), file); it != std::sregex_iterator(); ++it)
      files.emplace_back(it->position(), BaseName((*it)[1]));
    for (size_t f = 0; f < files.size(); ++f) {
      const size_t start = f == 0 ? 0 : files[f - 1].first;
      const std::string part = doc.substr(start, files[f].first - start);
      for (auto it = std::sregex_iterator(part.begin(), part.end(), line2); it != std::sregex_iterator(); ++it) {
        auto key = std::make_pair(files[f].second, std::stoi((*it)[2]));
        lines[key] = lines[key] || (*it)[1] != "0";
      }
    }
  }
  system(("rm -rf '" + dir + "'").c_str());
  return lines;
}

class ModuleOnKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(KernelLibrary::Get().control, nullptr) << KernelLibrary::Get().error;
    c_ = KernelLibrary::Get().control;
    c_->GetCounters(&before_);
    IfHostReset();
    char templ[] = "/tmp/sccp-kernel-module-XXXXXX";
    dir_ = mkdtemp(templ);
    TssServerOptions options;
    options.unix_path = dir_ + "/frontend.sock";
    std::string error;
    channel_ = TssFrontendService::Create(options, error);
    ASSERT_NE(channel_, nullptr) << error;
    ASSERT_EQ(LoadKernel(kernel_test::KernelPath()), 0);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(LoadPlugin(std::string(SCCP_BIN_DIR) + "/ServiceCodeCoveragePlugin.so"), 0);
    ::testing::internal::GetCapturedStdout();
    front_end_ = TssClient::ConnectUnix(options.unix_path, error);
    ASSERT_NE(front_end_, nullptr) << error;
  }

  void TearDown() override {
    front_end_.reset();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UnloadAll(), 0);
    ::testing::internal::GetCapturedStdout();
    channel_.reset();
    system(("rm -rf '" + dir_ + "'").c_str());
  }

  tarnRPC::InvokeMethod Invoke(const std::string& method, const std::vector<tarnRPC::Parameter>& params = {}) {
    tdp::DebugCommand reply;
    EXPECT_TRUE(fake::RoundTrip(*channel_, *front_end_, fake::MakeCall(++next_id_, method, params), reply)) << method;
    EXPECT_FALSE(reply.failed()) << method << ": " << reply.failure_reason();
    return reply.GetExtension(tarnRPC::rpc_invoke_ext);
  }
  static tarnRPC::Parameter Bool(bool v) {
    tarnRPC::Parameter p;
    p.set_booleanvalue(v);
    return p;
  }

  // Loads the program with its output in a file of the test's folder.
  void Load(const std::string& program) {
    out_ = dir_ + "/program.out";
    ASSERT_EQ(c_->SetOption("stdout", out_.c_str(), nullptr, 0), 0);
    char error[256] = "";
    ASSERT_EQ(c_->LoadProgram(program.c_str(), nullptr, nullptr, nullptr, error, sizeof error), 0) << error;
    ASSERT_TRUE(WaitForEvent(kDbgEventStopped, events_));
  }
  void RunToEnd() {
    ASSERT_EQ(c_->Go(nullptr, 0), 0);
    ASSERT_TRUE(WaitForEvent(kDbgEventExited, events_));
    EXPECT_EQ(events_.back().value, 0);
  }
  void ExpectBalanced() {
    DbgKernelCounters n;
    c_->GetCounters(&n);
    EXPECT_GT(n.blocks_out, before_.blocks_out);
    EXPECT_EQ(n.texts_out - before_.texts_out, n.texts_freed - before_.texts_freed);
    EXPECT_EQ(n.blocks_out - before_.blocks_out, n.blocks_released - before_.blocks_released);
    EXPECT_EQ(n.items_out - before_.items_out, n.items_released - before_.items_released);
    EXPECT_EQ(n.arrays_out - before_.arrays_out, n.arrays_freed - before_.arrays_freed);
    EXPECT_EQ(n.bad_releases, before_.bad_releases);
  }

  const DbgKernelControl_1* c_ = nullptr;
  DbgKernelCounters before_{};
  std::string dir_, out_;
  std::unique_ptr<TssFrontendService> channel_;
  std::unique_ptr<TssClient> front_end_;
  std::vector<Event> events_;
  int64_t next_id_ = 0;
};

TEST_F(ModuleOnKernel, ExecutedStepsOfACProgramAreTheLinesGcovCounts) {
  const std::string program = std::string(SCCP_MODEL_FIXTURES) + "/model_c_O0";
  Load(program);
  Invoke("InitializeMetaData");
  EXPECT_TRUE(Invoke("HasMetaDataSupport").booleanresult());
  EXPECT_TRUE(Invoke("Enable", {Bool(true)}).booleanresult());
  EXPECT_TRUE(Invoke("IsEnabled").booleanresult());
  RunToEnd();
  Invoke("RefreshMetaData");
  const std::string xml = Invoke("GetXMLData").stringresult();

  // The program did under the kernel what it does alone.
  EXPECT_EQ(ReadFile(out_), CommandOutput("'" + program + "'"));

  const LineMap report = ReportLines(xml);
  const LineMap gcov = GcovLines(std::string(SCCP_KERNEL_FIXTURES) + "/model_c_cov",
                                 SCCP_KERNEL_FIXTURES, {"model_c_cov-main", "model_c_cov-calc"});
  ASSERT_FALSE(gcov.empty());
  // Every line both know about is executed in both or in neither.
  size_t common = 0, executed = 0;
  for (const auto& [line, ran] : report) {
    auto g = gcov.find(line);
    if (g == gcov.end()) continue;
    ++common;
    executed += ran;
    EXPECT_EQ(ran, g->second) << line.first << ":" << line.second;
  }
  // And the comparison covers most lines gcov counts (gcov also counts
  // lines without a statement row of their own, e.g. case labels).
  std::string missing;
  for (const auto& [line, ran] : gcov)
    if (!report.count(line)) missing += " " + line.first + ":" + std::to_string(line.second);
  EXPECT_GE(common * 10, gcov.size() * 8) << common << " of " << gcov.size() << "; not in the report:" << missing;
  EXPECT_GT(executed, 20u);
  auto functions = ReportFunctions(xml);
  EXPECT_EQ(functions["factorial"].first, functions["factorial"].second);
  EXPECT_LT(functions["checked_div"].first, functions["checked_div"].second);  // the error path did not run
  ExpectBalanced();
}

// Optimised C and C++ (templates, lambdas, the program's own library with a
// constructor): the program behaves as it does alone, the report names the
// functions of both objects with qualified names, and every handle and text
// comes back.
TEST_F(ModuleOnKernel, OptimisedProgramsRunUnchangedAndTheirTreeIsComplete) {
  struct Case {
    const char* program;
    std::vector<std::string> executed;  // functions that ran (at least one step)
  } cases[] = {
      {"model_cxx_O2", {"main", "app::fib(int)", "int app::detail::biggest<int>(std::vector<int, std::allocator<int> > const&)"}},
      {"model_c_O2", {"main", "factorial"}},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string program = std::string(SCCP_MODEL_FIXTURES) + "/" + c.program;
    events_.clear();
    Load(program);
    Invoke("InitializeMetaData");
    if (first) {
      EXPECT_TRUE(Invoke("HasMetaDataSupport").booleanresult());
    }
    first = false;
    RunToEnd();
    Invoke("RefreshMetaData");
    const std::string xml = Invoke("GetXMLData").stringresult();
    EXPECT_EQ(ReadFile(out_), CommandOutput("'" + program + "'"));
    auto functions = ReportFunctions(xml);
    for (const std::string& name : c.executed) {
      ASSERT_EQ(functions.count(name), 1u) << name;
      EXPECT_GT(functions[name].first, 0) << name;
    }
  }
  ExpectBalanced();
}

TEST_F(ModuleOnKernel, LibraryOpenedByTheProgramJoinsTheNextBuild) {
  Load(std::string(SCCP_RUNTIME_FIXTURES) + "/libs_O0");
  Invoke("InitializeMetaData");
  EXPECT_TRUE(Invoke("HasMetaDataSupport").booleanresult());
  auto before = ReportFunctions(Invoke("GetXMLData").stringresult());
  EXPECT_EQ(before.count("linked_add"), 1u);  // the program's own library, found from the start
  EXPECT_EQ(before.count("plugin_mul"), 0u);  // opened only while the program runs
  RunToEnd();
  Invoke("RefreshMetaData");
  Invoke("InitializeMetaData");
  Invoke("RefreshMetaData");
  auto after = ReportFunctions(Invoke("GetXMLData").stringresult());
  ASSERT_EQ(after.count("plugin_mul"), 1u);
  EXPECT_EQ(after["plugin_mul"].first, after["plugin_mul"].second);
  EXPECT_EQ(after["plugin_constructor"].first, after["plugin_constructor"].second);  // ran inside dlopen
  EXPECT_EQ(after["plugin_never"].first, 0);
  EXPECT_EQ(after["linked_add"].first, after["linked_add"].second);
  EXPECT_EQ(after["never_called"].first, 0);
  ExpectBalanced();
}

}  // namespace
