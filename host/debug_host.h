// The debugger host's session logic: it answers the session messages of the
// debug protocol that front ends send over the channel, drives the kernel
// through its host control table and reports what the program does.
//
// Requests (each answered, on success with the request's own envelope as the
// reply, on failure with failed, a failure_reason and a kernel_result_code):
//   OPEN_SESSION      loads the kernel (if a closed session shut it down)
//                     and the plug-ins named in `plugins`: a name is a file
//                     in the plug-in folder ("ServiceCodeCoveragePlugin" or
//                     "ServiceCodeCoveragePlugin.so"), anything with a '/' a
//                     path. `driver` ("linux", "remote") is the kernel
//                     option `driver`, the target the program runs on; each
//                     `driver_config` entry "key=value" is a kernel option
//                     (include, exclude, system-headers, remote). The
//                     connection that opened the session is its front end;
//                     one session at a time.
//   LOAD_MODULE       starts the program `filename`, stopped before its
//                     first instruction; arguments, working directory and
//                     environment travel in `data` (host/launch_settings.h).
//   EXECUTE_REQUEST   GO, STOP and RESET.
//   GET_VERSION_INFO  the host's version and the protocol revision.
//   CLOSE_SESSION     kills the program, unloads the plug-ins, shuts the
//                     kernel down.
//   TERMINATE_SERVER  answered, then the host shuts down.
// Anything else is refused (code -1). Envelopes carrying a remote method
// call belong to the plug-ins' own listeners and are left to them; only
// while no plug-in is loaded does the host refuse them, so no call goes
// unanswered.
//
// Events sent to the session's front end (envelopes of the host's own, with
// ids counting up from 1 and sender_id "tarn-host"):
//   TARGET_IS_RUNNING  when the program starts and stops running;
//   NOTIFY_EVENT       when it ends: number = the exit code (0..255), or
//                      minus the signal number when a signal ended it;
//                      description "Program exited with code 3" or
//                      "Program terminated by signal SIGSEGV (Segmentation
//                      fault)";
//   LOG_OUTPUT         every kernel log line, with its level.
// A program's end is also written to standard error, so it is never lost.
// When the front end's connection goes, the program is killed and the
// session closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "debugger/kernel/kernel_control.h"
#include "platform/tarn_services.h"

namespace tdp {
class DebugCommand;
}

namespace host {

struct HostConfig {
  std::string kernel_path;  // kernel.so
  std::string plugin_dir;   // where plug-in names are looked up
  // The signals programs start with ignored (kernel option
  // "ignored-signals"): those the host itself was started with ignored, so a
  // program under debug starts as it would from the host's shell.
  std::string program_ignored_signals;
};

class DebugHost : public TssFrontendServiceListener {
 public:
  DebugHost(TssFrontendService& channel, HostConfig config);
  // Shuts down (Shutdown) and leaves the channel.
  ~DebugHost() override;

  // Loads and starts the kernel library, finds its control table. False,
  // with the reason, when that fails.
  bool StartKernel(std::string& error);

  void HandleServiceCommand(const TssCommandOrigin& origin, tdp::DebugCommand& command) override;

  // Takes the kernel's pending events and passes them on, and ends the
  // session when its front end has gone. Called after every Poll.
  void Service();

  // A TERMINATE_SERVER was answered.
  bool TerminateRequested() const { return terminate_requested_; }

  // In order: the program is killed, the plug-ins are exited and the
  // kernel shut down. Safe to call more than once.
  void Shutdown();

  DebugHost(const DebugHost&) = delete;
  DebugHost& operator=(const DebugHost&) = delete;

 private:
  struct Failure {
    std::string reason;
    int code = -1;
  };

  void OpenSession(const TssCommandOrigin& origin, tdp::DebugCommand& command);
  void CloseSession();
  void LoadModule(tdp::DebugCommand& command);
  void Execute(tdp::DebugCommand& command);
  void VersionInfo(tdp::DebugCommand& command);

  bool ResolvePlugin(const std::string& name, std::string& path, std::string& error) const;
  // The user reports the loader made since the last call, as one text.
  std::string TakeReports();
  void Reply(tdp::DebugCommand& command);
  void Fail(tdp::DebugCommand& command, const Failure& failure);
  // Sends an event to the session's front end; false when there is none.
  bool Push(tdp::DebugCommand& event);
  void DrainEvents();
  void SendRunning(bool running);
  void StopWatchingEvents();

  TssFrontendService& channel_;
  HostConfig config_;
  const DbgKernelControl_1* control_ = nullptr;
  int event_fd_ = -1;
  bool kernel_started_ = false;
  bool session_open_ = false;
  // The session's program runs on a remote server: its file is only read.
  bool remote_program_ = false;
  uint64_t front_end_ = 0;  // the connection that opened the session
  bool running_ = false;    // as last told to the front end
  int64_t next_event_id_ = 1;
  bool terminate_requested_ = false;
  std::vector<std::string> reports_;
};

}  // namespace host
