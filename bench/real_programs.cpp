// Covering a real program through the debugger host: native, covered and
// gcov-instrumented wall time of the same run, the covered session's phases,
// the host's peak memory, the program model's reading speed and the coverage
// figures of the run. One program per invocation; bench/real_programs.sh
// builds the programs and calls this for each.
//
//   real_programs --host TARN_HOST --name LABEL --native PROGRAM
//                 [--gcov PROGRAM --gcda-dir DIR] [--cwd DIR] [--runs N]
//                 [--breakpoints leaders|statements] [-- ARGUMENTS...]
//
// --breakpoints sets the kernel option of that name for every session
// (default: the kernel's own default).
// Every measurement is taken --runs times (5 by default); the median is
// printed, with the lowest and highest. A covered run is a whole session, as
// a front end drives it: OPEN_SESSION with the coverage plug-in, LOAD_MODULE
// (program read, started stopped), InitializeMetaData (the tree, built with
// the kernel's answers), Enable, GO until the program's end, RefreshMetaData,
// GetXMLData, CLOSE_SESSION. The host is started once per program, so its
// VmHWM is the peak over that program's sessions.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debugger/model/object_model.h"
#include "host/launch_settings.h"
#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "platform/tarn_services.h"

// Passed to posix_spawn so that the host starts with this driver's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tdp::DebugCommand;

// Elapsed time from a to b in seconds, as a double; negative if b comes before a.
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Spread {
  double median = 0, low = 0, high = 0;
};
// Takes the vector by value, so sorting leaves the caller's copy as it was. An empty vector gives
// all zeros. For an even count the median is the mean of the two middle values: {3, 1, 4, 2} sorts
// to {1, 2, 3, 4}, so the median is (2 + 3) / 2 = 2.5.
Spread Of(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.low = v.front();
  s.high = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

// std::exit does not unwind the stack, so destructors of local objects, such as a Host, do not run
// on this path.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "real_programs: %s\n", why.c_str());
  std::exit(1);
}

// Runs `program args` in `cwd` with its output discarded; wall time.
double RunNative(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  // The clock starts before fork, so the time includes fork, exec and the child's whole run until
  // it is reaped.
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  // Child side. Exit codes 126 (chdir failed) and 127 (execv failed) are both nonzero, so the
  // parent's status check reports them.
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Only stdout and stderr go to /dev/null; stdin is inherited unchanged.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // argv[0] is the program path itself, followed by the arguments and the terminating null that
    // execv needs.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double t = Seconds(start, Clock::now());
  // A death by signal, or any nonzero exit, ends the whole benchmark rather than recording a time.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail(program + " did not exit with 0 natively (status " + std::to_string(status) + ")");
  return t;
}

// Deletes every .gcda file below dir, so each gcov run writes fresh counters instead of merging
// into the previous run's files. Errors are ignored: a missing directory simply yields an empty
// iteration.
void RemoveGcda(const std::string& dir) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    if (it->path().extension() == ".gcda") std::filesystem::remove(it->path(), ignored);
}

// A process's peak resident size (VmHWM), in bytes.
double PeakOf(const std::string& pid) {
  // The pid is a number, or "self" for this driver.
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024;
  return 0;
}

// A process's user and system CPU time so far (all its threads), seconds.
void CpuOf(pid_t pid, double& user, double& system) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain spaces or ')', so parsing resumes two
  // characters past the last ')'. The 11 skipped fields leave utime and stime next, both in clock
  // ticks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  // Ticks per second, which converts utime and stime to seconds.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  user = utime / tick;
  system = stime / tick;
}

// Owns a host process spawned with a Unix socket in the given directory, and a client connected to
// it. Replies are matched to requests by id. Any other messages that arrive while a reply is
// awaited are queued for WaitEnd.
class Host {
 public:
  Host(const std::string& path, const std::string& dir) : socket_(dir + "/frontend.sock") {
    const std::string log = dir + "/host.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The host's stdout goes to host.log (truncated), and stderr is duplicated from it, so both
    // streams land in the same file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {path, "--socket", socket_};
    std::vector<char*> argv;
    // std::string::data() is non-const since C++17. The args vector must outlive the posix_spawn
    // call, because argv points into it.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) Fail("cannot start " + path);
    posix_spawn_file_actions_destroy(&actions);
    std::string error;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The socket only exists once the host has created it, so connecting is retried every 10 ms
    // until the 20-second deadline passes.
    while (!(client_ = TssClient::ConnectUnix(socket_, error))) {
      if (Clock::now() > deadline) Fail("cannot connect to the host: " + error);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The connection is closed first, then the host is sent SIGTERM and reaped so no zombie is left
  // behind.
  ~Host() {
    client_.reset();
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  // The host process's peak resident size (kernel.so and the plug-in live
  // in it), in bytes.
  double PeakBytes() const { return PeakOf(std::to_string(pid_)); }
  pid_t pid() const { return pid_; }

  // Ids come from a counter that starts at 1 and keeps growing across all sessions on this host.
  // Replies carrying another id are dropped. Non-reply messages are kept in events_, in arrival
  // order. A failed reply, a send error or a receive timeout ends the program.
  DebugCommand Request(DebugCommand command) {
    command.set_id(++last_id_);
    if (!client_->Send(command)) Fail("send failed");
    for (;;) {
      DebugCommand got;
      if (!client_->Receive(got, 600000)) Fail("no reply from the host");
      if (got.message_type() == DebugCommand::REPLY && got.reply_to() == command.id()) {
        if (got.failed()) Fail("request failed: " + got.failure_reason());
        return got;
      }
      if (got.message_type() != DebugCommand::REPLY) events_.push_back(got);
    }
  }
  DebugCommand Request(DebugCommand::MessageType type) {
    DebugCommand command;
    command.set_message_type(type);
    return Request(command);
  }
  // Sends an RPC method invocation. A boolean of -1 (the default) sends no parameter; any other
  // value adds one boolean parameter, true when nonzero.
  DebugCommand Call(const std::string& method, int boolean = -1) {
    DebugCommand command;
    command.set_message_type(DebugCommand::EXECUTE_REQUEST);
    tarnRPC::InvokeMethod* call = command.MutableExtension(tarnRPC::rpc_invoke_ext);
    call->set_methodname(method);
    if (boolean >= 0) call->add_parameter()->set_booleanvalue(boolean != 0);
    return Request(command);
  }
  // Waits for the program's end; the kernel's log lines seen on the way are
  // appended to `log`.
  DebugCommand WaitEnd(std::vector<std::string>& log) {
    // Queued events are taken before new ones are read from the socket, preserving their order.
    // The first NOTIFY_EVENT is taken as the end of the program, and every other kind of message
    // except LOG_OUTPUT is discarded.
    for (;;) {
      DebugCommand event;
      if (!events_.empty()) {
        event = events_.front();
        events_.erase(events_.begin());
      } else if (!client_->Receive(event, 600000)) {
        Fail("the program did not end");
      }
      if (event.message_type() == DebugCommand::LOG_OUTPUT) log.push_back(event.log_output().message());
      if (event.message_type() == DebugCommand::NOTIFY_EVENT) return event;
    }
  }
  // Called after each session, so that leftover events cannot be mistaken for the next session's
  // end.
  void DropEvents() { events_.clear(); }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  std::unique_ptr<TssClient> client_;
  int64_t last_id_ = 0;
  std::vector<DebugCommand> events_;
};

// Timings are in seconds. The counts stay 0 unless the report or the kernel log supplies them;
// steps and executed become -1 when their tag is missing from the XML.
struct Session {
  double total = 0, load = 0, tree = 0, run = 0, report = 0, close = 0;
  double run_user = 0, run_system = 0;  // the host's CPU while the program ran
  long steps = 0, executed = 0, addresses = 0, armed = 0, hits = 0, places = 0, traps = 0;
};

// Reads the number after the first "<tag>"; the + 2 skips the two angle brackets. For example,
// "<execCount>42</execCount>" gives 42, and a missing tag gives -1.
long XmlCount(const std::string& xml, const std::string& tag) {
  const size_t at = xml.find("<" + tag + ">");
  return at == std::string::npos ? -1 : std::atol(xml.c_str() + at + tag.size() + 2);
}

// The timestamps t0 to t5 split the session into phases. load covers open, load and
// HasMetaDataSupport; tree covers InitializeMetaData; run covers Enable, GO and the wait for the
// end; report covers the refresh and the XML; close covers closing the session.
Session Covered(Host& host, const std::string& program, const std::vector<std::string>& args,
                const std::string& cwd, const std::string& breakpoints) {
  Session s;
  host::LaunchSettings settings;
  settings.args = args;
  settings.cwd = cwd;
  const auto t0 = Clock::now();
  DebugCommand open;
  open.set_message_type(DebugCommand::OPEN_SESSION);
  open.mutable_open_session()->add_plugins("ServiceCodeCoveragePlugin");
  // With an empty value no driver option is sent, so the kernel keeps its default.
  if (!breakpoints.empty()) open.mutable_open_session()->add_driver_config("breakpoints=" + breakpoints);
  host.Request(open);
  DebugCommand load;
  load.set_message_type(DebugCommand::LOAD_MODULE);
  load.mutable_load_module()->set_filename(program);
  load.mutable_load_module()->set_data(host::FormatLaunchSettings(settings));
  host.Request(load);
  host.Call("HasMetaDataSupport");  // opens the kernel's coverage facility
  const auto t1 = Clock::now();
  host.Call("InitializeMetaData");
  const auto t2 = Clock::now();
  host.Call("Enable", 1);
  double user0, system0, user1, system1;
  // CPU time is sampled just before GO and again once the end has arrived, so run_user and
  // run_system cover only the program's run.
  CpuOf(host.pid(), user0, system0);
  DebugCommand go;
  go.set_message_type(DebugCommand::EXECUTE_REQUEST);
  go.mutable_execute_request()->set_execute_request_type(tdp::GO);
  host.Request(go);
  std::vector<std::string> log;
  const DebugCommand end = host.WaitEnd(log);
  const auto t3 = Clock::now();
  CpuOf(host.pid(), user1, system1);
  s.run_user = user1 - user0;
  s.run_system = system1 - system0;
  host.Call("RefreshMetaData");
  const std::string xml = host.Call("GetXMLData").GetExtension(tarnRPC::rpc_invoke_ext).stringresult();
  const auto t4 = Clock::now();
  host.Request(DebugCommand::CLOSE_SESSION);
  const auto t5 = Clock::now();
  host.DropEvents();
  // The end is checked only after the session has been closed; a nonzero event number counts as a
  // failed run.
  if (end.notify_event().number() != 0) Fail(program + " ended covered: " + end.notify_event().description());
  s.total = Seconds(t0, t5);
  s.close = Seconds(t4, t5);
  s.load = Seconds(t0, t1);
  s.tree = Seconds(t1, t2);
  s.run = Seconds(t2, t3);
  s.report = Seconds(t3, t4);
  // The program's counts come first in the report.
  s.executed = XmlCount(xml, "execCount");
  s.steps = XmlCount(xml, "totalCount");
  // If no "coverage: " line appears, the five counts stay 0. sscanf fills only the fields it
  // manages to match.
  for (const std::string& line : log)
    if (line.rfind("coverage: ", 0) == 0)
      std::sscanf(line.c_str(), "coverage: %ld addresses, %ld armed, %ld hit, %ld breakpoint places, %ld breakpoint hits",
                  &s.addresses, &s.armed, &s.hits, &s.places, &s.traps);
  return s;
}

std::string Ms(double seconds) {
  char text[32];
  // Below 10 ms, two decimals are shown; otherwise whole milliseconds. For example, 0.0042 s gives
  // "4.20 ms" and 0.5 s gives "500 ms".
  std::snprintf(text, sizeof text, seconds < 0.01 ? "%.2f ms" : "%.0f ms", seconds * 1000);
  return text;
}
std::string SpreadMs(const Spread& s) { return Ms(s.median) + " (" + Ms(s.low) + "-" + Ms(s.high) + ")"; }

}  // namespace

int main(int argc, char** argv) {
  std::string host_path, name, native, gcov, gcda_dir, cwd, breakpoints;
  int runs = 5;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument as this option's value and advances i past it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--host") host_path = value();
    else if (a == "--name") name = value();
    else if (a == "--native") native = value();
    else if (a == "--gcov") gcov = value();
    else if (a == "--gcda-dir") gcda_dir = value();
    else if (a == "--cwd") cwd = value();
    else if (a == "--runs") runs = std::atoi(value().c_str());
    else if (a == "--breakpoints") breakpoints = value();
    else if (a == "--") {
      // Everything after "--" is passed to the program unchanged, even if it looks like an option.
      args.assign(argv + i + 1, argv + argc);
      break;
    } else Fail("unknown option " + a);
  }
  if (host_path.empty() || native.empty() || runs < 1) Fail("usage: see the head of bench/real_programs.cpp");
  // The paths are made absolute because the children chdir to cwd before execv, and the host may
  // resolve paths from its own directory.
  native = std::filesystem::absolute(native).string();
  if (!gcov.empty()) gcov = std::filesystem::absolute(gcov).string();

  // The program model alone: rows read per second.
  std::vector<double> model_times;
  dbg::ModelStats stats;
  std::size_t model_steps = 0;
  // The model is loaded once per run. stats and model_steps keep the values from the last load.
  for (int r = 0; r < runs; ++r) {
    dbg::ObjectModel model;
    std::string error;
    const auto start = Clock::now();
    if (dbg::LoadObjectModel(native, dbg::ModelOptions(), model, error) != dbg::ModelStatus::kOk)
      Fail("model of " + native + ": " + error);
    model_times.push_back(Seconds(start, Clock::now()));
    stats = model.stats();
    model_steps = model.steps().size();
  }

  // The driver's own peak, taken after the model loads and before the host exists.
  const double model_peak = PeakOf("self");

  // Interleaved, so that load from other work falls on all three alike.
  std::vector<double> native_t, gcov_t;
  std::vector<Session> sessions;
  // mkdtemp replaces the XXXXXX in place, so dir_pattern then holds the created path.
  char dir_pattern[] = "/tmp/real_programs_XXXXXX";
  if (!::mkdtemp(dir_pattern)) Fail("no temporary directory");
  double peak = 0, peak_start = 0;
  {
    // The scope ensures that Host's destructor stops the host before its directory is removed.
    Host host(host_path, dir_pattern);
    peak_start = host.PeakBytes();
    // Each round runs native, then covered, then gcov, so a round is finished before the next one
    // starts.
    for (int r = 0; r < runs; ++r) {
      native_t.push_back(RunNative(native, args, cwd));
      sessions.push_back(Covered(host, native, args, cwd, breakpoints));
      if (!gcov.empty()) {
        if (!gcda_dir.empty()) RemoveGcda(gcda_dir);
        gcov_t.push_back(RunNative(gcov, args, cwd));
      }
    }
    peak = host.PeakBytes();
  }
  std::filesystem::remove_all(dir_pattern);

  // Collects one double member, chosen by a pointer to member, from every session and summarises
  // it as a Spread.
  auto field = [&](double Session::*m) {
    std::vector<double> v;
    for (const Session& s : sessions) v.push_back(s.*m);
    return Of(v);
  };
  const Spread n = Of(native_t), c = field(&Session::total), g = Of(gcov_t);
  const Spread load = field(&Session::load), tree = field(&Session::tree), run = field(&Session::run),
               report = field(&Session::report), close = field(&Session::close), model = Of(model_times);
  // sessions is never empty here, because runs is at least 1. The counts are taken from the last
  // session.
  const Session& last = sessions.back();
  std::printf("### %s\n\n", name.c_str());
  std::printf("| Figure | Median (low-high of %d runs) |\n|---|---|\n", runs);
  std::printf("| native | %s |\n", SpreadMs(n).c_str());
  // The ratio and the difference of the medians; for example, 100 ms native and 250 ms covered
  // give x2.50, +150 ms.
  std::printf("| covered (whole session) | %s: x%.2f, +%s |\n", SpreadMs(c).c_str(), c.median / n.median,
              Ms(c.median - n.median).c_str());
  if (!gcov.empty())
    std::printf("| gcov (--coverage build) | %s: x%.2f, +%s |\n", SpreadMs(g).c_str(), g.median / n.median,
                Ms(g.median - n.median).c_str());
  std::printf("| session: open + load (read program, start it) | %s |\n", SpreadMs(load).c_str());
  // The tree time per step; a missing or zero step count prints 0.00 instead of dividing by it.
  std::printf("| session: InitializeMetaData (tree) | %s: %.2f us per step |\n", SpreadMs(tree).c_str(),
              last.steps > 0 ? tree.median * 1e6 / last.steps : 0.0);
  std::printf("| session: enable, GO to the end | %s: +%s over native |\n", SpreadMs(run).c_str(),
              Ms(run.median - n.median).c_str());
  if (last.traps > 0)
    std::printf("| added run time per breakpoint hit | %.1f us |\n", (run.median - n.median) * 1e6 / last.traps);
  const Spread ru = field(&Session::run_user), rs = field(&Session::run_system);
  std::printf("| host CPU while the program ran (user / system, clock ticks) | %s / %s |\n", Ms(ru.median).c_str(),
              Ms(rs.median).c_str());
  std::printf("| session: refresh, GetXMLData | %s |\n", SpreadMs(report).c_str());
  std::printf("| session: close | %s |\n", SpreadMs(close).c_str());
  std::printf("| added by covering, close left out (covered minus native minus close) | %s |\n",
              Ms(c.median - n.median - close.median).c_str());
  std::printf("| steps in the tree / executed | %ld / %ld |\n", last.steps, last.executed);
  std::printf("| step addresses / recorded executed | %ld / %ld |\n", last.addresses, last.hits);
  std::printf("| breakpoint places / armed / hits | %ld / %ld / %ld |\n", last.places, last.armed, last.traps);
  // Rows divided by the median load time in seconds, then by 1e6, gives millions of rows per
  // second.
  std::printf("| model of the executable | %zu rows, %zu steps in %s: %.1f M rows/s |\n", stats.rows, model_steps,
              Ms(model.median).c_str(), stats.rows / model.median / 1e6);
  // Dividing bytes by 1048576 gives MiB.
  std::printf("| peak of this driver after reading the model alone | %.1f MiB |\n", model_peak / 1048576);
  std::printf("| host VmHWM (kernel.so and plug-in in it) | %.1f MiB (%.1f MiB after start) |\n\n",
              peak / 1048576, peak_start / 1048576);
  return 0;
}
