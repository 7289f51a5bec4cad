// tarncov run as a child process on the runtime fixtures. Its reports are
// compared with what the coverage module serves a front end that drives
// tarn-host directly (the oracle's FrontEnd), its counts with an independent
// reading of that report.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/launch_settings.h"
#include "ide/tdp/tarnRPC.pb.h"
#include "tests/debugger_oracle/oracle_support.h"
#include "tests/debugger_remote/gdbserver_process.h"
#include "tests/debugger_remote/qemu_process.h"
#include "tests/support/test_files.h"
#include "tests/support/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tdp::DebugCommand;

const std::string kFixtures = std::string(SCCP_FIXTURES) + "/runtime/";

using testing_files::ReadFile;
using testing_files::TempDir;
using testing_files::WriteFile;

// Names of the entries of `dir`, sorted.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// How a shell starts tarncov, where a case needs it.
struct ChildSetup {
  bool own_process_group = false;   // as a job of its own (a terminal's Ctrl-C goes to the group)
  std::vector<int> ignored_signals;  // as under nohup or `trap '' SIG`
};

// A fork child's dispositions and group as `setup` says.
void ApplySetup(const ChildSetup& setup) {
  if (setup.own_process_group) ::setpgid(0, 0);
  for (int s : setup.ignored_signals) ::signal(s, SIG_IGN);
}

// tarncov as a child process: standard output and error into files of
// `dir`, standard input /dev/null, TMPDIR `dir`/tmp (so the private host's
// folder can be looked for). Killed at destruction if still running.
class Tool {
 public:
  // `cwd`: the folder tarncov runs in (empty: this process's).
  Tool(const std::vector<std::string>& args, const std::string& dir, const std::string& cwd = "",
       const ChildSetup& setup = {})
      : out_(dir + "/tool.out"), err_(dir + "/tool.err") {
    fs::create_directories(dir + "/tmp");
    std::vector<std::string> argv_text = {TARNCOV_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string tmpdir = dir + "/tmp";
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(98);
      ApplySetup(setup);
      ::execv(argv[0], argv.data());
      ::_exit(99);
    }
    for (int fd : {out, err, in}) ::close(fd);
  }
  ~Tool() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // The exit code, or 1000 + the signal that killed tarncov itself;
  // INT_MIN when it has not ended within `timeout_ms` (it is then killed).
  int Wait(int timeout_ms = 60000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() >= deadline) return INT_MIN;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct ToolResult {
  int status = 0;
  std::string out, err;
};

ToolResult RunTool(const std::vector<std::string>& args, const std::string& dir, const std::string& cwd = "") {
  Tool tool(args, dir, cwd);
  ToolResult r;
  r.status = tool.Wait();
  r.out = tool.Out();
  r.err = tool.Err();
  return r;
}

#define ASSERT_OK(reply) ASSERT_FALSE((reply).failed()) << (reply).failure_reason()

// The report the module serves a front end that drives its own tarn-host
// through the same session: the independent record tarncov's must equal.
void ServedReport(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                  std::string& xml) {
  oracle::HostProcess host(TARN_HOST_PATH, dir);
  ASSERT_TRUE(host.started());
  std::string error;
  std::unique_ptr<TssClient> client = host.Connect(error);
  ASSERT_NE(client, nullptr) << error;
  oracle::FrontEnd front(std::move(client));
  ASSERT_OK(front.OpenSession({"ServiceCodeCoveragePlugin"}, {"stdout=" + dir + "/program.out"}));
  host::LaunchSettings launch;
  launch.args = args;
  ASSERT_OK(front.LoadModule(program, host::FormatLaunchSettings(launch)));
  ASSERT_OK(front.Call("HasMetaDataSupport"));
  ASSERT_OK(front.Call("InitializeMetaData"));
  const bool on = true;
  ASSERT_OK(front.Call("Enable", &on));
  ASSERT_OK(front.Execute(tdp::GO));
  DebugCommand end;
  ASSERT_TRUE(front.NextEvent(DebugCommand::NOTIFY_EVENT, end));
  for (const char* method : {"RefreshMetaData", "InitializeMetaData", "RefreshMetaData"}) ASSERT_OK(front.Call(method));
  const DebugCommand reply = front.Call("GetXMLData");
  ASSERT_OK(reply);
  xml = reply.GetExtension(tarnRPC::rpc_invoke_ext).stringresult();
  ASSERT_OK(front.Simple(DebugCommand::CLOSE_SESSION));
  ASSERT_OK(front.Simple(DebugCommand::TERMINATE_SERVER));
  EXPECT_EQ(host.WaitExit(20000), 0);
}

// The program's counts as the report's <program> element gives them.
void ProgramCounts(const std::string& xml, unsigned& executed, unsigned& total) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(xml, m, std::regex("<program><name>[^<]*</name><execCount>(\\d+)</execCount>"
                                                   "<totalCount>(\\d+)</totalCount>")))
      << xml.substr(0, 300);
  executed = static_cast<unsigned>(std::stoul(m[1]));
  total = static_cast<unsigned>(std::stoul(m[2]));
}

// The last line of `text` (without its line end).
std::string LastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// The summary at the end of a run's standard error: from its heading on.
std::string SummaryPart(const std::string& err) {
  const size_t at = err.rfind("Module ");
  return at == std::string::npos ? "" : err.substr(at);
}

// Two saved reports for the report and merge commands: the exit_code
// fixture's, and the control fixture's in two runs that take different
// paths (no arguments: it returns at once; a stop file that exists: the
// loop is passed over and it returns 0).
class SavedReports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string d = dir_->path();
    WriteFile(d + "/stop", "");
    struct Run {
      std::string name;
      std::vector<std::string> program;
      int status;
    } runs[] = {{"exit_code", {kFixtures + "exit_code_O0"}, 3},
                {"control_a", {kFixtures + "control_O0"}, 2},
                {"control_b", {kFixtures + "control_O0", d + "/none", d + "/stop"}, 0}};
    for (const Run& r : runs) {
      fs::create_directories(d + "/" + r.name);
      std::vector<std::string> args = {"run", "--xml", d + "/" + r.name + ".xml", "--json", d + "/" + r.name + ".json",
                                       "--"};
      args.insert(args.end(), r.program.begin(), r.program.end());
      const ToolResult result = RunTool(args, d + "/" + r.name);
      ASSERT_EQ(result.status, r.status) << result.err;
      summaries_[r.name] = SummaryPart(result.err);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Saved(const std::string& name) { return dir_->path() + "/" + name + ".xml"; }

  static TempDir* dir_;
  static std::map<std::string, std::string> summaries_;
};
TempDir* SavedReports::dir_ = nullptr;
std::map<std::string, std::string> SavedReports::summaries_;

TEST(TarncovRun, ReportsAndSummaryAreWhatTheModuleServed) {
  TempDir dir;
  const std::string program = kFixtures + "exit_code_O0";
  fs::create_directories(dir.path() + "/served");
  std::string served;
  ASSERT_NO_FATAL_FAILURE(ServedReport(program, {}, dir.path() + "/served", served));

  const std::string xml = dir.path() + "/r.xml", json = dir.path() + "/s.json";
  const ToolResult r = RunTool({"run", "--xml", xml, "--json", json, "--", program}, dir.path());
  EXPECT_EQ(r.status, 3) << r.err;
  // The program's output passes through alone: nothing of the host's.
  EXPECT_EQ(r.out, "leaving with 3\n");
  EXPECT_EQ(ReadFile(xml), served);
  // The private host's folder is gone.
  EXPECT_TRUE(Entries(dir.path() + "/tmp").empty());

  unsigned executed = 0, total = 0;
  ASSERT_NO_FATAL_FAILURE(ProgramCounts(served, executed, total));
  ASSERT_GT(total, executed);
  std::smatch m;
  const std::string last = LastLine(r.err);
  ASSERT_TRUE(std::regex_match(last, m, std::regex("TOTAL +(\\d+) +(\\d+) +(\\d+\\.\\d)%"))) << r.err;
  EXPECT_EQ(std::stoul(m[1]), total);
  EXPECT_EQ(std::stoul(m[2]), executed);
  const unsigned tenths = executed * 1000 / total;
  EXPECT_EQ(m[3].str(), std::to_string(tenths / 10) + "." + std::to_string(tenths % 10));

  // The JSON summary against the report's steps read on their own.
  std::vector<oracle::ReportStep> steps;
  std::string error;
  ASSERT_TRUE(oracle::ParseReportSteps(served, steps, error)) << error;
  std::map<std::string, std::pair<size_t, size_t>> lines_per_file;  // file -> lines, executed lines
  for (const auto& [key, ran] : oracle::ExecutedLines(steps)) {
    ++lines_per_file[key.first].first;
    lines_per_file[key.first].second += ran ? 1 : 0;
  }
  const nlohmann::json doc = nlohmann::json::parse(ReadFile(json), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << ReadFile(json);
  EXPECT_EQ(doc["program"], program);
  EXPECT_EQ(doc["totals"]["steps"], total);
  EXPECT_EQ(doc["totals"]["executed_steps"], executed);
  std::map<std::string, std::pair<size_t, size_t>> json_lines;
  for (const auto& f : doc["files"])
    json_lines[oracle::CanonicalPath(f["path"])] = {f["lines"].get<size_t>(), f["executed_lines"].get<size_t>()};
  EXPECT_EQ(json_lines, lines_per_file);
}

// The executed and total count of every step of a report, by its place.
std::map<std::string, std::pair<unsigned, unsigned>> StepCounts(const std::string& xml) {
  std::vector<oracle::ReportStep> steps;
  std::string error;
  EXPECT_TRUE(oracle::ParseReportSteps(xml, steps, error)) << error;
  std::map<std::string, std::pair<unsigned, unsigned>> counts;
  for (const oracle::ReportStep& s : steps)
    counts[s.file + ":" + std::to_string(s.line) + ":" + std::to_string(s.column)] = {s.exec_count, s.total_count};
  return counts;
}

// A program that Debian's gdbserver holds, covered over the remote protocol,
// gives the report and the exit code of the same program run by the host
// itself.
TEST(TarncovRun, CoversAProgramAGdbserverRuns) {
  if (!dbg::rsp::testing::GdbserverProcess::Available()) GTEST_SKIP() << "no gdbserver";
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"exit_code_O0", {}, 3},
      {"exit_code_O2", {}, 3},
      {"crash_O0", {}, 128 + SIGSEGV},
      {"control_O0", {"/nonexistent/marker", "/"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    TempDir dir;
    const std::string program = kFixtures + c.program;
    std::vector<std::string> local = {"run", "--xml", dir.path() + "/local.xml", "--", program};
    local.insert(local.end(), c.args.begin(), c.args.end());
    const ToolResult native = RunTool(local, dir.path());
    ASSERT_EQ(native.status, c.status) << native.err;

    dbg::rsp::testing::GdbserverProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(program, c.args, error)) << error;
    const ToolResult remote = RunTool({"run", "--xml", dir.path() + "/remote.xml", "--target",
                                       "remote:127.0.0.1:" + std::to_string(server.port()), "--program", program},
                                      dir.path());
    EXPECT_EQ(remote.status, c.status) << remote.err;
    const auto expected = StepCounts(ReadFile(dir.path() + "/local.xml"));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(StepCounts(ReadFile(dir.path() + "/remote.xml")), expected);
  }
}

// Firmware that qemu-system-arm runs on an emulated Cortex-M3 board, its
// semihosting on the debugger: covered over the remote protocol, its
// output and exit code are tarncov's, and the report shows what its
// output says ran (the SysTick handler and the loop, not the branch for
// negative values, not the function nothing calls).
TEST(TarncovRun, CoversFirmwareQemuRuns) {
  if (!dbg::rsp::testing::QemuProcess::Available()) GTEST_SKIP() << "no qemu-system-arm";
  for (const char* level : {"O0", "O2"}) {
    SCOPED_TRACE(level);
    const std::string firmware = std::string(SCCP_FIXTURES) + "/firmware/counter_" + level + ".elf";
    if (!std::ifstream(firmware).good()) GTEST_SKIP() << "no firmware (arm-none-eabi toolchain missing)";
    TempDir dir;
    dbg::rsp::testing::QemuProcess qemu;
    std::string error;
    ASSERT_TRUE(qemu.StartListening(firmware, error)) << error;
    const ToolResult run = RunTool({"run", "--xml", dir.path() + "/fw.xml", "--target",
                                    "remote:127.0.0.1:" + std::to_string(qemu.port()), "--program", firmware},
                                   dir.path());
    EXPECT_EQ(run.status, 42) << run.err;
    // The semihosting console (SYS_WRITE0) is the debugger's standard
    // error: qemu sends it as writes to descriptor 2. The summary follows.
    EXPECT_EQ(run.out, "") << run.err;
    EXPECT_EQ(run.err.rfind("evens 5\nticks 5\n", 0), 0u) << run.err;
    std::vector<oracle::ReportStep> steps;
    ASSERT_TRUE(oracle::ParseReportSteps(ReadFile(dir.path() + "/fw.xml"), steps, error)) << error;
    // Report lines by the statement they hold, and whether they ran.
    const std::map<std::string, bool> expected = {
        {"if (++ticks == kTicks) {", true},
        {"if (value % 2 == 0) return 2;", true},
        {"sh_write0(\"negative\\n\");", false},
        {"sh_write0(\"never called\\n\");", false},
        {"return 42;", true},
    };
    std::vector<std::string> source;
    {
      std::ifstream in(std::string(FIRMWARE_SOURCE_DIR) + "/counter.c");
      for (std::string line; std::getline(in, line);) source.push_back(line);
    }
    for (const auto& [statement, ran] : expected) {
      SCOPED_TRACE(statement);
      int line = 0;
      for (std::size_t i = 0; i < source.size() && line == 0; ++i)
        if (source[i].find(statement) != std::string::npos) line = static_cast<int>(i) + 1;
      ASSERT_NE(line, 0) << "the fixture no longer has the statement";
      bool found = false, executed = false;
      for (const oracle::ReportStep& s : steps) {
        if (s.line != line || s.file.find("counter.c") == std::string::npos) continue;
        found = true;
        executed = executed || s.exec_count > 0;
      }
      EXPECT_TRUE(found);
      EXPECT_EQ(executed, ran);
    }
  }
}

// A firmware on newlib's C library: its standard output and error reach
// tarncov's own, apart, and exit() ends the run with its code.
TEST(TarncovRun, FirmwareStreamsAndExitCodeThroughSemihosting) {
  if (!dbg::rsp::testing::QemuProcess::Available()) GTEST_SKIP() << "no qemu-system-arm";
  const std::string firmware = std::string(SCCP_FIXTURES) + "/firmware/stdio_O0.elf";
  if (!std::ifstream(firmware).good()) GTEST_SKIP() << "no firmware (arm-none-eabi toolchain missing)";
  TempDir dir;
  dbg::rsp::testing::QemuProcess qemu;
  std::string error;
  ASSERT_TRUE(qemu.StartListening(firmware, error)) << error;
  const ToolResult run = RunTool({"run", "--quiet", "--target", "remote:127.0.0.1:" + std::to_string(qemu.port()),
                                  "--program", firmware},
                                 dir.path());
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.out, "hello 42\nunbuffered line\n");
  EXPECT_EQ(run.err, "to stderr\n");
}

// No server where --target points: the program cannot be covered, and the
// message names the address.
TEST(TarncovRun, ARemoteTargetThatIsNotThereIsAClearError) {
  TempDir dir;
  const std::uint16_t port = testing_net::UnusedLoopbackPort();  // nothing listens there
  ASSERT_NE(port, 0);
  const std::string target = "remote:127.0.0.1:" + std::to_string(port);
  const ToolResult r =
      RunTool({"run", "--target", target, "--program", kFixtures + "exit_code_O0"}, dir.path());
  EXPECT_EQ(r.status, 126) << r.err;
  EXPECT_NE(r.err.find("cannot cover"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(target.substr(7)), std::string::npos) << r.err;
  EXPECT_TRUE(Entries(dir.path() + "/tmp").empty());
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" stands for the test's folder
  int status;
  const char* err;  // a text the error output holds
  bool in_dir = false;  // tarncov runs in the test's folder
};

TEST(TarncovRun, ExitCodes) {
  const std::string control = kFixtures + "control_O0";
  const ExitCase cases[] = {
      {"program's exit code", {"--", kFixtures + "exit_code_O0"}, 3, ""},
      {"killed by a signal", {"--", kFixtures + "crash_O0"}, 128 + SIGSEGV, "SIGSEGV"},
      {"threshold missed", {"--fail-under", "100", "--", control, "{dir}/none", "{dir}/stop"}, 124,
       "below --fail-under 100"},
      {"threshold met", {"--fail-under", "20", "--", control, "{dir}/none", "{dir}/stop"}, 0, ""},
      // Relative names: the program ends only if it runs in tarncov's folder.
      {"runs where tarncov runs", {"--", control, "none", "stop"}, 0, "", true},
      {"a relative program path", {"--", "./copy_of_exit_code"}, 3, "", true},
      {"program's failure wins", {"--fail-under", "100", "--", kFixtures + "exit_code_O0"}, 3, "below --fail-under"},
      {"missing program", {"--", "{dir}/no_such_program"}, 127, "no_such_program"},
      {"name not in PATH", {"--", "no_such_program_in_path"}, 127, "not found in PATH"},
      {"not executable", {"--", "{dir}/stop"}, 126, "not an executable"},
      {"a folder", {"--", "{dir}"}, 126, "is a folder"},
      {"no debug line information", {"--", "/bin/true"}, 126, "cannot cover /bin/true"},
      {"unknown option", {"--no-such-option", "--", "/bin/true"}, 125, "unknown option"},
      {"no program", {"--xml", "{dir}/r.xml"}, 125, "run needs a program"},
      // A remote server runs the program: its ELF file is only read here.
      {"missing ELF file", {"--target", "remote:127.0.0.1:9", "--program", "{dir}/fw.elf"}, 127, "fw.elf"},
      {"ELF file a folder", {"--target", "remote:127.0.0.1:9", "--program", "{dir}"}, 126, "not a readable file"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.path() + "/stop", "");
    fs::copy_file(kFixtures + "exit_code_O0", dir.path() + "/copy_of_exit_code");
    std::vector<std::string> args = {"run"};
    for (std::string a : c.args) {
      if (a.rfind("{dir}", 0) == 0) a = dir.path() + a.substr(5);
      args.push_back(a);
    }
    const ToolResult r = RunTool(args, dir.path(), c.in_dir ? dir.path() : "");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(Entries(dir.path() + "/tmp").empty());
  }
}

// The pids of `pid`'s children (over all its threads).
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream list(ReadFile(task.path().string() + "/children"));
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// Waits until tarncov's host (its child) runs the program `name` (the
// host's child, past its exec); false after 30 s.
bool WaitForProgram(pid_t tool, const std::string& name, pid_t& host, pid_t& program) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    const std::vector<pid_t> children = Children(tool);
    const std::vector<pid_t> programs = children.empty() ? std::vector<pid_t>() : Children(children[0]);
    std::error_code ec;
    if (!programs.empty() &&
        fs::read_symlink("/proc/" + std::to_string(programs[0]) + "/exe", ec).filename() == name) {
      host = children[0];
      program = programs[0];
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// True when `pid` has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

TEST(TarncovRun, AHostThatDiesIsAToolError) {
  TempDir dir;
  const std::string stop = dir.path() + "/stop";
  Tool tool({"run", "--xml", dir.path() + "/r.xml", "--", kFixtures + "control_O0", dir.path() + "/none", stop},
            dir.path());
  pid_t host = -1, program = -1;
  ASSERT_TRUE(WaitForProgram(tool.pid(), "control_O0", host, program)) << tool.Err();
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  const int status = tool.Wait(30000);
  WriteFile(stop, "");  // a program the dead host left behind ends too
  EXPECT_EQ(status, 125);
  EXPECT_NE(tool.Err().find("the debugger host was killed by signal 9"), std::string::npos) << tool.Err();
  EXPECT_FALSE(fs::exists(dir.path() + "/r.xml"));
  EXPECT_TRUE(Entries(dir.path() + "/tmp").empty());
}

// The state letter of process `pid` ('S' sleeping, 't' stopped by its
// tracer, ...), or 0 when it is gone.
char ProcessState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A run ended by a signal still reports what ran: SIGTERM or SIGHUP sent to
// tarncov alone (a CI job's timeout, a closed terminal) ends the program
// after its coverage so far is read; a Ctrl-C in the terminal (SIGINT to the
// whole job) reaches the program, which ends by it as it would without
// tarncov. Either way the host and the program are gone afterwards and the
// exit code is 128 + the signal.
TEST(TarncovRun, ASignalEndsTheRunAndKeepsWhatRan) {
  struct Case {
    int signal_number;
    bool to_the_job;     // the whole process group, as a terminal sends it
    const char* message;  // in tarncov's standard error
  };
  const Case cases[] = {
      {SIGTERM, false, "interrupted by Terminated"},
      {SIGHUP, false, "interrupted by Hangup"},
      {SIGINT, true, "Program terminated by signal SIGINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal_number);
    TempDir dir;
    const std::string stop = dir.path() + "/stop";
    Tool tool({"run", "--xml", dir.path() + "/r.xml", "--", kFixtures + "control_O0", dir.path() + "/none", stop},
              dir.path(), "", ChildSetup{true, {}});
    pid_t host = -1, program = -1;
    ASSERT_TRUE(WaitForProgram(tool.pid(), "control_O0", host, program)) << tool.Err();
    // Running its loop (asleep between ticks), not held at its start.
    const auto running_by = Clock::now() + std::chrono::seconds(30);
    while (ProcessState(program) != 'S' && Clock::now() < running_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(c.to_the_job ? ::kill(-tool.pid(), c.signal_number) : ::kill(tool.pid(), c.signal_number), 0);
    const int status = tool.Wait(30000);
    EXPECT_EQ(status, 128 + c.signal_number) << tool.Err();
    EXPECT_NE(tool.Err().find(c.message), std::string::npos) << tool.Err();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!(Ended(host) && Ended(program)) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Ended(host));
    EXPECT_TRUE(Ended(program));
    WriteFile(stop, "");
    // The report holds the loop's tick, not what only the end would run.
    std::vector<oracle::ReportStep> steps;
    std::string error;
    ASSERT_TRUE(oracle::ParseReportSteps(ReadFile(dir.path() + "/r.xml"), steps, error)) << error << tool.Err();
    // control.c: tick() on line 11, never_called() on line 13.
    std::map<int, bool> ran;
    for (const auto& step : steps)
      if (fs::path(step.file).filename() == "control.c") ran[step.line] = ran[step.line] || step.exec_count > 0;
    EXPECT_TRUE(ran[11]);
    EXPECT_FALSE(ran[13]);
    EXPECT_TRUE(Entries(dir.path() + "/tmp").empty());
  }
}

// A remote server that goes away mid-run ends the run as killed; the
// debugger's reason is shown and the report keeps what ran until then.
TEST(TarncovRun, ALostRemoteServerEndsTheRunWithItsReasonAndWhatRan) {
  if (!dbg::rsp::testing::GdbserverProcess::Available()) GTEST_SKIP() << "no gdbserver";
  TempDir dir;
  dbg::rsp::testing::GdbserverProcess server;
  std::string error;
  const std::string program = kFixtures + "control_O0";
  ASSERT_TRUE(server.Start(program, {dir.path() + "/none", dir.path() + "/stop"}, error)) << error;
  Tool tool({"run", "--xml", dir.path() + "/r.xml", "--target", "remote:127.0.0.1:" + std::to_string(server.port()),
             "--program", program},
            dir.path());
  // The program, gdbserver's child, running its loop (asleep between ticks).
  pid_t child = -1;
  const auto running_by = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < running_by) {
    const std::vector<pid_t> children = Children(server.pid());
    if (!children.empty() && ProcessState(children[0]) == 'S') {
      child = children[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(child, 0) << tool.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Stop();
  const int status = tool.Wait(30000);
  // The program, no longer traced, is not left behind.
  ::kill(child, SIGKILL);
  EXPECT_EQ(status, 128 + SIGKILL) << tool.Err();
  EXPECT_NE(tool.Err().find("[debugger] remote: the run ended, the connection to the server is lost"),
            std::string::npos)
      << tool.Err();
  std::vector<oracle::ReportStep> steps;
  ASSERT_TRUE(oracle::ParseReportSteps(ReadFile(dir.path() + "/r.xml"), steps, error)) << error << tool.Err();
  // control.c: tick() on line 11, never_called() on line 13.
  std::map<int, bool> ran;
  for (const auto& step : steps)
    if (fs::path(step.file).filename() == "control.c") ran[step.line] = ran[step.line] || step.exec_count > 0;
  EXPECT_TRUE(ran[11]);
  EXPECT_FALSE(ran[13]);
}

// A program starts with the signal dispositions the user's shell gave
// tarncov (ignored ones stay ignored, nothing blocked), not those of
// tarncov or its host (which ignore SIGPIPE): its output equals a native
// run started the same way.
TEST(TarncovRun, TheProgramStartsWithTheShellsSignalDispositions) {
  const std::vector<std::vector<int>> ignored_sets = {{}, {SIGHUP}, {SIGPIPE, SIGUSR1}};
  for (const std::vector<int>& ignored : ignored_sets) {
    SCOPED_TRACE(::testing::PrintToString(ignored));
    TempDir dir;
    const std::string program = kFixtures + "dispositions_O0";
    // Natively, started the same way.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t native = ::fork();
    if (native == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ApplySetup(ChildSetup{false, ignored});
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(99);
    }
    ::close(fds[1]);
    std::string expected;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) expected.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(native, nullptr, 0);
    ASSERT_FALSE(expected.empty());

    Tool tool({"run", "--quiet", "--", program}, dir.path(), "", ChildSetup{false, ignored});
    EXPECT_EQ(tool.Wait(), 0) << tool.Err();
    EXPECT_EQ(tool.Out(), expected);
  }
}

// What --include, --exclude, --language and --quiet change in the report the
// module serves and in what tarncov prints.
TEST(TarncovRun, SessionOptionsReachTheModule) {
  const struct Case {
    const char* name;
    std::vector<std::string> options;
    std::set<std::string> files;  // base names of the report's steps' files
    const char* step_name;        // how the first step's name begins
  } cases[] = {
      {"default", {}, {"exit_code.c", "fixture.h"}, "Line "},
      {"exclude", {"--exclude", "*/fixture.h"}, {"exit_code.c"}, "Line "},
      {"include wins over exclude", {"--exclude", "*", "--include", "*/fixture.h"}, {"fixture.h"}, "Line "},
      {"German", {"--language", "DEU", "--quiet"}, {"exit_code.c", "fixture.h"}, "Zeile "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"run", "--xml", dir.path() + "/r.xml"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--", kFixtures + "exit_code_O0"});
    const ToolResult r = RunTool(args, dir.path());
    EXPECT_EQ(r.status, 3) << r.err;
    std::vector<oracle::ReportStep> steps;
    std::string error;
    ASSERT_TRUE(oracle::ParseReportSteps(ReadFile(dir.path() + "/r.xml"), steps, error)) << error;
    ASSERT_FALSE(steps.empty());
    std::set<std::string> files;
    for (const oracle::ReportStep& s : steps) files.insert(fs::path(s.file).filename().string());
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(steps[0].name.rfind(c.step_name, 0), 0u) << steps[0].name;
    const bool quiet = std::find(c.options.begin(), c.options.end(), "--quiet") != c.options.end();
    EXPECT_EQ(r.err.empty(), quiet) << r.err;
  }
}

TEST(TarncovRun, ConnectsToARunningHostAndLeavesItServing) {
  TempDir dir;
  const std::string program = kFixtures + "exit_code_O0";
  fs::create_directories(dir.path() + "/host");
  oracle::HostProcess host(TARN_HOST_PATH, dir.path() + "/host");
  ASSERT_TRUE(host.started());
  std::string error;
  ASSERT_NE(host.Connect(error), nullptr) << error;  // serving

  std::string previous;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string xml = dir.path() + "/r" + std::to_string(round) + ".xml";
    const ToolResult r =
        RunTool({"run", "--connect", dir.path() + "/host/frontend.sock", "--xml", xml, "--", program}, dir.path());
    EXPECT_EQ(r.status, 3) << r.err << host.Log();
    unsigned executed = 0, total = 0;
    ASSERT_NO_FATAL_FAILURE(ProgramCounts(ReadFile(xml), executed, total));
    EXPECT_GT(executed, 0u);
    if (round == 1) {
      EXPECT_EQ(ReadFile(xml), previous);
    }
    previous = ReadFile(xml);
    EXPECT_EQ(host.WaitExit(0), -1) << "the host given to --connect was ended";
  }
}

// tarn-host serving on a loopback TCP port of its choice; its messages in
// `dir`/host.log. Killed at destruction.
class TcpHost {
 public:
  explicit TcpHost(const std::string& dir) : log_(dir + "/host.log") {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 2);
      ::execl(TARN_HOST_PATH, TARN_HOST_PATH, "--tcp", "0", static_cast<char*>(nullptr));
      ::_exit(99);
    }
  }
  ~TcpHost() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The port and token file the host printed; false when it did not within 20 s.
  bool Serving(std::string& port, std::string& token_file) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::smatch m;
    while (Clock::now() < deadline) {
      const std::string log = ReadFile(log_);
      if (std::regex_search(log, m, std::regex("serving on 127\\.0\\.0\\.1:(\\d+) \\(access token in ([^)]+)\\)"))) {
        port = m[1];
        token_file = m[2];
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

TEST(TarncovRun, ConnectsOverTcpWithTheHostsAccessToken) {
  TempDir dir;
  TcpHost host(dir.path());
  std::string port, token_file;
  ASSERT_TRUE(host.Serving(port, token_file)) << host.Log();
  const std::string program = kFixtures + "exit_code_O0";
  WriteFile(dir.path() + "/wrong.token", std::string(64, '0') + "\n");
  const struct Case {
    const char* name;
    std::vector<std::string> connect;
    int status;
    const char* err;
  } cases[] = {
      {"default token file", {"--connect", "127.0.0.1:" + port}, 3, ""},
      {"token file given", {"--connect", "localhost:" + port, "--token-file", token_file}, 3, ""},
      {"wrong token", {"--connect", "127.0.0.1:" + port, "--token-file", dir.path() + "/wrong.token"}, 125,
       "is the access token right?"},
      {"no token file", {"--connect", "127.0.0.1:" + port, "--token-file", dir.path() + "/none"}, 125,
       "cannot read the access token file"},
      {"not loopback", {"--connect", "example.org:" + port}, 125, "loopback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.connect.begin(), c.connect.end());
    args.insert(args.end(), {"--", program});
    const ToolResult r = RunTool(args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err << host.Log();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// On a terminal a progress line (rewritten in place) shows the time the
// program has run; --quiet shows none.
TEST(TarncovRun, ProgressLineOnATerminal) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    TempDir dir;
    const std::string stop = dir.path() + "/stop";
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::string> args = {TARNCOV_PATH, "run"};
      if (quiet) args.push_back("--quiet");
      args.insert(args.end(), {"--", kFixtures + "control_O0", dir.path() + "/none", stop});
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(99);
    }
    // The program runs until the progress line is seen (quiet: for 2.5 s),
    // whatever the start-up took.
    const std::string progress = "\r\033[Ktarncov: " + kFixtures + "control_O0 running, 1 s";
    const auto start = Clock::now();
    std::string screen;
    bool stopped = false;
    for (;;) {
      struct pollfd p = {master, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // the terminal's last user has gone
        screen.append(buffer, static_cast<size_t>(n));
      }
      const auto elapsed = Clock::now() - start;
      if (!stopped && (quiet ? elapsed > std::chrono::milliseconds(2500)
                             : screen.find(progress) != std::string::npos || elapsed > std::chrono::seconds(30))) {
        WriteFile(stop, "");
        stopped = true;
      }
    }
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_EQ(screen.find(progress) != std::string::npos, !quiet) << screen;
    if (!quiet) {
      // Cleared before the summary.
      EXPECT_NE(screen.find("\r\033[KModule"), std::string::npos) << screen;
    }
  }
}

TEST(TarncovRun, LiveRefreshesShowCoverageWhileTheProgramRuns) {
  TempDir dir;
  const std::string stop = dir.path() + "/stop";
  Tool tool({"run", "--live", "0.2", "--", kFixtures + "control_O0", dir.path() + "/none", stop}, dir.path());
  // Not a terminal: one line per refresh, with the counts of the tree; the
  // program ends only once one is there, so it came while the program ran.
  const std::regex live("tarncov: \\d+ s: (\\d+\\.\\d)% of (\\d+) steps executed\n");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!std::regex_search(tool.Err(), live) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteFile(stop, "");
  ASSERT_EQ(tool.Wait(), 0) << tool.Err();
  const std::string err = tool.Err();
  EXPECT_EQ(err.find('\r'), std::string::npos) << "a progress line where no terminal is";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, live)) << err;
  EXPECT_NE(m[1].str(), "0.0") << "the refresh read no hits of the running program";
  const std::string total = LastLine(err);
  EXPECT_NE(total.find(" " + m[2].str() + " "), std::string::npos) << "the live total differs from the end's: " << err;
}

TEST(TarncovRun, WithoutItsHostBesideItSaysWhereItBelongs) {
  TempDir dir;
  const std::string moved = dir.path() + "/tarncov";
  fs::copy_file(TARNCOV_PATH, moved);
  fs::create_directories(dir.path() + "/tmp");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open((dir.path() + "/moved.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::setenv("TMPDIR", (dir.path() + "/tmp").c_str(), 1);
    const std::string program = kFixtures + "exit_code_O0";
    ::execl(moved.c_str(), moved.c_str(), "run", "--", program.c_str(), static_cast<char*>(nullptr));
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 125);
  const std::string err = ReadFile(dir.path() + "/moved.err");
  EXPECT_NE(err.find("cannot start the debugger host " + dir.path() + "/tarn-host"), std::string::npos) << err;
  EXPECT_NE(err.find("tarn-host belongs next to tarncov"), std::string::npos) << err;
  EXPECT_TRUE(Entries(dir.path() + "/tmp").empty());
}

// Command lines tarncov refuses before it starts anything: exit 125 and a
// message that says what to give instead; --help exits 0.
TEST(TarncovCommandLine, RefusedWithAHint) {
  const struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in the error output (in the standard output for --help)
  } cases[] = {
      {{}, 0, "Exit codes:"},
      {{"run", "--help"}, 0, "tarncov run [options] -- PROGRAM"},
      {{"cover", "x"}, 125, "give run, report or merge"},
      {{"run", "--fail-under", "101", "--", "/bin/true"}, 125, "a percent from 0 to 100"},
      {{"run", "--fail-under=abc", "--", "/bin/true"}, 125, "a percent from 0 to 100"},
      {{"run", "--live", "0", "--", "/bin/true"}, 125, "--live needs seconds"},
      {{"run", "--language", "FRA", "--", "/bin/true"}, 125, "ENU (English) or DEU (German)"},
      {{"run", "--connect", "/tmp/s", "--language", "DEU", "--", "/bin/true"}, 125, "tarn-host --language DEU"},
      {{"run", "--token-file", "t", "--connect", "/tmp/s", "--", "/bin/true"}, 125, "goes with --connect HOST:PORT"},
      {{"run", "--xml"}, 125, "--xml needs a value"},
      {{"run", "--target", "qemu", "--program", "fw.elf"}, 125, "linux (the default) or remote:HOST:PORT"},
      {{"run", "--target", "remote:1234", "--program", "fw.elf"}, 125, "needs a host and a port"},
      {{"run", "--target", "remote:localhost:0", "--program", "fw.elf"}, 125, "needs a host and a port"},
      {{"run", "--target", "remote:localhost:12x", "--program", "fw.elf"}, 125, "needs a host and a port"},
      {{"run", "--target", "remote:localhost:1234"}, 125, "give its ELF file with --program FILE"},
      {{"run", "--target", "remote:localhost:1234", "--program", "fw.elf", "--", "/bin/true"}, 125,
       "and nothing after it"},
      {{"run", "--program", "fw.elf", "--", "/bin/true"}, 125, "--program goes with --target remote"},
      {{"report", "a.xml", "b.xml"}, 125, "report takes one XML report"},
      {{"report", "a.xml", "--include", "*"}, 125, "--include does not apply to 'report'"},
      {{"merge", "a.xml", "b.xml"}, 125, "-o OUT.xml"},
      {{"merge", "a.xml", "-o", "m.xml"}, 125, "two or more"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const ToolResult r = RunTool(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

TEST_F(SavedReports, ReportWritesTheFormatsOfASavedReport) {
  TempDir dir;
  const std::string d = dir.path();
  const ToolResult r = RunTool({"report", Saved("exit_code"), "--xml", d + "/copy.xml", "--json", d + "/s.json",
                                "--lcov", d + "/l.info", "--cobertura", d + "/c.xml", "--html", d + "/html"},
                               d);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryPart(r.out), summaries_["exit_code"]);
  EXPECT_NE(r.out.find("tarncov: HTML report written to " + d + "/html/index.html\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(d + "/copy.xml"), ReadFile(Saved("exit_code")));
  EXPECT_EQ(ReadFile(d + "/s.json"), ReadFile(dir_->path() + "/exit_code.json"));
  // Each format is there and names the program's source (its content is
  // the writers' own tests' matter).
  for (const char* file : {"/l.info", "/c.xml", "/html/index.html"})
    EXPECT_NE(ReadFile(d + file).find("exit_code.c"), std::string::npos) << file;

  // --source-root reaches the writers: Cobertura names files relative to it.
  const std::string sources = ReadFile(Saved("exit_code"));
  const size_t at = sources.find("file='");
  ASSERT_NE(at, std::string::npos);
  const fs::path source = sources.substr(at + 6, sources.find('\'', at + 6) - at - 6);
  ASSERT_EQ(RunTool({"report", Saved("exit_code"), "--cobertura", d + "/rel.xml", "--source-root",
                     source.parent_path().parent_path().string()},
                    d)
                .status,
            0);
  const std::string relative = source.parent_path().filename().string() + "/" + source.filename().string();
  EXPECT_NE(ReadFile(d + "/rel.xml").find("filename=\"" + relative + "\""), std::string::npos) << relative;
  // Without it, the folder tarncov runs in is the root (a CI checkout).
  ASSERT_EQ(RunTool({"report", Saved("exit_code"), "--cobertura", d + "/cwd.xml"}, d,
                    source.parent_path().parent_path().string())
                .status,
            0);
  const std::string in_cwd = ReadFile(d + "/cwd.xml");
  EXPECT_NE(in_cwd.find("filename=\"" + relative + "\""), std::string::npos) << relative;
  EXPECT_NE(in_cwd.find("<source>" + source.parent_path().parent_path().string() + "</source>"), std::string::npos);

  EXPECT_EQ(RunTool({"report", Saved("exit_code"), "--fail-under", "100"}, d).status, 124);
  EXPECT_EQ(RunTool({"report", Saved("exit_code"), "--fail-under", "10", "-q"}, d).status, 0);
}

TEST_F(SavedReports, MalformedReportsAreRefusedWithoutAnyOutput) {
  const std::string good = ReadFile(Saved("control_b"));
  struct Bad {
    const char* name;
    std::string content;  // written to bad.xml; none: the file is missing
    bool exists;
    std::string err;
  } cases[] = {
      {"truncated in the middle", good.substr(0, good.size() / 2), true, "at byte"},
      {"last byte missing", good.substr(0, good.size() - 1), true, "at byte " + std::to_string(good.size() - 1)},
      {"not XML", "coverage: 12 of 20\n", true, "at byte 0"},
      {"empty", "", true, "at byte 0"},
      {"missing", "", false, "cannot read"},
  };
  for (const Bad& c : cases) {
    for (const char* command : {"report", "merge"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      TempDir dir;
      const std::string bad = dir.path() + "/in/bad.xml";
      fs::create_directories(dir.path() + "/in");
      fs::create_directories(dir.path() + "/out");
      if (c.exists) WriteFile(bad, c.content);
      const std::string out = dir.path() + "/out/";
      std::vector<std::string> args = {command, Saved("control_b"), bad, "--json", out + "s.json", "--lcov",
                                       out + "l.info", "-o", out + "m.xml"};
      if (std::string(command) == "report") args = {command, bad, "--json", out + "s.json", "--lcov", out + "l.info",
                                                    "--xml", out + "m.xml"};
      const ToolResult r = RunTool(args, dir.path());
      EXPECT_EQ(r.status, 125) << r.err;
      EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_TRUE(Entries(dir.path() + "/out").empty());
    }
  }
}

TEST_F(SavedReports, MergeOfOneProgramsRunsIsTheirUnion) {
  TempDir dir;
  const std::string merged = dir.path() + "/m.xml";
  const ToolResult r = RunTool({"merge", Saved("control_a"), Saved("control_b"), "-o", merged}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Step by step (a line may hold steps of both runs): executed in the
  // joined report when executed in either run.
  auto executed_steps = [](const std::string& xml, std::map<std::string, bool>& out) {
    std::vector<oracle::ReportStep> steps;
    std::string error;
    ASSERT_TRUE(oracle::ParseReportSteps(xml, steps, error)) << error;
    ASSERT_FALSE(steps.empty());
    for (const oracle::ReportStep& s : steps) {
      bool& ran = out[s.file + ":" + std::to_string(s.line) + ":" + std::to_string(s.column) + " " + s.name];
      ran = ran || s.exec_count > 0;
    }
  };
  std::map<std::string, bool> a, b, expected, got;
  ASSERT_NO_FATAL_FAILURE(executed_steps(ReadFile(Saved("control_a")), a));
  ASSERT_NO_FATAL_FAILURE(executed_steps(ReadFile(Saved("control_b")), b));
  ASSERT_NO_FATAL_FAILURE(executed_steps(ReadFile(merged), got));
  for (const auto& [step, ran] : a) expected[step] = ran || b[step];
  EXPECT_EQ(got, expected);
  // Each run alone missed a step the other ran.
  EXPECT_NE(a, expected);
  EXPECT_NE(b, expected);
}

TEST_F(SavedReports, MergeOfDifferentProgramsIsRefused) {
  TempDir dir;
  const std::string merged = dir.path() + "/m.xml";
  const ToolResult r = RunTool({"merge", Saved("exit_code"), Saved("control_b"), "-o", merged}, dir.path());
  EXPECT_EQ(r.status, 125);
  EXPECT_NE(r.err.find("exit_code_O0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("control_O0"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(merged));
}

}  // namespace
