#include "frontend/cli/commands.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "frontend/cli/private_host.h"
#include "frontend/cli/session_client.h"
#include "frontend/report/cobertura_writer.h"
#include "frontend/report/html_writer.h"
#include "frontend/report/lcov_writer.h"
#include "frontend/report/merge.h"
#include "frontend/report/output_file.h"
#include "frontend/report/report_model.h"
#include "frontend/report/summary.h"
#include "host/launch_settings.h"
#include "ide/tdp/tarnRPC.pb.h"

extern char** environ;

namespace fe {
namespace {

using Clock = std::chrono::steady_clock;
using tdp::DebugCommand;

constexpr const char* kPlugin = "ServiceCodeCoveragePlugin";
// The level of the debugger's error lines in LOG_OUTPUT.
constexpr int kDebuggerLogError = 3;

// The last stop signal and how many came; `g_signals_handled` of them have
// been acted on.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_signals = 0;
sig_atomic_t g_signals_handled = 0;
// Set while a program of a private host runs: it shares the command's
// terminal, so a Ctrl-C (SIGINT) or Ctrl-\ (SIGQUIT) there reaches it too
// and is its own to act on, as when it runs without the command.
volatile sig_atomic_t g_program_has_terminal = 0;

void OnSignal(int signal_number) {
  if ((signal_number == SIGINT || signal_number == SIGQUIT) && g_program_has_terminal) return;
  g_signal = signal_number;
  g_signals = g_signals + 1;
}

// A stop signal came that was not acted on yet.
bool StopPending() { return g_signals != g_signals_handled; }

// SIGINT, SIGQUIT, SIGTERM and SIGHUP end the wait for the program: while
// it runs, its coverage so far is reported, then it is ended; before that
// the command stops its host. Either way it exits 128 + the signal. The old
// dispositions come back at destruction.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kCount; ++i) {
      sigaction(kSignals[i], &action, &saved_[i]);
      // A signal the command was started with ignored (nohup) stays
      // ignored, for the command and for the programs its host runs.
      if (!(saved_[i].sa_flags & SA_SIGINFO) && saved_[i].sa_handler == SIG_IGN)
        sigaction(kSignals[i], &saved_[i], nullptr);
    }
  }
  ~SignalGuard() {
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  static constexpr size_t kCount = 4;
  static constexpr int kSignals[kCount] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
  struct sigaction saved_[kCount];
};

void Error(const std::string& text) { std::cerr << "tarncov: " << text << std::endl; }

std::string ErrnoText(int error) { return std::strerror(error); }

bool ReadWholeFile(const std::string& path, std::string& content, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + ErrnoText(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  content = text.str();
  return true;
}

std::string SelfDirectory() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string self(path, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return slash == 0 ? "/" : self.substr(0, slash);
}

std::string CurrentDirectory() {
  char path[PATH_MAX];
  return ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

// Finds the program as a shell would: a name with a '/' is a path (taken
// from the current folder when relative), a bare name is looked up in PATH.
// False + the exit code and a message when it is missing or cannot run.
bool ResolveProgram(const std::string& name, std::string& path, int& code, std::string& error) {
  auto check = [&](const std::string& candidate) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) {
      code = kExitNotFound;
      error = name + ": " + ErrnoText(errno) + " (give the program's path, e.g. ./" + name + ")";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      code = kExitCannotRun;
      error = name + ": is a folder, not a program";
      return false;
    }
    if (!S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) {
      code = kExitCannotRun;
      error = name + ": not an executable file (chmod +x " + name + "?)";
      return false;
    }
    path = candidate;
    return true;
  };
  if (name.empty()) {
    code = kExitNotFound;
    error = "an empty program name";
    return false;
  }
  if (name.find('/') != std::string::npos) {
    return check(name[0] == '/' ? name : CurrentDirectory() + "/" + name);
  }
  const char* search = ::getenv("PATH");
  std::string dirs = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  std::string first_unrunnable;
  size_t start = 0;
  for (;;) {
    const size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (candidate[0] != '/') candidate = CurrentDirectory() + "/" + candidate;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        return true;
      }
      if (first_unrunnable.empty()) first_unrunnable = candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (!first_unrunnable.empty()) return check(first_unrunnable);
  code = kExitNotFound;
  error = name + ": not found in PATH (give the program's path, e.g. ./" + name + ")";
  return false;
}

// Checks the ELF file of a program a remote server runs: it is read here,
// never run, so it needs to be a readable file, not an executable one.
bool ResolveElfFile(const std::string& name, std::string& path, int& code, std::string& error) {
  const std::string candidate = name[0] == '/' ? name : CurrentDirectory() + "/" + name;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) {
    code = kExitNotFound;
    error = name + ": " + ErrnoText(errno) + " (--program takes the path of the ELF file the server runs)";
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(candidate.c_str(), R_OK) != 0) {
    code = kExitCannotRun;
    error = name + ": not a readable file (--program takes the ELF file the server runs)";
    return false;
  }
  path = candidate;
  return true;
}

// Writes every report asked for. The XML goes out as `xml` (byte for byte),
// the other formats from `model`. False + `error` at the first that fails.
bool WriteReports(const CliOptions& o, const ReportModel& model, const std::string& xml, std::string& error) {
  auto write = [&](const std::string& path, const std::string& content) {
    return path.empty() || WriteFileAtomically(path, content, error);
  };
  if (!write(o.xml, xml)) return false;
  if (!o.lcov.empty()) {
    LcovOptions lcov;
    lcov.source_root = o.source_root;
    if (!write(o.lcov, WriteLcov(model, lcov))) return false;
  }
  if (!write(o.json, WriteJsonSummary(model))) return false;
  if (!o.cobertura.empty()) {
    CoberturaOptions cobertura;
    // CI services match Cobertura's file names against the checkout, which
    // is where the command runs: names are relative to it unless told
    // otherwise (files outside it keep their absolute names).
    cobertura.source_root = o.source_root.empty() ? CurrentDirectory() : o.source_root;
    if (!write(o.cobertura, WriteCobertura(model, cobertura))) return false;
  }
  if (!o.html.empty()) {
    HtmlOptions html;
    html.source_root = o.source_root;
    if (!WriteHtml(model, html, o.html, error)) return false;
  }
  return true;
}

// The end of every command with a report: the reports, the summary (unless
// quiet) and the threshold. `code` is the exit code so far (the program's).
int Conclude(const CliOptions& o, const ReportModel& model, const std::string& xml, std::ostream& summary,
             int code) {
  std::string error;
  if (!WriteReports(o, model, xml, error)) {
    Error(error);
    return kExitToolError;
  }
  if (!o.quiet) {
    const std::pair<const char*, std::string> written[] = {
        {"XML report", o.xml},           {"HTML report", o.html.empty() ? "" : o.html + "/index.html"},
        {"lcov tracefile", o.lcov},      {"Cobertura report", o.cobertura},
        {"JSON summary", o.json}};
    for (const auto& [what, path] : written)
      if (!path.empty()) summary << "tarncov: " << what << " written to " << path << "\n";
    summary << WriteSummary(model) << std::flush;
  }
  if (o.fail_under_given) {
    const CoverageCounts total = TotalCounts(model);
    if (!MeetsThreshold(total.executed_steps, total.steps, o.fail_under)) {
      std::ostringstream limit;
      limit << o.fail_under;
      Error("coverage " + PercentText(total.executed_steps, total.steps) + "% of steps is below --fail-under " +
            limit.str());
      if (code == 0) code = kExitThresholdNotMet;
    }
  }
  return code;
}

// Reads one saved report; false + a message naming the file.
bool LoadReport(const std::string& path, std::string& xml, ReportModel& model, std::string& error) {
  if (!ReadWholeFile(path, xml, error)) return false;
  if (!ParseReport(xml, model, error)) {
    error = path + ": " + error + " (is it a report written by tarncov --xml?)";
    return false;
  }
  return true;
}

// The progress line on a terminal, and the refreshed coverage of --live.
class Progress {
 public:
  Progress(const CliOptions& o, std::string name)
      : name_(std::move(name)), on_terminal_(!o.quiet && ::isatty(2) == 1), quiet_(o.quiet),
        start_(Clock::now()) {}
  ~Progress() { Clear(); }

  // About once a second on a terminal: the time the program has run.
  void Tick() {
    if (!on_terminal_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::seconds(1)) return;
    Show();
  }
  void Coverage(const CoverageCounts& c) {
    coverage_ = PercentText(c.executed_steps, c.steps) + "% of " + std::to_string(c.steps) + " steps executed";
    if (on_terminal_) {
      Show();
    } else if (!quiet_) {
      std::cerr << "tarncov: " << Seconds() << " s: " << coverage_ << std::endl;
    }
  }
  void Clear() {
    if (shown_) std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
  }

 private:
  long Seconds() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count());
  }
  void Show() {
    last_ = Clock::now();
    std::cerr << "\r\033[Ktarncov: " << name_ << " running, " << Seconds() << " s"
              << (coverage_.empty() ? "" : ", " + coverage_) << std::flush;
    shown_ = true;
  }

  std::string name_;
  bool on_terminal_, quiet_;
  bool shown_ = false;
  Clock::time_point start_, last_;
  std::string coverage_;
};

std::unique_ptr<TssClient> ConnectTo(const CliOptions& o, std::string& error) {
  const size_t colon = o.connect.rfind(':');
  if (colon == std::string::npos) return TssClient::ConnectUnix(o.connect, error);
  const std::string host = o.connect.substr(0, colon), port_text = o.connect.substr(colon + 1);
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port == 0 || port > 65535) {
    error = "--connect " + o.connect + ": the port must be a number from 1 to 65535";
    return nullptr;
  }
  if (!host.empty() && host != "127.0.0.1" && host != "localhost") {
    error = "--connect " + o.connect + ": the host serves on the loopback interface only (127.0.0.1)";
    return nullptr;
  }
  return o.token_file.empty() ? TssClient::ConnectTcp(static_cast<uint16_t>(port), error)
                              : TssClient::ConnectTcp(static_cast<uint16_t>(port), o.token_file, error);
}

bool ReplyFlag(const DebugCommand& reply) {
  return reply.GetExtension(tarnRPC::rpc_invoke_ext).booleanresult();
}

}  // namespace

int RunCommand(const CliOptions& o) {
  SignalGuard signals;
  std::string program, error;
  int code = 0;
  const bool remote = !o.remote.empty();
  if (!(remote ? ResolveElfFile(o.program[0], program, code, error)
               : ResolveProgram(o.program[0], program, code, error))) {
    Error(error);
    return code;
  }

  const bool private_host = o.connect.empty();
  PrivateHost host;
  std::unique_ptr<TssClient> channel;
  if (private_host) {
    // A Ctrl-C in the terminal is for the program (and for this command),
    // not for the host serving it.
    std::vector<std::string> extra = {"--ignore-interrupts"};
    if (!o.language.empty()) extra.insert(extra.end(), {"--language", o.language});
    const std::string host_path = SelfDirectory() + "/tarn-host";
    if (!host.Start(host_path, extra, !o.verbose, error) || !(channel = host.Connect(20000, error))) {
      const std::string log = host.LogTail(2000);
      Error(error + (log.empty() ? "" : "; its messages:\n" + log));
      return kExitToolError;
    }
  } else if (!(channel = ConnectTo(o, error))) {
    Error(error + " (is tarn-host serving there? start it with tarn-host --socket PATH or --tcp PORT)");
    return kExitToolError;
  }

  Progress progress(o, o.program[0]);
  // Set while the program runs: the tick then also ends the wait for its
  // end when a --live refresh is due.
  bool waiting_for_end = false;
  auto next_refresh = Clock::time_point::max();
  // A host of our own that ended is gone even while its connection stays
  // open (a child it forked before exec may still hold the socket).
  auto own_host_ended = [&] { return private_host && !host.Running(); };
  SessionClient session(std::move(channel), [&] {
    if (StopPending() || own_host_ended()) return false;
    progress.Tick();
    return !(waiting_for_end && Clock::now() >= next_refresh);
  });
  auto host_lost = [&] { return session.HostGone() || own_host_ended(); };

  bool session_open = false;
  // Why a step failed, on standard error; the exit code.
  auto fail = [&](const std::string& step, const DebugCommand& reply) {
    progress.Clear();
    if (StopPending()) {
      Error(std::string("interrupted by ") + ::sigdescr_np(g_signal) + "; no report was made");
      if (private_host) host.Stop(2000);
      return 128 + static_cast<int>(g_signal);
    }
    if (host_lost()) {
      std::string why = "the debugger host closed the connection";
      // A host on TCP closes a connection whose first bytes are not its token.
      if (!private_host && !session_open && o.connect.find(':') != std::string::npos)
        why += " (is the access token right? give the file the host printed with --token-file)";
      std::string log;
      if (private_host) {
        host.WaitExit(2000);
        why = "the debugger host " + host.EndText();
        log = host.LogTail(2000);
      }
      Error(why + " during " + step + "; no report was made" + (log.empty() ? "" : ". Its last messages:\n" + log));
      return kExitToolError;
    }
    Error(step + " failed: " + FailureText(reply));
    return kExitToolError;
  };

  std::vector<std::string> config;
  for (const std::string& p : o.include) config.push_back("include=" + p);
  for (const std::string& p : o.exclude) config.push_back("exclude=" + p);
  if (remote) config.push_back("remote=" + o.remote);
  DebugCommand reply = session.OpenSession({kPlugin}, config, remote ? "remote" : "");
  if (reply.failed()) return fail("opening a debug session with " + std::string(kPlugin), reply);
  session_open = true;

  // The program runs where the command runs, with its environment.
  host::LaunchSettings launch;
  launch.args.assign(o.program.begin() + 1, o.program.end());
  launch.has_argv0 = true;
  launch.argv0 = o.program[0];
  launch.cwd = CurrentDirectory();
  launch.clear_environment = true;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strchr(*e, '=') != nullptr && **e != '=') launch.environment_changes.emplace_back(*e);
  // A remote server holds the program, its arguments and its environment.
  reply = session.LoadModule(program, remote ? std::string() : host::FormatLaunchSettings(launch));
  if (reply.failed()) {
    if (StopPending() || host_lost()) return fail("loading the program", reply);
    progress.Clear();
    Error("cannot cover " + o.program[0] + (remote ? " on remote:" + o.remote : std::string()) + ": " +
          FailureText(reply) + " (a program needs debug line information: build it with -g)");
    return kExitCannotRun;
  }
  reply = session.Call("HasMetaDataSupport");
  if (reply.failed()) return fail("HasMetaDataSupport", reply);
  if (!ReplyFlag(reply)) {
    Error("the coverage plug-in has no coverage data for this program");
    return kExitToolError;
  }
  reply = session.Call("InitializeMetaData");
  if (reply.failed()) return fail("InitializeMetaData", reply);
  const bool on = true;
  reply = session.Call("Enable", &on);
  if (reply.failed()) return fail("switching recording on", reply);
  if (!ReplyFlag(reply)) {
    Error("the debugger cannot record coverage of this program");
    return kExitToolError;
  }
  // A remote program has no terminal here: a Ctrl-C ends its run.
  g_program_has_terminal = private_host && !remote;
  reply = session.Execute(tdp::GO);
  if (reply.failed()) {
    g_program_has_terminal = 0;
    return fail("starting the program", reply);
  }

  // Until the program ends: log lines, and the --live refreshes.
  auto live = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.live_seconds));
  if (o.live_seconds > 0) next_refresh = Clock::now() + live;
  DebugCommand end;
  // Set when a signal ended the wait: the program is ended after its
  // coverage so far has been read.
  int stopped_by = 0;
  for (;;) {
    waiting_for_end = true;
    DebugCommand event;
    const bool got = session.NextEvent(event);
    waiting_for_end = false;
    if (!got) {
      if (host_lost()) {
        g_program_has_terminal = 0;
        return fail("the run of " + o.program[0], event);
      }
      if (StopPending()) {
        g_signals_handled = g_signals;
        stopped_by = g_signal;
        break;
      }
      // A refresh is due.
      next_refresh = Clock::now() + live;
      for (const char* method : {"RefreshMetaData", "GetXMLData"}) {
        reply = session.Call(method);
        if (reply.failed()) return fail(std::string("a live refresh (") + method + ")", reply);
      }
      ReportModel model;
      if (ParseReport(reply.GetExtension(tarnRPC::rpc_invoke_ext).stringresult(), model, error))
        progress.Coverage(TotalCounts(model));
      continue;
    }
    if (event.message_type() == DebugCommand::NOTIFY_EVENT) {
      end = event;
      break;
    }
    // The debugger's errors (a lost connection to a remote target, its
    // breakpoints refused) are shown always, everything else with -v.
    if (event.message_type() == DebugCommand::LOG_OUTPUT &&
        (o.verbose || event.log_output().level() >= kDebuggerLogError)) {
      progress.Clear();
      std::cerr << "tarncov: [debugger] " << event.log_output().message() << std::endl;
    }
  }
  g_program_has_terminal = 0;
  progress.Clear();
  if (stopped_by != 0) {
    Error(std::string("interrupted by ") + ::sigdescr_np(stopped_by) + ": " + o.program[0] +
          " is ended; the reports show what ran until now");
    code = 128 + stopped_by;
    // Held still while its coverage is read; it may have ended meanwhile.
    session.Execute(tdp::STOP);
  } else {
    const int number = end.notify_event().number();
    code = number >= 0 ? (number & 0xff) : 128 + (-number & 0x7f);
  }

  // A dlopen'ed library is in the tree only after InitializeMetaData ran
  // again; the refreshes before and after read the hits of both.
  for (const char* method : {"RefreshMetaData", "InitializeMetaData", "RefreshMetaData"}) {
    reply = session.Call(method);
    if (reply.failed()) return fail(method, reply);
  }
  reply = session.Call("GetXMLData");
  if (reply.failed()) return fail("GetXMLData", reply);
  const std::string xml = reply.GetExtension(tarnRPC::rpc_invoke_ext).stringresult();
  reply = session.Simple(DebugCommand::CLOSE_SESSION);
  if (reply.failed()) return fail("closing the session", reply);
  if (private_host) {
    session.Simple(DebugCommand::TERMINATE_SERVER);
    if (!host.WaitExit(10000)) host.Stop(2000);
  }

  ReportModel model;
  if (!ParseReport(xml, model, error)) {
    Error("the coverage report the module served cannot be read: " + error);
    return kExitToolError;
  }
  if (!o.quiet && code != 0 && stopped_by == 0) Error(o.program[0] + ": " + end.notify_event().description());
  return Conclude(o, model, xml, std::cerr, code);
}

int ReportCommand(const CliOptions& o) {
  std::string xml, error;
  ReportModel model;
  if (!LoadReport(o.inputs[0], xml, model, error)) {
    Error(error);
    return kExitToolError;
  }
  return Conclude(o, model, xml, std::cout, 0);
}

int MergeCommand(const CliOptions& o) {
  std::vector<ReportModel> models(o.inputs.size());
  for (size_t i = 0; i < o.inputs.size(); ++i) {
    std::string xml, error;
    if (!LoadReport(o.inputs[i], xml, models[i], error)) {
      Error(error);
      return kExitToolError;
    }
  }
  ReportModel merged;
  std::string error;
  if (!MergeReports(models, merged, error)) {
    // The inputs are named by their place on the command line.
    std::string files;
    for (size_t i = 0; i < o.inputs.size(); ++i) files += "\n  " + std::to_string(i + 1) + ": " + o.inputs[i];
    Error("cannot merge: " + error + "; the inputs:" + files);
    return kExitToolError;
  }
  return Conclude(o, merged, WriteReportXml(merged), std::cout, 0);
}

}  // namespace fe
