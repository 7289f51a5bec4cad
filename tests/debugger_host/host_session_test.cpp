// The built debugger host (tarn-host) as a child process on a private Unix
// socket, with the real kernel library and the coverage plug-in, driven by a
// front end over the channel: sessions, programs run to their end, control
// while running, refused requests, a front end that goes away, and shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/launch_settings.h"
#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "platform/os.h"
#include "platform/tarn_services.h"
#include "plugin/resource_ids.h"
#include "tests/support/test_files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tdp::DebugCommand;

const std::string kFixtures = RUNTIME_FIXTURES;

std::string Fixture(const std::string& name) { return kFixtures + "/" + name; }

using testing_files::ReadFile;
using testing_files::TempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) { std::ofstream(path) << "x\n"; }

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether process `pid` still exists (a zombie counts as gone: it no longer
// runs and holds no breakpoints).
bool ProcessAlive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The children of `pid`, over all its threads (the kernel starts programs
// from a thread of its own).
std::set<pid_t> ChildrenOf(pid_t pid) {
  std::set<pid_t> children;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::istringstream list(ReadFile(task.path().string() + "/children"));
    pid_t child;
    while (list >> child) children.insert(child);
  }
  return children;
}

// tarn-host serving on a socket in `dir`; its standard output and error (and
// those of the programs it runs) go to a log file. Killed and reaped at
// destruction if still running.
class HostProcess {
 public:
  explicit HostProcess(const std::string& dir, std::vector<std::string> extra = {})
      : socket_(dir + "/frontend.sock"), log_(dir + "/host.log") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {TARN_HOST_PATH, "--socket", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, TARN_HOST_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~HostProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  std::string Log() const { return ReadFile(log_); }

  // A front end connected to the host (retried while the host starts).
  std::unique_ptr<TssClient> Connect() {
    std::unique_ptr<TssClient> client;
    std::string error;
    WaitFor(
        [&] {
          client = TssClient::ConnectUnix(socket_, error);
          return client != nullptr || Exited();
        },
        20000);
    EXPECT_NE(client, nullptr) << error << "\n" << Log();
    return client;
  }

  bool Exited() {
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
    }
    return reaped_;
  }
  // The exit status, or -1 when it has not exited within `timeout_ms`.
  int WaitExit(int timeout_ms) {
    if (!WaitFor([&] { return Exited(); }, timeout_ms)) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  std::string socket_;
  std::string log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A front end's side of a session: requests with their replies, and the
// host's events kept in arrival order.
class FrontEnd {
 public:
  explicit FrontEnd(std::unique_ptr<TssClient> client) : client_(std::move(client)) {}

  // Sends `command` with a fresh id and returns its reply (events that
  // arrive meanwhile are kept). A reply with failed set and the reason
  // "no reply" when none came.
  DebugCommand Request(DebugCommand command, int timeout_ms = 20000) {
    command.set_id(++last_id_);
    if (!client_->Send(command)) return NoReply("send failed");
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      DebugCommand got;
      if (left <= 0 || !client_->Receive(got, left)) return NoReply("no reply");
      if (got.message_type() == DebugCommand::REPLY && got.reply_to() == command.id()) return got;
      if (got.message_type() == DebugCommand::REPLY) {
        stray_replies_.push_back(got);
        continue;
      }
      events_.push_back(got);
    }
  }
  DebugCommand Request(DebugCommand::MessageType type) {
    DebugCommand command;
    command.set_message_type(type);
    return Request(command);
  }

  // The next event of `type`; events of other types before it are passed
  // over and kept in `skipped`. False when none came in time.
  bool NextEvent(DebugCommand::MessageType type, DebugCommand& event, int timeout_ms = 20000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      while (!events_.empty()) {
        DebugCommand front = events_.front();
        events_.pop_front();
        if (front.message_type() == type) {
          event = front;
          return true;
        }
        skipped.push_back(front);
      }
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      DebugCommand got;
      if (left <= 0 || !client_->Receive(got, left)) return false;
      if (got.message_type() == DebugCommand::REPLY)
        stray_replies_.push_back(got);
      else
        events_.push_back(got);
    }
  }
  // The next TARGET_IS_RUNNING's value; -1 when none came.
  int NextRunning() {
    DebugCommand event;
    if (!NextEvent(DebugCommand::TARGET_IS_RUNNING, event)) return -1;
    return event.target_is_running().is_running() ? 1 : 0;
  }

  DebugCommand OpenSession(std::vector<std::string> plugins = {"ServiceCodeCoveragePlugin"}) {
    DebugCommand command;
    command.set_message_type(DebugCommand::OPEN_SESSION);
    for (const std::string& p : plugins) command.mutable_open_session()->add_plugins(p);
    return Request(command);
  }
  DebugCommand LoadModule(const std::string& path, const std::string& data = "") {
    DebugCommand command;
    command.set_message_type(DebugCommand::LOAD_MODULE);
    command.mutable_load_module()->set_filename(path);
    if (!data.empty()) command.mutable_load_module()->set_data(data);
    return Request(command);
  }
  DebugCommand Execute(tdp::ExecuteRequestType type) {
    DebugCommand command;
    command.set_message_type(DebugCommand::EXECUTE_REQUEST);
    command.mutable_execute_request()->set_execute_request_type(type);
    return Request(command);
  }
  DebugCommand Call(const std::string& method) {
    DebugCommand command;
    command.set_message_type(DebugCommand::EXECUTE_REQUEST);
    command.MutableExtension(tarnRPC::rpc_invoke_ext)->set_methodname(method);
    return Request(command);
  }

  TssClient& client() { return *client_; }
  const std::vector<DebugCommand>& stray_replies() const { return stray_replies_; }
  std::vector<DebugCommand> skipped;

 private:
  static DebugCommand NoReply(const std::string& why) {
    DebugCommand reply;
    reply.set_failed(true);
    reply.set_failure_reason(why);
    return reply;
  }

  std::unique_ptr<TssClient> client_;
  int64_t last_id_ = 0;
  std::deque<DebugCommand> events_;
  std::vector<DebugCommand> stray_replies_;
};

std::string Launch(std::vector<std::string> args, const std::string& cwd = "") {
  host::LaunchSettings settings;
  settings.args = std::move(args);
  settings.cwd = cwd;
  return host::FormatLaunchSettings(settings);
}

class DebuggerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    host_ = std::make_unique<HostProcess>(dir_.path());
    ASSERT_GT(host_->pid(), 0);
    front_ = std::make_unique<FrontEnd>(host_->Connect());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- host log ----\n" << host_->Log() << "------------------\n";
  }

  TempDir dir_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<FrontEnd> front_;
};

#define ASSERT_OK(reply) \
  ASSERT_FALSE((reply).failed()) << (reply).failure_reason() << " (code " << (reply).kernel_result_code() << ")"

// A program run to its end: the front end hears it start running, stop,
// and how it ended, in words and as a number (exit code, or minus the
// signal). The program's own output reaches the host's standard output.
TEST_F(DebuggerHostTest, ProgramRunsToItsEnd) {
  struct Case {
    const char* program;
    int number;
    const char* description;
    const char* output;
  };
  const Case cases[] = {
      {"exit_code_O0", 3, "Program exited with code 3", "leaving with 3"},
      {"exit_code_O2", 3, "Program exited with code 3", "leaving with 3"},
      {"crash_O0", -SIGSEGV, "Program terminated by signal SIGSEGV (Segmentation fault)", "before crash: 2"},
  };
  ASSERT_OK(front_->OpenSession());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    DebugCommand reply = front_->LoadModule(Fixture(c.program));
    ASSERT_OK(reply);
    EXPECT_EQ(front_->NextRunning(), 0);  // stopped at its start
    ASSERT_OK(front_->Execute(tdp::GO));
    EXPECT_EQ(front_->NextRunning(), 1);
    DebugCommand event;
    ASSERT_TRUE(front_->NextEvent(DebugCommand::NOTIFY_EVENT, event));
    EXPECT_EQ(event.notify_event().number(), c.number);
    EXPECT_EQ(event.notify_event().description(), c.description);
    // The stop that came with the end was told before it.
    bool told_stopped = false;
    for (const DebugCommand& e : front_->skipped)
      if (e.message_type() == DebugCommand::TARGET_IS_RUNNING) told_stopped = !e.target_is_running().is_running();
    EXPECT_TRUE(told_stopped);
    front_->skipped.clear();
    EXPECT_NE(host_->Log().find(c.output), std::string::npos);
  }
}

// Arguments and the working directory travel in LOAD_MODULE's data: the
// control program is given relative file names, found only in that
// directory. It is stopped and resumed while it runs, reset after its end
// and run once more.
TEST_F(DebuggerHostTest, ControlWhileRunning) {
  TempDir work;
  ASSERT_OK(front_->OpenSession());
  ASSERT_OK(front_->LoadModule(Fixture("control_O0"), Launch({"marker", "stop"}, work.path())));
  EXPECT_EQ(front_->NextRunning(), 0);
  ASSERT_OK(front_->Execute(tdp::GO));
  EXPECT_EQ(front_->NextRunning(), 1);
  ASSERT_OK(front_->Execute(tdp::STOP));
  EXPECT_EQ(front_->NextRunning(), 0);
  ASSERT_OK(front_->Execute(tdp::GO));
  EXPECT_EQ(front_->NextRunning(), 1);
  Touch(work.path() + "/stop");
  DebugCommand event;
  ASSERT_TRUE(front_->NextEvent(DebugCommand::NOTIFY_EVENT, event));
  EXPECT_EQ(event.notify_event().number(), 0);
  EXPECT_EQ(event.notify_event().description(), "Program exited with code 0");

  // Again from the start, with the same arguments and directory: it ends at
  // once, the stop file being there.
  ASSERT_OK(front_->Execute(tdp::RESET));
  EXPECT_EQ(front_->NextRunning(), 0);
  ASSERT_OK(front_->Execute(tdp::GO));
  EXPECT_EQ(front_->NextRunning(), 1);
  ASSERT_TRUE(front_->NextEvent(DebugCommand::NOTIFY_EVENT, event));
  EXPECT_EQ(event.notify_event().number(), 0);

  // Closing the session while a program runs ends the program and unloads
  // the plug-ins: no session and no plug-in answers any more.
  const std::set<pid_t> before = ChildrenOf(host_->pid());
  ASSERT_OK(front_->LoadModule(Fixture("control_O0"), Launch({"marker", "stop-again"}, work.path())));
  ASSERT_OK(front_->Execute(tdp::GO));
  std::set<pid_t> programs;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (pid_t child : ChildrenOf(host_->pid()))
          if (before.count(child) == 0) programs.insert(child);
        return !programs.empty();
      },
      5000));
  ASSERT_OK(front_->Request(DebugCommand::CLOSE_SESSION));
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(*programs.begin()); }, 10000));
  EXPECT_NE(front_->Execute(tdp::GO).failure_reason().find("no debug session"), std::string::npos);
  EXPECT_NE(front_->Call("HasMetaDataSupport").failure_reason().find("no plug-in is loaded"), std::string::npos);
}

// Remote calls belong to the coverage plug-in: answered once, by it, with
// the program named after its path; with no plug-in loaded the host refuses
// them itself.
TEST_F(DebuggerHostTest, RemoteCallsGoToThePlugin) {
  DebugCommand reply = front_->Call("HasMetaDataSupport");
  EXPECT_TRUE(reply.failed());
  EXPECT_NE(reply.failure_reason().find("no plug-in is loaded"), std::string::npos) << reply.failure_reason();

  // A copy of the program in a folder whose name has a dot: the coverage
  // tree names the program by its whole path.
  TempDir copies;
  const std::string program = copies.path() + "/v1.2/exit_code";
  std::filesystem::create_directory(copies.path() + "/v1.2");
  std::filesystem::copy_file(Fixture("exit_code_O0"), program);
  ASSERT_OK(front_->OpenSession());
  ASSERT_OK(front_->LoadModule(program));
  reply = front_->Call("InitializeMetaData");
  ASSERT_OK(reply);
  reply = front_->Call("GetXMLData");
  ASSERT_OK(reply);
  const std::string xml = reply.GetExtension(tarnRPC::rpc_invoke_ext).stringresult();
  EXPECT_NE(xml.find("<program><name>" + program + "</name>"), std::string::npos) << xml.substr(0, 400);
  EXPECT_NE(xml.find("never_called"), std::string::npos) << xml.substr(0, 400);
  // Nobody else answered those calls.
  ASSERT_OK(front_->Request(DebugCommand::GET_VERSION_INFO));
  EXPECT_TRUE(front_->stray_replies().empty());
}

// The texts the coverage plug-in logs when recording is switched on and off,
// from its language library.
std::set<std::string> SwitchTexts(const std::string& language) {
  std::set<std::string> texts;
  const std::string path = std::string(SCCP_BIN_DIR) + "/ServiceCodeCoveragePlugin." + language + ".so";
  void* library = platform::LoadLibrary(path.c_str());
  EXPECT_NE(library, nullptr) << path;
  for (uint32_t id : {res::kCoverageSwitchedOn, res::kCoverageSwitchedOff}) {
    std::string text;
    EXPECT_TRUE(platform::LoadString(library, id, text));
    texts.insert(text);
  }
  platform::FreeLibrary(library);
  return texts;
}

// The plug-in's kernel log lines reach the front end as LOG_OUTPUT, in the
// language the host was started with. Recording is switched off and on
// again: whichever state it had, one of the two is a change, which the
// plug-in logs.
TEST(DebuggerHostLanguageTest, PluginLogReachesTheFrontEnd) {
  for (const char* language : {"ENU", "DEU"}) {
    SCOPED_TRACE(language);
    TempDir dir;
    HostProcess host(dir.path(), {"--language", language});
    FrontEnd front(host.Connect());
    ASSERT_OK(front.OpenSession());
    ASSERT_OK(front.LoadModule(Fixture("exit_code_O0")));
    ASSERT_OK(front.Call("HasMetaDataSupport"));  // opens the kernel's coverage facility
    for (bool on : {false, true}) {
      DebugCommand enable;
      enable.set_message_type(DebugCommand::EXECUTE_REQUEST);
      tarnRPC::InvokeMethod* call = enable.MutableExtension(tarnRPC::rpc_invoke_ext);
      call->set_methodname("Enable");
      call->add_parameter()->set_booleanvalue(on);
      ASSERT_OK(front.Request(enable));
    }
    const std::set<std::string> expected = SwitchTexts(language);
    DebugCommand log;
    bool found = false;
    while (!found && front.NextEvent(DebugCommand::LOG_OUTPUT, log, 5000))
      found = expected.count(log.log_output().message()) == 1;
    EXPECT_TRUE(found) << host.Log();
    EXPECT_EQ(log.log_output().level(), 1);
  }
}

// Every request the host cannot serve gets a failed reply with a reason and
// a code, and leaves the session usable.
TEST_F(DebuggerHostTest, RefusedRequests) {
  TempDir files;
  const std::string not_executable = files.path() + "/data.txt";
  Touch(not_executable);
  struct Case {
    const char* what;
    std::function<DebugCommand()> request;
    const char* reason_part;
    int code;
  };
  auto typed = [&](int type) {
    return [this, type] {
      DebugCommand command;
      command.GetReflection()->SetEnumValue(&command, command.GetDescriptor()->FindFieldByName("message_type"),
                                            type);
      return front_->Request(command);
    };
  };
  const std::vector<Case> before_session = {
      {"load before a session", [&] { return front_->LoadModule(Fixture("exit_code_O0")); }, "no debug session", 2},
      {"go before a session", [&] { return front_->Execute(tdp::GO); }, "no debug session", 2},
      {"unknown plug-in", [&] { return front_->OpenSession({"NoSuchPlugin"}); }, "plug-in \"NoSuchPlugin\" not found",
       -10},
      // The first plug-in loads, the second is no plug-in: the session is
      // not opened and the first is unloaded again (checked below).
      {"not a plug-in",
       [&] {
         return front_->OpenSession({"ServiceCodeCoveragePlugin", std::string(SCCP_BIN_DIR) + "/TarnServices.so"});
       },
       "PluginApi_3", -11},
      {"remote call without plug-in", [&] { return front_->Call("HasMetaDataSupport"); }, "no plug-in is loaded", -1},
  };
  const std::vector<Case> in_session = {
      {"unsupported request", typed(DebugCommand::GET_CALLSTACK), "GET_CALLSTACK is not supported", -1},
      {"unknown request type", typed(19), "request of unknown type", -1},
      {"missing program", [&] { return front_->LoadModule(files.path() + "/missing"); }, "not found", 3},
      {"not executable", [&] { return front_->LoadModule(not_executable); }, "is not executable", 3},
      {"a folder", [&] { return front_->LoadModule(files.path()); }, "is not a regular file", 3},
      {"no debug information", [&] { return front_->LoadModule("/bin/true"); }, "", 3},
      {"bad launch record", [&] { return front_->LoadModule(Fixture("exit_code_O0"), "argz=1"); },
       "unknown launch record", 1},
      {"missing directory",
       [&] { return front_->LoadModule(Fixture("exit_code_O0"), Launch({}, files.path() + "/nowhere")); },
       "working directory", 1},
      {"step", [&] { return front_->Execute(tdp::STEP); }, "STEP is not supported", -1},
      {"second session", [&] { return front_->OpenSession(); }, "already open", 2},
  };
  auto check = [](const Case& c) {
    SCOPED_TRACE(c.what);
    DebugCommand reply = c.request();
    EXPECT_TRUE(reply.failed());
    EXPECT_NE(reply.failure_reason(), "no reply");
    EXPECT_FALSE(reply.failure_reason().empty());
    EXPECT_NE(reply.failure_reason().find(c.reason_part), std::string::npos) << reply.failure_reason();
    EXPECT_EQ(reply.kernel_result_code(), c.code) << reply.failure_reason();
  };
  for (const Case& c : before_session) check(c);
  ASSERT_OK(front_->OpenSession());
  for (const Case& c : in_session) check(c);
  // Still serving the session.
  ASSERT_OK(front_->LoadModule(Fixture("exit_code_O0")));
  ASSERT_OK(front_->Execute(tdp::GO));
  DebugCommand event;
  ASSERT_TRUE(front_->NextEvent(DebugCommand::NOTIFY_EVENT, event));
  EXPECT_EQ(event.notify_event().number(), 3);
}

// A second front end cannot drive the session; once the first goes away
// mid-run, its program is killed and the second may open a session.
TEST_F(DebuggerHostTest, FrontEndGoneKillsTheProgram) {
  TempDir work;
  ASSERT_OK(front_->OpenSession());
  const std::set<pid_t> before = ChildrenOf(host_->pid());
  ASSERT_OK(front_->LoadModule(Fixture("control_O0"), Launch({"marker", "stop"}, work.path())));
  EXPECT_EQ(front_->NextRunning(), 0);
  ASSERT_OK(front_->Execute(tdp::GO));
  EXPECT_EQ(front_->NextRunning(), 1);
  std::set<pid_t> programs;
  for (pid_t child : ChildrenOf(host_->pid()))
    if (before.count(child) == 0) programs.insert(child);
  ASSERT_EQ(programs.size(), 1u);
  const pid_t program = *programs.begin();
  EXPECT_TRUE(ProcessAlive(program));

  FrontEnd second(host_->Connect());
  DebugCommand reply = second.Execute(tdp::STOP);
  EXPECT_TRUE(reply.failed());
  EXPECT_NE(reply.failure_reason().find("another front end"), std::string::npos) << reply.failure_reason();
  EXPECT_TRUE(second.OpenSession().failed());

  front_->client().Close();
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(program); }, 10000));
  EXPECT_FALSE(Exists(work.path() + "/stop"));  // it did not end by itself
  ASSERT_OK(second.OpenSession());
  ASSERT_OK(second.LoadModule(Fixture("exit_code_O0")));
  ASSERT_OK(second.Execute(tdp::GO));
  DebugCommand event;
  ASSERT_TRUE(second.NextEvent(DebugCommand::NOTIFY_EVENT, event));
  EXPECT_EQ(event.notify_event().number(), 3);
}

// SIGTERM and SIGINT while a program runs, and TERMINATE_SERVER: the
// program is killed, the host exits 0 and its socket is gone.
TEST_F(DebuggerHostTest, ShutsDownInOrder) {
  struct Case {
    const char* what;
    int signal_number;  // 0: TERMINATE_SERVER
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"TERMINATE_SERVER", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    if (!front_) {
      host_ = std::make_unique<HostProcess>(dir_.path());
      front_ = std::make_unique<FrontEnd>(host_->Connect());
    }
    ASSERT_OK(front_->OpenSession());
    const std::set<pid_t> before = ChildrenOf(host_->pid());
    ASSERT_OK(front_->LoadModule(Fixture("control_O0"), Launch({"marker", "stop"}, work.path())));
    EXPECT_EQ(front_->NextRunning(), 0);
    ASSERT_OK(front_->Execute(tdp::GO));
    EXPECT_EQ(front_->NextRunning(), 1);
    std::set<pid_t> programs;
    for (pid_t child : ChildrenOf(host_->pid()))
      if (before.count(child) == 0) programs.insert(child);
    ASSERT_EQ(programs.size(), 1u);
    if (c.signal_number != 0) {
      ASSERT_EQ(::kill(host_->pid(), c.signal_number), 0);
    } else {
      ASSERT_OK(front_->Request(DebugCommand::TERMINATE_SERVER));
    }
    ASSERT_EQ(host_->WaitExit(20000), 0) << host_->Log();
    EXPECT_FALSE(ProcessAlive(*programs.begin()));
    EXPECT_FALSE(Exists(host_->socket()));
    EXPECT_FALSE(Exists(host_->socket() + ".lock"));
    front_.reset();
  }
}

// A kernel library the host cannot use ends it at start with status 1 and
// the loader's reason; the socket is not left behind.
TEST(DebuggerHostStartTest, RefusesAKernelItCannotUse) {
  struct Case {
    std::string kernel;
    const char* reason_part;
  };
  const Case cases[] = {
      {"/nonexistent/kernel.so", "cannot load the kernel \"/nonexistent/kernel.so\" (code -10)"},
      {std::string(SCCP_BIN_DIR) + "/TarnServices.so", "KernelApi_4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    TempDir dir;
    HostProcess host(dir.path(), {"--kernel", c.kernel});
    ASSERT_GT(host.pid(), 0);
    EXPECT_EQ(host.WaitExit(20000), 1);
    EXPECT_NE(host.Log().find(c.reason_part), std::string::npos) << host.Log();
    EXPECT_FALSE(Exists(host.socket()));
  }
}

// The version answer names the host and the kernel's table version.
TEST_F(DebuggerHostTest, VersionInfo) {
  DebugCommand reply = front_->Request(DebugCommand::GET_VERSION_INFO);
  ASSERT_OK(reply);
  EXPECT_EQ(reply.get_version_info().version(), "tarn-host 1.0, kernel 2.9");
  EXPECT_EQ(reply.get_version_info().tdp_version(), 1);
}

}  // namespace
