// The remote target against Debian's gdbserver: the runtime fixture
// programs covered by the coverage engine through gdbserver record the same
// statements, end the same way and print the same as under the Linux target
// (the oracle), at -O0 and -O2, with a breakpoint at every statement and at
// block leaders, breakpoints written by the target and gdbserver's own.
// Forked children run unrecorded under the remote target: their statements
// are missing, but the program behaves as it does without a debugger.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "debugger/engine/coverage_engine.h"
#include "debugger/model/code_blocks.h"
#include "debugger/model/object_model.h"
#include "debugger/target/linux/linux_target.h"
#include "debugger/target/remote/remote_target.h"
#include "tests/debugger_remote/gdbserver_process.h"
#include "tests/support/test_files.h"

namespace dbg {
namespace {

using rsp::testing::GdbserverProcess;

// The test passes names with the optimisation level appended, so "fork" at O2 loads
// SCCP_RUNTIME_FIXTURES + "/fork_O2".
std::string Fixture(const std::string& name) { return std::string(SCCP_RUNTIME_FIXTURES) + "/" + name; }

// Gives the canonical path so it compares equal to the paths reported for loaded objects. If
// realpath fails, for example on a missing file, the path comes back unchanged.
std::string RealPathOf(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

// The program's statements and blocks, as the kernel gives them to the
// engine.
struct Program {
  // The canonical path of the program. Cover compares it with the paths the engine and the target
  // hand back.
  std::string path;
  ObjectModel model;
  std::vector<BreakpointBlock> blocks;

  // Stops at the first failing step and returns false. `blocks` is appended to and never cleared,
  // so each Program is loaded once.
  bool Load(const std::string& file, std::string& error) {
    path = RealPathOf(file);
    if (LoadObjectModel(path, ModelOptions(), model, error) != ModelStatus::kOk) return false;
    std::vector<CodeBlock> code;
    CodeBlockStats stats;
    if (!ComputeCodeBlocks(model, code, stats, error)) return false;
    // Each CodeBlock is copied field by field into the BreakpointBlock form the engine takes.
    for (const CodeBlock& b : code) blocks.push_back({b.start, b.end, b.implied, b.next});
    return true;
  }

  // Gathers the addresses of every step of every function with this name, so same-named functions
  // all contribute. The set is empty if there is none.
  std::set<std::uint64_t> AddressesOf(const std::string& function) const {
    std::set<std::uint64_t> out;
    for (const Function& f : model.functions()) {
      if (f.name != function) continue;
      for (const Step& s : model.StepsOf(f))
        for (Address a : model.AddressesOf(s)) out.insert(a);
    }
    return out;
  }
};

struct Outcome {
  ExitStatus exit;
  // Keys are full addresses as the engine returns them for object 0.
  std::set<std::uint64_t> hits;                                // the executable's
  std::map<std::string, std::set<std::uint64_t>> library_hits;  // by file name
  // Names are relative to the fixture folder, for example "+libfoo.so".
  std::vector<std::string> library_events;  // "+name" loaded, "-name" unloaded, in order
  std::string output;
  std::vector<std::string> log;
};

// Runs target's program to its end under the engine, covering the
// executable and the fixture libraries it loads.
Outcome Cover(Target& target, const Program& program, const std::vector<std::string>& args, bool leaders,
              const std::string& stdout_path) {
  Outcome outcome;
  std::map<std::string, std::unique_ptr<Program>> libraries;
  // The trailing "/" keeps the prefix test from matching a sibling folder. It also lets
  // substr(folder.size()) give the bare file name: "/f/libx.so" under "/f/" becomes "libx.so".
  const std::string folder = RealPathOf(SCCP_RUNTIME_FIXTURES) + "/";
  // Called for each loaded object. Returning false leaves that object uncovered, which is the case
  // for anything outside the fixture folder other than the executable.
  CoverageEngine engine(target, [&](const std::string& path, ObjectAddresses& out) {
    const Program* covered = &program;
    if (path != program.path) {
      if (path.compare(0, folder.size(), folder) != 0) return false;
      auto library = std::make_unique<Program>();
      std::string error;
      if (!library->Load(path, error)) return false;
      covered = library.get();
      // Kept in the map so the hits can be collected per library after the run. A second load of
      // the same path replaces the entry.
      libraries[path] = std::move(library);
    }
    for (const Step& step : covered->model.steps())
      for (Address a : covered->model.AddressesOf(step)) out.addresses.push_back(a);
    // With leaders off, the engine gets statement addresses only and no blocks.
    if (leaders) out.blocks = covered->blocks;
    return true;
  });
  LaunchOptions launch;
  launch.path = program.path;
  launch.args = args;
  launch.stdout_path = stdout_path;
  std::string error;
  EXPECT_TRUE(target.Launch(launch, error)) << error;
  // On a failed launch the outcome stays default-constructed.
  if (!error.empty()) return outcome;
  // The executable is object 0.
  const std::vector<LoadedObject> objects = target.Objects();
  EXPECT_TRUE(std::any_of(objects.begin(), objects.end(),
                          [&](const LoadedObject& o) { return o.id == 0 && o.path == program.path; }));
  EXPECT_TRUE(target.Resume(error)) << error;
  // WaitEvent returns every 200 ms at most, so a program that never ends is given up on after 60
  // s. The EXPECT_NE below then reports it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    TargetEvent event;
    if (!target.WaitEvent(event, std::chrono::milliseconds(200))) continue;
    if (event.kind == TargetEventKind::kExited) break;
    const std::string& path = event.object.path;
    // Only the fixture's own libraries are recorded. Any event other than a load whose object lies
    // in the folder is recorded as an unload.
    if (path.compare(0, folder.size(), folder) == 0 && path != program.path)
      outcome.library_events.push_back((event.kind == TargetEventKind::kObjectLoaded ? "+" : "-") +
                                       path.substr(folder.size()));
  }
  outcome.exit = target.GetExitStatus();
  EXPECT_NE(outcome.exit.kind, ExitStatus::Kind::kRunning) << "the program did not end within 60 s";
  // A negative index means the executable was never covered; its hits then stay empty.
  const int index = engine.ObjectIndex(program.path);
  if (index >= 0)
    for (std::uint64_t a : engine.HitAddresses(index)) outcome.hits.insert(a);
  for (const auto& [path, library] : libraries) {
    auto& hits = outcome.library_hits[path.substr(folder.size())];
    for (std::uint64_t a : engine.HitAddresses(engine.ObjectIndex(path))) hits.insert(a);
  }
  // Under gdbserver stdout_path is empty, and this value is replaced by the server's output file.
  outcome.output = testing_files::ReadFile(stdout_path);
  return outcome;
}

Outcome UnderLinux(const Program& program, const std::vector<std::string>& args, bool leaders,
                   const testing_files::TempDir& dir) {
  std::unique_ptr<Target> target = CreateLinuxTarget();
  return Cover(*target, program, args, leaders, (dir / "linux.out").string());
}

Outcome UnderGdbserver(const Program& program, const std::vector<std::string>& args, bool leaders,
                       RemoteBreakpoints method, const testing_files::TempDir& dir) {
  // gdbserver starts the program with its arguments and sends its output to `out`.
  GdbserverProcess server;
  std::string error;
  const std::string out = (dir / "remote.out").string();
  Outcome outcome;
  if (!server.Start(program.path, args, error, out)) {
    ADD_FAILURE() << error;
    return outcome;
  }
  // The log and its mutex are held by shared pointers captured by value, so the callback owns them
  // however long the target keeps it.
  auto log = std::make_shared<std::vector<std::string>>();
  auto log_mutex = std::make_shared<std::mutex>();
  RemoteTargetOptions options;
  options.address = "127.0.0.1:" + std::to_string(server.port());
  options.breakpoints = method;
  options.log = [log, log_mutex](const std::string& text) {
    std::lock_guard<std::mutex> lock(*log_mutex);
    log->push_back(text);
  };
  {
    std::unique_ptr<Target> target = CreateRemoteTarget(options);
    outcome = Cover(*target, program, args, leaders, "");
  }
  server.Stop();  // gdbserver's (and the program's) output is complete now
  outcome.output = testing_files::ReadFile(out);
  std::lock_guard<std::mutex> lock(*log_mutex);
  outcome.log = *log;
  return outcome;
}

// For {0x401000, 0x401010} this gives " 0x401000 0x401010"; an empty set gives " (none)".
std::string Describe(const std::set<std::uint64_t>& addresses) {
  std::string text;
  for (std::uint64_t a : addresses) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, " %#llx", static_cast<unsigned long long>(a));
    text += buffer;
  }
  return text.empty() ? " (none)" : text;
}

// The text without the lines that start with prefix.
std::string WithoutLine(const std::string& text, const std::string& prefix) {
  // Each kept line keeps its newline, and a last line without one is handled too. With prefix
  // "stop:", "a\nstop: x\nb" becomes "a\nb".
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, prefix.size(), prefix) != 0) out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

struct Case {
  const char* fixture;
  std::vector<std::string> args;
  // The program forks: what its children run is missing under the remote
  // target, among it these functions.
  bool forks = false;
  // Names of functions whose every address must be hit under Linux and never under the remote
  // target.
  std::vector<std::string> child_only;
  // It stops itself with SIGSTOP: under gdbserver it goes on at once (told
  // through the log), so the line it prints about that differs.
  bool job_control_stop = false;
  // Libraries of its own it loads (covered as well).
  std::size_t libraries = 0;
};

// Lets gtest name a failing parameter by its fixture.
void PrintTo(const Case& c, std::ostream* os) { *os << c.fixture; }

class RemoteCoverageTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!GdbserverProcess::Available()) GTEST_SKIP() << "gdbserver is not installed";
  }
};

TEST_P(RemoteCoverageTest, RecordsWhatTheLinuxTargetRecords) {
  const Case& c = GetParam();
  // Each fixture is built twice, as NAME_O0 and NAME_O2.
  for (const char* level : {"O0", "O2"}) {
    Program program;
    std::string error;
    ASSERT_TRUE(program.Load(Fixture(std::string(c.fixture) + "_" + level), error)) << error;
    for (bool leaders : {false, true}) {
      // One directory per leaders setting, shared by both remote runs; the second run overwrites
      // remote.out.
      testing_files::TempDir dir("remote_cov");
      // The Linux run is the oracle for both breakpoint methods of this setting.
      const Outcome linux = UnderLinux(program, c.args, leaders, dir);
      ASSERT_FALSE(linux.hits.empty());
      // kAuto is labelled "written" because on this host auto writes the breakpoints itself; kZ0
      // uses gdbserver's.
      for (RemoteBreakpoints method : {RemoteBreakpoints::kAuto, RemoteBreakpoints::kZ0}) {
        SCOPED_TRACE(std::string(c.fixture) + "_" + level + (leaders ? " leaders" : " statements") +
                     (method == RemoteBreakpoints::kZ0 ? " z0" : " written"));
        const Outcome remote = UnderGdbserver(program, c.args, leaders, method, dir);
        EXPECT_EQ(remote.exit.kind, linux.exit.kind);
        EXPECT_EQ(remote.exit.code, linux.exit.code);
        EXPECT_EQ(remote.exit.signal, linux.exit.signal);
        if (c.job_control_stop) {
          ASSERT_EQ(remote.log.size(), 1u) << remote.log[0] << "\n" << remote.log.back();
          EXPECT_NE(remote.log[0].find("stopped by SIGSTOP"), std::string::npos) << remote.log[0];
          // Lines starting with "stop:" are dropped from both outputs, since the line the program
          // prints about its SIGSTOP differs under gdbserver.
          EXPECT_EQ(WithoutLine(remote.output, "stop:"), WithoutLine(linux.output, "stop:"));
        } else {
          EXPECT_EQ(remote.output, linux.output);
          EXPECT_TRUE(remote.log.empty()) << remote.log.front();
        }
        EXPECT_EQ(remote.library_hits, linux.library_hits);
        EXPECT_EQ(remote.library_events, linux.library_events);
        if (c.libraries > 0) {
          EXPECT_EQ(remote.library_hits.size(), c.libraries);
        }
        // Without forks the two hit sets must be equal, and any difference is listed both ways.
        // `continue` skips the fork checks.
        if (!c.forks) {
          std::set<std::uint64_t> missing, extra;
          std::set_difference(linux.hits.begin(), linux.hits.end(), remote.hits.begin(), remote.hits.end(),
                              std::inserter(missing, missing.end()));
          std::set_difference(remote.hits.begin(), remote.hits.end(), linux.hits.begin(), linux.hits.end(),
                              std::inserter(extra, extra.end()));
          EXPECT_TRUE(missing.empty() && extra.empty())
              << "only under Linux:" << Describe(missing) << "\nonly remote:" << Describe(extra);
          continue;
        }
        // With forks, the remote hits must be a subset of the Linux hits and strictly fewer of
        // them, because the children's statements are not recorded.
        EXPECT_TRUE(std::includes(linux.hits.begin(), linux.hits.end(), remote.hits.begin(), remote.hits.end()))
            << "the remote run recorded statements the Linux run did not";
        EXPECT_LT(remote.hits.size(), linux.hits.size());
        for (const std::string& function : c.child_only) {
          for (std::uint64_t a : program.AddressesOf(function)) {
            EXPECT_EQ(linux.hits.count(a), 1u) << function;
            EXPECT_EQ(remote.hits.count(a), 0u) << function << " runs in a child only";
          }
        }
      }
    }
  }
}

// Fields in order: fixture, args, forks, child_only, job_control_stop, libraries. many_forks gets
// "20" as its argument, and test names are the fixture names.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RemoteCoverageTest,
    ::testing::Values(Case{"exit_code", {}, false, {}, false}, Case{"crash", {}, false, {}, false},
                      Case{"threads", {}, false, {}, false}, Case{"empty", {}, false, {}, false}, Case{"system", {}, false, {}, false},
                      Case{"signals", {}, true, {}, true}, Case{"fork", {}, true, {"child_only", "grandchild_only"}, false},
                      Case{"vfork_exec", {}, true, {"in_vfork_child"}, false},
                      Case{"many_forks", {"20"}, true, {"child_work"}, false},
                      Case{"libs", {}, false, {}, false, 2},
                      // The loader's breakpoint leaves the child with the rest.
                      Case{"fork_dlopen", {}, true, {}, false, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.fixture); });

}  // namespace
}  // namespace dbg
