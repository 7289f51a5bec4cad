/*
 * Implements the session logic of DebugHost. HandleServiceCommand sorts each incoming envelope by
 * message type, checks that session requests come from the connection that owns the session, and
 * answers through Reply or Fail. OpenSession starts the kernel through StartKernel, sets kernel
 * options and loads plug-ins, and undoes all of it on any failure. LoadModule checks the launch
 * settings and the program file before calling the control table's LoadProgram. Kernel events come
 * back through DrainEvents, which runs from Service and before each state change, so queued events
 * reach the front end in order. Loader messages are caught into reports_ and folded into failure
 * reasons by TakeReports.
 */
#include "host/debug_host.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <set>
#include <utility>

#include "host/launch_settings.h"
#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "kernel/loader.h"
#include "platform/ide_framework.h"
#include "platform/os.h"
#include "plugin/dynamic_lib.h"

// The host's own environment; BuildEnvironment starts from it when a launch asks for environment
// changes.
extern char** environ;

namespace host {
namespace {

// Stamped by Push on every event the host sends.
constexpr const char* kSenderId = "tarn-host";
constexpr const char* kHostVersion = "1.0";
// The revision of the debug protocol this host speaks.
constexpr int32_t kProtocolRevision = 1;
// Codes for failures the host finds itself (the kernel's codes otherwise).
constexpr int kNotHandled = -1;
// Size of each buffer a control-table call writes its error text into; every buffer starts as an
// empty string, so a failure that writes nothing still yields a valid C string.
constexpr size_t kErrorSize = 1024;

std::string ErrnoText(int error) { return ::strerror(error); }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// `path` made absolute against `base` (a directory) when it is relative.
std::string Absolute(const std::string& path, const std::string& base) {
  // An empty path counts as relative and gives base + "/".
  if (!path.empty() && path[0] == '/') return path;
  return base + "/" + path;
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  // Falls back to "." when getcwd fails, for example when the directory path is longer than
  // PATH_MAX.
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

std::string SignalText(int signal_number) {
  const char* abbreviation = ::sigabbrev_np(signal_number);
  const char* description = ::sigdescr_np(signal_number);
  // When the number has no abbreviation the text is "signal N"; a description, when known, is
  // appended in parentheses.
  std::string text = abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal_number);
  if (description) text += std::string(" (") + description + ")";
  return text;
}

std::string RequestName(const tdp::DebugCommand& command) {
  // Used in the refusal of unsupported requests, so an envelope without a type still gets a
  // readable reason.
  if (!command.has_message_type()) return "request of unknown type";
  return tdp::DebugCommand::MessageType_Name(command.message_type());
}

}  // namespace

DebugHost::DebugHost(TssFrontendService& channel, HostConfig config)
    : TssFrontendServiceListener("tarn-host session"), channel_(channel), config_(std::move(config)) {
  // The loader reports library failures to the user; the host passes them
  // on in the failed reply (and on standard error).
  IfHostSetUsingModes(true, true);
  // The lambda captures this; the destructor clears the presenter so it never outlives the host.
  platform::SetMessageBoxPresenter([this](const std::string& text, const std::string& caption, unsigned) {
    std::cerr << "tarn-host: " << caption << ": " << text << "\n";
    // Collected for TakeReports, which empties the list when it joins the entries into a failure
    // reason.
    reports_.push_back(caption + ": " + text);
  });
  channel_.AddServiceCommandListener(this);
}

DebugHost::~DebugHost() {
  // Shutdown runs first, while the kernel and the channel are still in place; the presenter is
  // cleared last so messages raised during unloading are still caught.
  Shutdown();
  StopWatchingEvents();
  channel_.RemoveServiceCommandListener(this);
  platform::SetMessageBoxPresenter(nullptr);
}

bool DebugHost::StartKernel(std::string& error) {
  // Repeat calls do nothing while the kernel is loaded; OpenSession relies on this after a session
  // that never closed the kernel.
  if (kernel_started_) return true;
  // Cleared so only messages from this load end up in the error.
  reports_.clear();
  const DkResult result = LoadKernel(config_.kernel_path);
  if (result != 0) {
    error = "cannot load the kernel " + Quoted(config_.kernel_path) + " (code " + std::to_string(result) + ")";
    std::string reports = TakeReports();
    if (!reports.empty()) error += ": " + reports;
    return false;
  }
  kernel_started_ = true;
  using ControlEntry = decltype(&KernelControl_1);
  auto entry =
      reinterpret_cast<ControlEntry>(platform::GetProcAddress(TheKernel().Record().module, "KernelControl_1"));
  // The entry returns the kernel's table; a size smaller than this host's struct means an older
  // table whose missing members must not be called.
  const DbgKernelControl_1* control = entry ? entry() : nullptr;
  if (control == nullptr || control->size < sizeof(DbgKernelControl_1)) {
    error = Quoted(config_.kernel_path) + " has no host control table (KernelControl_1) of this version";
    // Unloads the kernel just loaded, so the next attempt starts from nothing.
    UnloadAll();
    kernel_started_ = false;
    return false;
  }
  control_ = control;
  // A descriptor is added to the channel only while none is registered.
  if (event_fd_ < 0) {
    event_fd_ = control_->EventFd();
    channel_.AddWakeDescriptor(event_fd_);
  }
  return true;
}

void DebugHost::StopWatchingEvents() {
  if (event_fd_ >= 0) channel_.RemoveWakeDescriptor(event_fd_);
  event_fd_ = -1;
}

std::string DebugHost::TakeReports() {
  std::string text;
  // Joins with "; ": entries "A: x" and "B: y" give "A: x; B: y"; no entries give an empty text.
  for (const std::string& report : reports_) text += (text.empty() ? "" : "; ") + report;
  reports_.clear();
  return text;
}

void DebugHost::Reply(tdp::DebugCommand& command) { channel_.CommandChannel().SendReply(command); }

void DebugHost::Fail(tdp::DebugCommand& command, const Failure& failure) {
  channel_.CommandChannel().SendFailureReply(command, failure.reason, failure.code);
}

void DebugHost::HandleServiceCommand(const TssCommandOrigin& origin, tdp::DebugCommand& command) {
  if (command.HasExtension(tarnRPC::rpc_invoke_ext)) {
    // The plug-ins' listeners answer remote calls; with none loaded nobody
    // would.
    if (LoadedPluginCount() == 0)
      Fail(command, {"no plug-in is loaded to answer remote calls; open a session with its plug-ins first", kNotHandled});
    // Returns in both cases: with plug-ins loaded, their own listeners answer the call.
    return;
  }
  // Replies are dropped without an answer, since answering a reply would start an endless
  // exchange.
  if (command.message_type() == tdp::DebugCommand::REPLY) return;  // a front end's answer, not a request

  const tdp::DebugCommand::MessageType type = command.message_type();
  // message_type() gives a default value when the field is unset, so every typed check guards
  // against treating an untyped envelope as that default.
  const bool typed = command.has_message_type();
  if (typed && type == tdp::DebugCommand::GET_VERSION_INFO) {
    VersionInfo(command);
    return;
  }
  if (typed && type == tdp::DebugCommand::OPEN_SESSION) {
    OpenSession(origin, command);
    return;
  }
  const bool session_request =
      typed && (type == tdp::DebugCommand::CLOSE_SESSION || type == tdp::DebugCommand::LOAD_MODULE ||
                type == tdp::DebugCommand::EXECUTE_REQUEST || type == tdp::DebugCommand::TERMINATE_SERVER);
  if (!session_request) {
    Fail(command, {RequestName(command) + " is not supported by this debugger host", kNotHandled});
    return;
  }
  // Checked before TERMINATE_SERVER, so a second front end can neither terminate the host nor
  // touch the open session.
  if (session_open_ && origin.connection != front_end_) {
    Fail(command, {"the debug session belongs to another front end", kDbgControlBadState});
    return;
  }
  // Allowed without an open session.
  if (type == tdp::DebugCommand::TERMINATE_SERVER) {
    terminate_requested_ = true;
    Reply(command);
    return;
  }
  if (!session_open_) {
    Fail(command, {"no debug session is open (send OPEN_SESSION first)", kDbgControlBadState});
    return;
  }
  switch (type) {
    case tdp::DebugCommand::CLOSE_SESSION:
      CloseSession();
      Reply(command);
      break;
    case tdp::DebugCommand::LOAD_MODULE:
      LoadModule(command);
      break;
    // Only EXECUTE_REQUEST can reach this case, since session_request admits just four types and
    // two are handled above.
    default:
      Execute(command);
      break;
  }
}

void DebugHost::VersionInfo(tdp::DebugCommand& command) {
  tdp::VersionInfo* info = command.mutable_get_version_info();
  std::string version = std::string("tarn-host ") + kHostVersion;
  // The kernel's version is added only while it is loaded, e.g. "tarn-host 1.0, kernel 2.3".
  if (kernel_started_) {
    version += ", kernel " + std::to_string(TheKernel().LibraryMajorVersion()) + "." +
               std::to_string(TheKernel().LibraryMinorVersion());
  }
  info->set_version(version);
  info->set_tdp_version(kProtocolRevision);
  Reply(command);
}

bool DebugHost::ResolvePlugin(const std::string& name, std::string& path, std::string& error) const {
  if (name.empty()) {
    error = "an empty plug-in name";
    return false;
  }
  std::string candidate;
  // A name containing '/' is a path, resolved against the host's working directory.
  if (name.find('/') != std::string::npos) {
    candidate = Absolute(name, CurrentDirectory());
  } else {
    // The size > 3 test means the name ".so" itself still gets the suffix;
    // "ServiceCodeCoveragePlugin" becomes plugin_dir + "/ServiceCodeCoveragePlugin.so".
    const bool has_suffix = name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0;
    candidate = config_.plugin_dir + "/" + name + (has_suffix ? "" : ".so");
  }
  char resolved[PATH_MAX];
  // realpath fails for a missing file and otherwise gives the canonical path, which the duplicate
  // check in OpenSession compares.
  if (::realpath(candidate.c_str(), resolved) == nullptr) {
    error = "plug-in " + Quoted(name) + " not found (" + Quoted(candidate) + ": " + ErrnoText(errno) + ")";
    return false;
  }
  path = resolved;
  return true;
}

void DebugHost::OpenSession(const TssCommandOrigin& origin, tdp::DebugCommand& command) {
  // One session at a time, whether the same or another connection asks.
  if (session_open_) {
    Fail(command, {origin.connection == front_end_ ? "a debug session is already open"
                                                    : "a debug session is already open for another front end",
                   kDbgControlBadState});
    return;
  }
  std::string error;
  if (!StartKernel(error)) {
    Fail(command, {error, kDbgControlLoadFailed});
    return;
  }
  // Events still queued from an earlier session's program (one killed when
  // its front end went) are not this front end's: they go to standard error.
  DrainEvents();
  // Whatever fails below leaves no half-open session: plug-ins already
  // loaded are exited and the kernel is shut down (the next session starts
  // it afresh).
  auto abandon = [&](const Failure& failure) {
    // Clearing kernel_started_ makes the next OpenSession load the kernel again.
    UnloadAll();
    kernel_started_ = false;
    Fail(command, failure);
  };
  const tdp::OpenSession& request = command.open_session();
  {
    // First, so the front end's driver_config can still change it.
    char text[kErrorSize] = "";
    const int32_t result = control_->SetOption("ignored-signals", config_.program_ignored_signals.c_str(), text,
                                               sizeof text);
    if (result != 0) {
      abandon({std::string("kernel option ignored-signals: ") + text, result});
      return;
    }
  }
  // Set from the request before any later step can fail; a failed open leaves session_open_ false,
  // so LoadModule cannot read it.
  remote_program_ = request.driver() == "remote";
  // With no driver named, the kernel keeps its own default target.
  if (request.has_driver() && !request.driver().empty()) {
    // The target driver ("linux", "remote") is the kernel option `driver`;
    // its settings come as driver_config entries.
    char text[kErrorSize] = "";
    const int32_t result = control_->SetOption("driver", request.driver().c_str(), text, sizeof text);
    if (result != 0) {
      abandon({"driver " + Quoted(request.driver()) + ": " + text, result});
      return;
    }
  }
  for (const std::string& entry : request.driver_config()) {
    // Split at the first '=', so "include=a=b" sets option "include" to "a=b".
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      abandon({"driver_config entry " + Quoted(entry) + " is not key=value", kDbgControlBadArgument});
      return;
    }
    char text[kErrorSize] = "";
    const int32_t result =
        control_->SetOption(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), text, sizeof text);
    if (result != 0) {
      abandon({"kernel option " + Quoted(entry) + ": " + text, result});
      return;
    }
  }
  // Canonical plug-in paths already loaded in this request, so two spellings of one file load it
  // once.
  std::set<std::string> loaded;
  for (const std::string& name : request.plugins()) {
    std::string path;
    if (!ResolvePlugin(name, path, error)) {
      abandon({error, kDkLoadFailed});
      return;
    }
    if (!loaded.insert(path).second) continue;  // named twice: loaded once
    // Cleared per plug-in so the reason names only messages from this load.
    reports_.clear();
    const DkResult result = LoadPlugin(path);
    if (result != 0) {
      std::string reason = "cannot load the plug-in " + Quoted(path) + " (code " + std::to_string(result) + ")";
      std::string reports = TakeReports();
      if (!reports.empty()) reason += ": " + reports;
      abandon({reason, result});
      return;
    }
  }
  // The session is marked open and owned only after every option and plug-in succeeded.
  session_open_ = true;
  front_end_ = origin.connection;
  running_ = false;
  Reply(command);
}

void DebugHost::CloseSession() {
  // What already happened reaches the front end before the session ends.
  DrainEvents();
  if (control_) control_->Kill();
  if (kernel_started_) UnloadAll();
  kernel_started_ = false;
  session_open_ = false;
  front_end_ = 0;
  running_ = false;
  // Clears the project file name that LoadModule set.
  IfHostSetProjectFileName(nullptr);
}

void DebugHost::LoadModule(tdp::DebugCommand& command) {
  if (!command.has_load_module() || command.load_module().filename().empty()) {
    Fail(command, {"LOAD_MODULE needs load_module.filename: the program to debug", kDbgControlBadArgument});
    return;
  }
  const tdp::LoadModule& request = command.load_module();
  LaunchSettings settings;
  std::string error;
  // Bad launch records are refused before anything touches the program or the kernel.
  if (!ParseLaunchSettings(request.data(), settings, error)) {
    Fail(command, {error, kDbgControlBadArgument});
    return;
  }
  const std::string host_directory = CurrentDirectory();
  struct stat st {};
  if (!settings.cwd.empty()) {
    // A relative working directory is taken against the host's own directory, which is also the
    // base for the program when no cwd is given.
    settings.cwd = Absolute(settings.cwd, host_directory);
    std::string problem;
    if (::stat(settings.cwd.c_str(), &st) != 0)
      problem = ErrnoText(errno);
    else if (!S_ISDIR(st.st_mode))
      problem = "not a directory";
    if (!problem.empty()) {
      Fail(command, {"working directory " + Quoted(settings.cwd) + ": " + problem, kDbgControlBadArgument});
      return;
    }
  }
  // A relative filename is taken against the launch's working directory, e.g. "bin/app" with cwd
  // "/w" gives "/w/bin/app".
  const std::string path = Absolute(request.filename(), settings.cwd.empty() ? host_directory : settings.cwd);
  if (::stat(path.c_str(), &st) != 0) {
    Fail(command, {"program " + Quoted(path) + " not found: " + ErrnoText(errno), kDbgControlLoadFailed});
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(command, {"program " + Quoted(path) + " is not a regular file", kDbgControlLoadFailed});
    return;
  }
  // For a remote program the file is only read, so it need not be executable here.
  if (!remote_program_ && ::access(path.c_str(), X_OK) != 0) {
    Fail(command, {"program " + Quoted(path) + " is not executable: " + ErrnoText(errno), kDbgControlLoadFailed});
    return;
  }

  std::vector<std::string> argument_texts;
  // Without argv0 the program sees the filename as sent, not the absolute path.
  argument_texts.push_back(settings.has_argv0 ? settings.argv0 : request.filename());
  argument_texts.insert(argument_texts.end(), settings.args.begin(), settings.args.end());
  std::vector<const char*> argv;
  // The pointers point into argument_texts, which must stay alive and unchanged until LoadProgram
  // returns.
  for (const std::string& text : argument_texts) argv.push_back(text.c_str());
  argv.push_back(nullptr);
  // Without clearenv or changes, a null envp is passed and the kernel chooses the environment.
  const bool own_environment = settings.clear_environment || !settings.environment_changes.empty();
  std::vector<std::string> environment_texts;
  std::vector<const char*> envp;
  if (own_environment) {
    environment_texts = BuildEnvironment(settings, environ);
    for (const std::string& text : environment_texts) envp.push_back(text.c_str());
    envp.push_back(nullptr);
  }

  // What already happened to an earlier program is told before it goes.
  DrainEvents();
  // The front end is told the earlier program has stopped before the new one replaces it.
  if (running_) SendRunning(false);
  char text[kErrorSize] = "";
  // A null directory is passed when the launch names no cwd.
  const int32_t result = control_->LoadProgram(path.c_str(), argv.data(), own_environment ? envp.data() : nullptr,
                                               settings.cwd.empty() ? nullptr : settings.cwd.c_str(), text,
                                               sizeof text);
  if (result != 0) {
    Fail(command, {std::string("cannot load ") + Quoted(path) + ": " + text, result});
    return;
  }
  // The coverage tree names the program after the project file without its
  // extension: the added one keeps the whole path, dots in it included.
  IfHostSetProjectFileName((path + ".prj").c_str());
  Reply(command);
}

void DebugHost::Execute(tdp::DebugCommand& command) {
  if (!command.has_execute_request()) {
    Fail(command, {"EXECUTE_REQUEST needs execute_request", kDbgControlBadArgument});
    return;
  }
  const tdp::ExecuteRequest& request = command.execute_request();
  // Points at one of the table's Go, Stop or Reset entries, each taking an error buffer and its
  // size.
  int32_t (*operation)(char*, uint32_t) = nullptr;
  switch (request.execute_request_type()) {
    case tdp::GO:
      operation = control_->Go;
      break;
    case tdp::STOP:
      operation = control_->Stop;
      break;
    case tdp::RESET:
      operation = control_->Reset;
      break;
    default:
      break;
  }
  const std::string name = tdp::ExecuteRequestType_Name(request.execute_request_type());
  if (operation == nullptr) {
    Fail(command, {"execute request " + name + " is not supported by this debugger (GO, STOP and RESET are)",
                   kNotHandled});
    return;
  }
  // A non-empty ule asks to run to a location, which none of the three operations accepts.
  if (!request.ule().empty()) {
    Fail(command, {"execute request " + name + " to a location is not supported", kNotHandled});
    return;
  }
  char text[kErrorSize] = "";
  const int32_t result = operation(text, sizeof text);
  if (result != 0) {
    Fail(command, {name + ": " + text, result});
    return;
  }
  Reply(command);
}

bool DebugHost::Push(tdp::DebugCommand& event) {
  // No event is sent without an open session whose front end is still connected.
  if (!session_open_ || !channel_.IsConnected(front_end_)) return false;
  // The id is used up even when SendTo then fails.
  event.set_id(next_event_id_++);
  event.set_sender_id(kSenderId);
  return channel_.SendTo(front_end_, event);
}

void DebugHost::SendRunning(bool running) {
  // The state is recorded even when no front end receives the event, so a later stop is still
  // announced.
  running_ = running;
  tdp::DebugCommand event;
  event.set_message_type(tdp::DebugCommand::TARGET_IS_RUNNING);
  event.mutable_target_is_running()->set_is_running(running);
  Push(event);
}

void DebugHost::DrainEvents() {
  // Before the kernel has started there is no table and so no events.
  if (control_ == nullptr) return;
  DbgKernelEvent event{};
  // The loop runs while NextEvent reports 1 for an event taken; any other value ends it.
  while (control_->NextEvent(&event) == 1) {
    switch (event.kind) {
      case kDbgEventRunning:
        SendRunning(true);
        break;
      case kDbgEventStopped:
        SendRunning(false);
        break;
      case kDbgEventExited:
      case kDbgEventSignaled: {
        // A program that ends while running is first reported as stopped, so the front end never
        // sees an end while it thinks the program runs.
        if (running_) SendRunning(false);
        const bool exited = event.kind == kDbgEventExited;
        const std::string text = exited ? "Program exited with code " + std::to_string(event.value)
                                        : "Program terminated by signal " + SignalText(event.value);
        std::cerr << "tarn-host: " << text << "\n";
        tdp::DebugCommand notify;
        notify.set_message_type(tdp::DebugCommand::NOTIFY_EVENT);
        // A signal end reports minus its number: signal 9 gives -9.
        notify.mutable_notify_event()->set_number(exited ? event.value : -event.value);
        notify.mutable_notify_event()->set_description(text);
        Push(notify);
        break;
      }
      case kDbgEventLog: {
        // A null text becomes an empty line.
        const std::string line = event.text ? event.text : "";
        tdp::DebugCommand log;
        log.set_message_type(tdp::DebugCommand::LOG_OUTPUT);
        log.mutable_log_output()->set_message(line);
        log.mutable_log_output()->set_level(event.value);
        // Without a front end to take it, the line goes to standard error with its level.
        if (!Push(log)) std::cerr << "tarn-host: [kernel " << event.value << "] " << line << "\n";
        break;
      }
      default:
        break;
    }
  }
}

void DebugHost::Service() {
  DrainEvents();
  // Checked after draining, so the events are pushed while the front end may still be reachable.
  if (session_open_ && !channel_.IsConnected(front_end_)) {
    // Nobody is left to control the program: it must not run on with the
    // kernel's breakpoints in it.
    std::cerr << "tarn-host: the front end has gone; ending the program and the session\n";
    CloseSession();
  }
}

void DebugHost::Shutdown() {
  // Draining and Kill are skipped when neither a session nor the kernel is active, which makes a
  // second call cheap.
  if (session_open_ || kernel_started_) {
    DrainEvents();
    if (control_) control_->Kill();
  }
  if (kernel_started_) UnloadAll();
  kernel_started_ = false;
  session_open_ = false;
  front_end_ = 0;
}

}  // namespace host
