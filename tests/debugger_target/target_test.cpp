// The Linux target under the coverage engine, against real programs: each
// fixture must behave exactly as it does natively (output, exit code or
// signal), and the functions its output proves ran must be recorded while
// the functions it never calls must not.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/debugger_target/runtime_support.h"

namespace dbg_test {
namespace {

using dbg::WakePolicy;
using ::testing::HasSubstr;

struct Expect {
  std::string object;  // "" for the program itself, else a library stem
  std::string function;
};

struct FixtureCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<Expect> hit;
  std::vector<Expect> not_hit;
};

const FixtureCase kCases[] = {
    {"threads", {}, {{"", "main"}, {"", "worker"}, {"", "shared_work"}, {"", "only_in_thread_3"}, {"", "short_lived"}},
     {{"", "never_called"}}},
    {"fork", {}, {{"", "parent_only"}, {"", "child_only"}, {"", "grandchild_only"}}, {{"", "never_called"}}},
    {"vfork_exec", {}, {{"", "in_vfork_child"}, {"", "after_vfork"}}, {{"", "never_called"}}},
    {"system", {}, {{"", "after_system"}}, {{"", "never_called"}}},
    {"signals",
     {},
     {{"", "on_usr1"}, {"", "on_usr2"}, {"", "on_trap"}, {"", "own_breakpoint"}},
     {{"", "on_never"}}},
    {"crash", {}, {{"", "before_crash"}, {"", "crash_here"}}, {{"", "never_called"}}},
    {"exit_code", {}, {{"", "leave"}}, {{"", "never_called"}}},
    {"libs",
     {},
     {{"", "main"},
      {"libruntime_linked", "linked_constructor"},
      {"libruntime_linked", "linked_add"},
      {"libruntime_plugin", "plugin_constructor"},
      {"libruntime_plugin", "plugin_mul"}},
     {{"", "never_called"}, {"libruntime_linked", "linked_never"}, {"libruntime_plugin", "plugin_never"}}},
    {"many_forks", {}, {{"", "main"}, {"", "child_work"}}, {{"", "never_called"}}},
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

std::string ObjectFile(const Expect& e, const std::string& program, const std::string& opt) {
  return e.object.empty() ? program : e.object + "_" + opt + ".so";
}

const char* PolicyName(WakePolicy p) {
  switch (p) {
    case WakePolicy::kBlock: return "Block";
    case WakePolicy::kPoll: return "Poll";
    case WakePolicy::kPin: return "Pin";
  }
  return "?";
}

class FixtureTest : public ::testing::TestWithParam<std::tuple<FixtureCase, std::string, WakePolicy>> {};

TEST_P(FixtureTest, BehavesAsNativelyAndRecordsWhatRan) {
  const auto& [fixture, opt, policy] = GetParam();
  const std::string program = fixture.name + "_" + opt;
  const std::string path = FixturePath(program);
  RunResult native = RunNative(path, fixture.args);

  CoveredRun run(policy);
  std::string error;
  ASSERT_TRUE(run.Launch(path, fixture.args, error)) << error;
  ASSERT_TRUE(run.Resume());
  ASSERT_TRUE(run.WaitExit(60000)) << "no exit";
  RunResult covered = run.Result();

  EXPECT_EQ(covered.output, native.output);
  EXPECT_EQ(covered.exit.kind, native.exit.kind);
  EXPECT_EQ(covered.exit.code, native.exit.code);
  EXPECT_EQ(covered.exit.signal, native.exit.signal);
  for (const Expect& e : fixture.hit) {
    EXPECT_TRUE(run.Hit(ObjectFile(e, program, opt), e.function)) << e.object << " " << e.function;
  }
  for (const Expect& e : fixture.not_hit) {
    EXPECT_FALSE(run.Hit(ObjectFile(e, program, opt), e.function)) << e.object << " " << e.function;
  }
  dbg::CoverageCounts counts = run.engine().Counts();
  EXPECT_GT(counts.armed, 0u);
  EXPECT_EQ(counts.failed, 0u);
  // The hit store outlives the process.
  EXPECT_FALSE(run.target().IsAlive());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureTest,
    ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values("O0", "O2"),
                       ::testing::Values(WakePolicy::kPin, WakePolicy::kPoll, WakePolicy::kBlock)),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param) + "_" +
             PolicyName(std::get<2>(info.param));
    });

// The program's own int3 (a symbol marks it) is never armed: its SIGTRAP
// handler runs as natively, and it counts as skipped; running it is recorded.
TEST(TargetTest, ProgramsOwnBreakpointIsNotArmedButRecorded) {
  const std::string path = FixturePath("signals_O2");
  auto symbols = FunctionSymbols(path);
  ASSERT_EQ(symbols.count("own_trap_site"), 1u);
  CoveredRun run;
  std::string error;
  ASSERT_TRUE(run.Launch(path, {}, error)) << error;
  EXPECT_EQ(run.engine().Counts().skipped_trap, 1u);
  ASSERT_TRUE(run.Resume());
  ASSERT_TRUE(run.WaitExit(30000));
  EXPECT_THAT(run.Result().output, HasSubstr("int3: handler ran 1"));
  EXPECT_TRUE(run.Hit("signals_O2", "on_trap"));
  EXPECT_TRUE(run.Hit("signals_O2", "own_trap_site"));
}

// Libraries appear as objects with their load bias; the dlopen'ed one goes
// away again when it is closed.
TEST(TargetTest, LibrariesAreReportedLoadedAndUnloaded) {
  CoveredRun run;
  std::string error;
  ASSERT_TRUE(run.Launch(FixturePath("libs_O0"), {}, error)) << error;
  ASSERT_TRUE(run.Resume());
  ASSERT_TRUE(run.WaitExit(30000));
  int plugin_loaded = 0, plugin_unloaded = 0, linked_loaded = 0, libc_loaded = 0;
  for (const dbg::TargetEvent& e : run.events()) {
    bool plugin = e.object.path.find("libruntime_plugin_O0.so") != std::string::npos;
    if (e.kind == dbg::TargetEventKind::kObjectLoaded) {
      plugin_loaded += plugin;
      linked_loaded += e.object.path.find("libruntime_linked_O0.so") != std::string::npos;
      libc_loaded += e.object.path.find("/libc.so") != std::string::npos;
      EXPECT_NE(e.object.bias, 0u) << e.object.path;
    }
    if (e.kind == dbg::TargetEventKind::kObjectUnloaded) plugin_unloaded += plugin;
  }
  EXPECT_EQ(linked_loaded, 1);
  EXPECT_EQ(libc_loaded, 1);
  EXPECT_EQ(plugin_loaded, 1);
  EXPECT_EQ(plugin_unloaded, 1);
  // Only the fixture's own objects are covered.
  EXPECT_EQ(run.engine().ObjectPaths().size(), 3u);
}

struct LaunchErrorCase {
  std::string what;
  std::string path;         // "" : made by the test
  std::string contents;     // written to a made file
  mode_t mode;
  std::string working_directory;
  std::string expected;     // part of the error text
};

class LaunchErrorTest : public ::testing::TestWithParam<LaunchErrorCase> {};

TEST_P(LaunchErrorTest, FailsWithClearTextAndLeavesNothing) {
  const LaunchErrorCase& c = GetParam();
  std::string path = c.path;
  if (path.empty()) {
    path = TempPath("launch_error");
    std::ofstream(path) << c.contents;
    ::chmod(path.c_str(), c.mode);
  }
  auto target = dbg::CreateLinuxTarget();
  dbg::LaunchOptions options;
  options.path = path;
  options.working_directory = c.working_directory;
  std::string error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(target->Launch(options, error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(error, HasSubstr(c.expected));
  EXPECT_FALSE(target->IsAlive());
  if (c.path.empty()) ::unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, LaunchErrorTest,
    ::testing::Values(
        LaunchErrorCase{"Missing", "/nonexistent/program", "", 0, "", "No such file or directory"},
        LaunchErrorCase{"Directory", "/tmp", "", 0, "", "not a regular file"},
        LaunchErrorCase{"NotExecutable", "", "#!/bin/sh\n", 0644, "", "not executable"},
        LaunchErrorCase{"ExecFormat", "", "no program here\n", 0755, "", "Exec format error"},
        LaunchErrorCase{"WorkingDirectory", SCCP_RUNTIME_FIXTURES "/empty_O0", "", 0, "/nonexistent/dir",
                        "cannot change to the working directory"}),
    [](const auto& info) { return info.param.what; });

// A program that runs until told to stop, controlled through files.
class ControlledProgram {
 public:
  explicit ControlledProgram(bool with_child = false)
      : mark_(TempPath("mark")), stop_(TempPath("stop")), pids_(with_child ? TempPath("pids") : "") {}
  ~ControlledProgram() {
    ::unlink(mark_.c_str());
    ::unlink(stop_.c_str());
    if (!pids_.empty()) ::unlink(pids_.c_str());
  }
  std::vector<std::string> Args() const {
    std::vector<std::string> args{mark_, stop_};
    if (!pids_.empty()) args.push_back(pids_);
    return args;
  }
  void Mark(bool on) { on ? Touch(mark_) : (void)::unlink(mark_.c_str()); }
  void Stop() { Touch(stop_); }
  int ChildPid() const {
    for (int i = 0; i < 500; ++i) {
      int pid = 0;
      std::ifstream(pids_) >> pid;
      if (pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

 private:
  static void Touch(const std::string& path) { std::ofstream(path) << "x"; }
  std::string mark_, stop_, pids_;
};

// Waits until cond holds, up to two seconds.
template <typename Cond>
bool Eventually(Cond cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(TargetTest, EnableDisableResetWhileRunning) {
  const std::string program = "control_O2";
  ControlledProgram control;
  CoveredRun run(WakePolicy::kPin, /*enabled=*/false);
  std::string error;
  ASSERT_TRUE(run.Launch(FixturePath(program), control.Args(), error)) << error;
  ASSERT_TRUE(run.Resume());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(run.Hit(program, "tick")) << "recorded while disabled";

  run.engine().Enable();
  EXPECT_TRUE(run.engine().IsEnabled());
  EXPECT_TRUE(Eventually([&] { return run.Hit(program, "tick"); }));
  EXPECT_FALSE(run.Hit(program, "marked"));

  run.engine().Reset();
  EXPECT_TRUE(Eventually([&] { return run.Hit(program, "tick"); })) << "not armed again after reset";

  run.engine().Disable();
  run.engine().Reset();
  control.Mark(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(run.Hit(program, "tick"));
  EXPECT_FALSE(run.Hit(program, "marked"));

  run.engine().Enable();
  EXPECT_TRUE(Eventually([&] { return run.Hit(program, "marked"); }));

  // Interrupt stops every thread; nothing runs until Resume.
  ASSERT_TRUE(run.target().Interrupt(error)) << error;
  control.Mark(false);
  run.engine().Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(run.Hit(program, "tick")) << "ran while interrupted";
  ASSERT_TRUE(run.Resume());
  EXPECT_TRUE(Eventually([&] { return run.Hit(program, "tick"); }));

  control.Stop();
  ASSERT_TRUE(run.WaitExit(10000));
  EXPECT_EQ(run.Result().output, "stopped\n");
  EXPECT_EQ(run.Result().exit.code, 0);
}

// Reads show the original bytes where breakpoints sit; code written over an
// armed address keeps its breakpoint.
TEST(TargetTest, MemoryAccessSeesThroughBreakpoints) {
  const std::string program = "control_O0";
  const std::uint64_t tick = FunctionSymbols(FixturePath(program)).at("tick");
  ControlledProgram control;
  CoveredRun run(WakePolicy::kPin, /*enabled=*/false);
  std::string error;
  ASSERT_TRUE(run.Launch(FixturePath(program), control.Args(), error)) << error;
  std::uint64_t bias = 0;
  bool found = false;
  for (const auto& object : run.target().Objects()) {
    if (object.path.size() >= program.size() &&
        object.path.compare(object.path.size() - program.size(), program.size(), program) == 0) {
      bias = object.bias;
      found = true;
    }
  }
  ASSERT_TRUE(found);
  std::uint8_t before[16], armed[16], raw[16];
  ASSERT_TRUE(run.target().ReadMemory(tick + bias, before, sizeof before));
  EXPECT_NE(before[0], 0xCC);
  run.engine().Enable();
  ASSERT_TRUE(run.target().ReadMemory(tick + bias, armed, sizeof armed));
  EXPECT_EQ(std::vector<std::uint8_t>(before, before + 16), std::vector<std::uint8_t>(armed, armed + 16));
  ASSERT_TRUE(run.target().WriteCode(tick + bias, before, sizeof before));
  ASSERT_TRUE(run.target().ReadMemory(tick + bias, raw, sizeof raw));
  EXPECT_EQ(std::vector<std::uint8_t>(before, before + 16), std::vector<std::uint8_t>(raw, raw + 16));
  ASSERT_TRUE(run.Resume());
  EXPECT_TRUE(Eventually([&] { return run.Hit(program, "tick"); })) << "breakpoint lost by the write";
  control.Stop();
  ASSERT_TRUE(run.WaitExit(10000));
  EXPECT_EQ(run.Result().exit.code, 0);
}

bool ProcessGone(int pid) {
  return Eventually([&] {
    if (::kill(pid, 0) != 0) return true;
    // A zombie waiting for its (new) parent is gone too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    stat >> pid_text >> comm >> state;
    return state == "Z" || state == "X";
  });
}

class KillTest : public ::testing::TestWithParam<bool> {};

// Kill() (or only destroying the engine and target, as a front end that
// disconnects does) leaves neither the program nor its child running.
TEST_P(KillTest, LeavesNoProcess) {
  const bool explicit_kill = GetParam();
  ControlledProgram control(/*with_child=*/true);
  auto run = std::make_unique<CoveredRun>();
  std::string error;
  ASSERT_TRUE(run->Launch(FixturePath("control_O0"), control.Args(), error)) << error;
  ASSERT_TRUE(run->Resume());
  int child = control.ChildPid();
  ASSERT_GT(child, 0);
  std::vector<dbg::LoadedObject> objects = run->target().Objects();
  ASSERT_FALSE(objects.empty());
  ASSERT_TRUE(Eventually([&] { return run->Hit("control_O0", "tick"); }));
  int main_pid = 0;
  {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid_text, comm, state;
    stat >> pid_text >> comm >> state >> main_pid;
  }
  ASSERT_GT(main_pid, 1);
  if (explicit_kill) {
    run->target().Kill();
    EXPECT_FALSE(run->target().IsAlive());
    EXPECT_EQ(run->target().GetExitStatus().signal, SIGKILL);
    run->target().Kill();  // twice is fine
  }
  run.reset();
  EXPECT_TRUE(ProcessGone(main_pid));
  EXPECT_TRUE(ProcessGone(child));
}

INSTANTIATE_TEST_SUITE_P(Kill, KillTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kill" : "Destructor"; });

// A running process taken under control: its objects are found from the
// loader's list and arming works as after a launch.
TEST(TargetTest, AttachToRunningProcess) {
  ControlledProgram control;
  const std::string program = "control_O0";
  std::vector<std::string> args = control.Args();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(FixturePath(program).c_str(), program.c_str(), args[0].c_str(), args[1].c_str(), (char*)nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    CoveredRun run;
    std::string error;
    ASSERT_TRUE(run.target().Attach(pid, error)) << error;
    bool libc = false;
    for (const auto& object : run.target().Objects()) libc |= object.path.find("/libc.so") != std::string::npos;
    EXPECT_TRUE(libc);
    ASSERT_TRUE(run.Resume());
    EXPECT_TRUE(Eventually([&] { return run.Hit(program, "tick"); }));
    EXPECT_FALSE(run.Hit(program, "never_called"));
  }
  // Destroying the attached target killed the process (and the tracer,
  // in this thread group, reaped it).
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
  EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace dbg_test

// WakeWaiter ends a wait that would otherwise last its whole timeout (a
// kernel shutting down its event thread relies on it), and a wake given
// while nobody waits ends the next wait once; events are still delivered
// afterwards.
TEST(TargetTest, WakeWaiterEndsAWaitOnce) {
  using std::chrono::steady_clock;
  auto target = dbg::CreateLinuxTarget();
  dbg::TargetEvent event;
  // Far below the waits' one-minute timeout: only the wake can end them.
  const auto bound = std::chrono::seconds(20);
  const auto start = steady_clock::now();
  std::thread waiter([&] { EXPECT_FALSE(target->WaitEvent(event, std::chrono::minutes(1))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  target->WakeWaiter();
  waiter.join();
  EXPECT_LT(steady_clock::now() - start, bound);

  const auto second = steady_clock::now();
  target->WakeWaiter();
  EXPECT_FALSE(target->WaitEvent(event, std::chrono::minutes(1)));
  EXPECT_LT(steady_clock::now() - second, bound);
  // Consumed: the next wait times out as usual.
  EXPECT_FALSE(target->WaitEvent(event, std::chrono::milliseconds(20)));
}
