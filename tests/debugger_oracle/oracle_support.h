// The two records the oracle test compares, and how each is made:
//   - gcov's line counts of a program's --coverage build, run natively with
//     its count files written to a private folder;
//   - the coverage report of the program run by the built debugger host
//     (tarn-host, a child process on a private socket) with the coverage
//     plug-in, driven by a front end over the channel.
// Lines are keyed by (canonical source path, line number).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ide/tdp/tdp.pb.h"
#include "platform/tarn_services.h"

namespace oracle {

using LineKey = std::pair<std::string, int>;

// How a program is run: arguments and environment changes ("NAME=VALUE";
// "{dir}" in a value stands for the folder of the program being run, so the
// plain and the --coverage build each find their own libraries).
struct RunSpec {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// How a run ended: the exit code, or minus the signal number (as the host's
// NOTIFY_EVENT numbers it); its standard output and error.
struct RunResult {
  int status = 0;
  std::string out, err;
};

// `path` with "." and ".." folded and symbolic links resolved as far as the
// path exists.
std::string CanonicalPath(const std::string& path);

// The environment changes of `spec` with "{dir}" replaced by `program`'s folder.
std::vector<std::string> ExpandEnvironment(const RunSpec& spec, const std::string& program);

// Runs `program` natively with `spec` and `extra_env`, standard streams
// into files of `dir`; waits for it. status is INT32_MIN when it could not
// be started or did not end within 60 s (then it is killed).
RunResult RunNative(const std::string& program, const RunSpec& spec, const std::string& dir,
                    const std::vector<std::string>& extra_env = {});

// gcov's record of one native run of a --coverage build.
struct GcovRecord {
  RunResult run;
  std::vector<std::string> data_files;  // count files written, relative to the private folder
  std::map<LineKey, long> lines;        // summed over every count file
  std::string error;                    // why there is no record
};

// Runs `program` (built with --coverage into the folder `notes_dir`, which
// holds its notes files) with its count files redirected into `private_dir`
// (GCOV_PREFIX), then reads them with `gcov --json-format`.
GcovRecord RunGcovOracle(const std::string& program, const std::string& notes_dir, const RunSpec& spec,
                         const std::string& private_dir);

// One step of the coverage report.
struct ReportStep {
  std::string name;
  std::string file;  // canonical
  int line = 0;
  int column = 0;
  unsigned exec_count = 0;
  unsigned total_count = 0;
};

// The steps of the report's XML, in document order; false when a step
// cannot be read.
bool ParseReportSteps(const std::string& xml, std::vector<ReportStep>& steps, std::string& error);

// Per line with at least one step: whether any of its steps ran.
std::map<LineKey, bool> ExecutedLines(const std::vector<ReportStep>& steps);

// (source base name, line) of every statement row of `objects`' line tables
// (binutils' objdump); where several rows share an address only the last
// (the one a debugger takes); none of code the linker dropped (a sequence
// starting at address 0). `error` is set when objdump cannot read one.
std::set<std::pair<std::string, int>> LineTableRows(const std::vector<std::string>& objects, std::string& error);

// tarn-host serving on `dir`/frontend.sock, its standard streams (and those
// of programs without a file of their own) into `dir`/host.log. Killed and
// reaped at destruction if still running.
class HostProcess {
 public:
  HostProcess(const std::string& host_path, const std::string& dir);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool started() const { return pid_ > 0; }
  std::string Log() const;
  // A front end connected to the host (retried while it starts), or null.
  std::unique_ptr<TssClient> Connect(std::string& error);
  // The exit status, or -1 when it has not exited within `timeout_ms`.
  int WaitExit(int timeout_ms);

 private:
  std::string socket_, log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A front end's requests, each answered by its reply; events that arrive
// meanwhile are kept in order.
class FrontEnd {
 public:
  explicit FrontEnd(std::unique_ptr<TssClient> client) : client_(std::move(client)) {}

  // The reply to `command` (sent with a fresh id); a failed reply with the
  // reason "no reply" when none came within `timeout_ms`.
  tdp::DebugCommand Request(tdp::DebugCommand command, int timeout_ms = 60000);
  tdp::DebugCommand Simple(tdp::DebugCommand::MessageType type);
  tdp::DebugCommand OpenSession(const std::vector<std::string>& plugins, const std::vector<std::string>& config);
  tdp::DebugCommand LoadModule(const std::string& path, const std::string& data);
  tdp::DebugCommand Execute(tdp::ExecuteRequestType type);
  // A remote method call with at most one boolean parameter.
  tdp::DebugCommand Call(const std::string& method, const bool* flag = nullptr);
  // The next event of `type`; others before it are passed over. False when
  // none came within `timeout_ms`.
  bool NextEvent(tdp::DebugCommand::MessageType type, tdp::DebugCommand& event, int timeout_ms = 60000);

 private:
  std::unique_ptr<TssClient> client_;
  int64_t last_id_ = 0;
  std::vector<tdp::DebugCommand> events_;
};

// What the host made of one run of a program: how it ended and the module's
// XML report taken after it.
struct HostCoverage {
  RunResult run;
  std::string xml;
};

// Covers `program` under tarn-host (`host_path`, serving in `dir`) as a front
// end does: a session with the coverage plug-in (the program's streams into
// files of `dir`), the program loaded with `spec`, the coverage tree built and
// recording enabled, GO, the end awaited, the tree built again (libraries the
// program opened join it) and refreshed, the report taken, the host shut down.
// False with `error` naming the step that failed.
bool CoverUnderHost(const std::string& host_path, const std::string& program, const RunSpec& spec,
                    const std::string& dir, HostCoverage& out, std::string& error);

}  // namespace oracle
