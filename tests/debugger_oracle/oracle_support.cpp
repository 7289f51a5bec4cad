/*
 * Runs a test program two ways and collects what each reports about executed source lines.
 * Natively under gcov it gathers per-line counts from gcov's JSON; under tarn-host it drives a
 * front end over a Unix socket to enable the coverage plugin and fetch its XML report.
 * ParseReportSteps and ExecutedLines turn that XML into per-line executed flags, and LineTableRows
 * lists the statement rows objdump decodes from the objects' DWARF line tables. Every file path
 * passes through CanonicalPath so keys from the different sources can match. Each child process
 * writes into a caller-given directory, and its output is read back from files after it ends.
 */
#include "tests/debugger_oracle/oracle_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host/launch_settings.h"
#include "ide/tdp/tarnRPC.pb.h"

// The process environment, copied by Environment as the base for each child.
extern char** environ;

namespace oracle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tdp::DebugCommand;

// A missing or unreadable file yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// This process's environment with `changes` ("NAME=VALUE") applied.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    // The name keeps its '=', so "PATH=x" replaces PATH but not PATHEXT.
    const std::string name = change.substr(0, change.find('=') + 1);
    bool replaced = false;
    // Every entry with that name is replaced, not just the first.
    for (std::string& e : env) {
      if (e.compare(0, name.size(), name) == 0) {
        e = change;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(change);
  }
  return env;
}

// Waits for `pid` up to `timeout_ms`, then kills it when `kill_late`. The
// status as RunResult numbers it; INT32_MIN on a timeout (kill_late false:
// the child still runs).
int WaitChild(pid_t pid, int timeout_ms, bool kill_late = true) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    // Polls without blocking every 5 ms until the child ends or the deadline passes.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    // A waitpid error, such as `pid` not being a child, counts as a timeout.
    if (got < 0) return INT32_MIN;
    if (Clock::now() >= deadline) {
      if (!kill_late) return INT32_MIN;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return INT32_MIN;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal is the negated signal number, e.g. SIGSEGV (11) gives -11.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return INT32_MIN;
}

// A text between `open` and `close` starting the search at `from`; moves
// `from` past `close`. False when either is missing.
bool Between(const std::string& text, size_t& from, const std::string& open, const std::string& close,
             std::string& value) {
  const size_t start = text.find(open, from);
  if (start == std::string::npos) return false;
  // `close` is searched after the end of `open`, so the two never overlap. For example, "<a>1</a>"
  // with "<a>" and "</a>" gives "1" and moves `from` to 8.
  const size_t end = text.find(close, start + open.size());
  if (end == std::string::npos) return false;
  value = text.substr(start + open.size(), end - start - open.size());
  from = end + close.size();
  return true;
}

// Decodes the five predefined XML entities in one left-to-right pass, so "&amp;lt;" becomes
// "&lt;", not "<". An unknown entity is copied as it is.
std::string Unescape(std::string text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        const size_t n = strlen(entity);
        if (text.compare(i, n, entity) == 0) {
          out += c;
          i += n;
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

bool ToUnsigned(const std::string& text, unsigned& value) {
  // Only plain digits are accepted, with no sign or spaces, and at most 9 of them, so the value
  // stays below 10^9, fits in 32 bits, and stoul cannot throw.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = static_cast<unsigned>(std::stoul(text));
  return true;
}

}  // namespace

std::string CanonicalPath(const std::string& path) {
  std::error_code ignored;
  // weakly_canonical resolves the existing prefix through symlinks and normalizes the rest. On
  // error it returns an empty path, and plain lexical normalization is used instead.
  const fs::path canonical = fs::weakly_canonical(fs::path(path), ignored);
  return canonical.empty() ? fs::path(path).lexically_normal().string() : canonical.string();
}

std::vector<std::string> ExpandEnvironment(const RunSpec& spec, const std::string& program) {
  const std::string dir = fs::path(program).parent_path().string();
  std::vector<std::string> env;
  for (std::string change : spec.env) {
    // Replaces every "{dir}" (5 characters) with the program's folder, e.g. program "/t/bin/p"
    // turns "LIB={dir}/lib" into "LIB=/t/bin/lib".
    for (size_t at; (at = change.find("{dir}")) != std::string::npos;) change.replace(at, 5, dir);
    env.push_back(change);
  }
  return env;
}

RunResult RunNative(const std::string& program, const RunSpec& spec, const std::string& dir,
                    const std::vector<std::string>& extra_env) {
  RunResult result;
  std::vector<std::string> changes = ExpandEnvironment(spec, program);
  // `extra_env` comes after the spec's changes, so Environment applies it last and it wins for the
  // same name.
  changes.insert(changes.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> env = Environment(changes);
  std::vector<std::string> args = {program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv, envp;
  // argv and envp point into `args` and `env`, which stay alive in this frame through the fork and
  // execve.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Both output files sit in `dir` and are truncated on each run.
  const std::string out_path = dir + "/native.out", err_path = dir + "/native.err";
  // Opened before the fork: the child only duplicates and executes.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Stays INT32_MIN when any open or the fork fails.
  result.status = INT32_MIN;
  if (out >= 0 && err >= 0 && in >= 0) {
    const pid_t pid = ::fork();
    // The O_CLOEXEC originals close at exec, but dup2's copies lack the flag, so descriptors 0, 1
    // and 2 survive into the program.
    if (pid == 0) {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    // Waits up to 60 s, then kills the program.
    if (pid > 0) result.status = WaitChild(pid, 60000);
  }
  for (int fd : {out, err, in})
    if (fd >= 0) ::close(fd);
  // The files are read even after a failure; an unwritten file reads as empty.
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

GcovRecord RunGcovOracle(const std::string& program, const std::string& notes_dir, const RunSpec& spec,
                         const std::string& private_dir) {
  GcovRecord record;
  const std::string counts = private_dir + "/gcov";
  fs::create_directories(counts);
  // The count files' paths are the build's output paths: GCOV_PREFIX_STRIP
  // drops the notes folder's components, so each lands in `counts` under its
  // path relative to that folder.
  int components = 0;
  // Counts the non-empty components of the notes folder, e.g. "/build/obj" gives 2; a trailing
  // slash adds none.
  for (const auto& part : fs::path(notes_dir).relative_path()) components += !part.empty();
  record.run = RunNative(program, spec, private_dir,
                         {"GCOV_PREFIX=" + counts, "GCOV_PREFIX_STRIP=" + std::to_string(components)});
  std::error_code ec;
  // The count directory was just created, so a run that wrote nothing leaves this loop empty and
  // fails at the check below.
  for (const auto& entry : fs::recursive_directory_iterator(counts, ec)) {
    if (entry.path().extension() != ".gcda") continue;
    const fs::path relative = entry.path().lexically_relative(counts);
    // gcov needs each .gcno beside its .gcda, so the notes file from `notes_dir` is copied next to
    // the count file at the same relative path.
    fs::path notes = fs::path(notes_dir) / relative;
    notes.replace_extension(".gcno");
    fs::path copy = entry.path();
    copy.replace_extension(".gcno");
    if (!fs::copy_file(notes, copy, fs::copy_options::overwrite_existing, ec)) {
      record.error = "no notes file " + notes.string() + " for " + relative.string();
      return record;
    }
    // Stored relative to `counts`, since gcov is run from inside that folder.
    record.data_files.push_back(relative.string());
  }
  if (record.data_files.empty()) {
    record.error = "the run wrote no count files";
    return record;
  }
  // Each path is single-quoted for the shell, and gcov's stderr goes to a file so it can be quoted
  // in the error.
  std::string command = "cd '" + counts + "' && gcov --json-format --stdout";
  for (const std::string& f : record.data_files) command += " '" + f + "'";
  command += " 2>'" + private_dir + "/gcov.err'";
  std::string json;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) json.append(buffer, n);
    // If popen itself fails, `json` stays empty and the record ends with "gcov counted no lines".
    if (::pclose(p) != 0) record.error = "gcov failed: " + ReadFile(private_dir + "/gcov.err");
  }
  if (!record.error.empty()) return record;
  // One JSON document per count file, one per line. A file's name is as the
  // compiler was given it, relative names against the compilation's folder.
  std::istringstream documents(json);
  std::string line;
  while (std::getline(documents, line)) {
    if (line.empty()) continue;
    // Parsing without exceptions returns a discarded value for invalid JSON.
    const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.contains("files")) {
      record.error = "gcov wrote no JSON document: " + line.substr(0, 200);
      return record;
    }
    const fs::path cwd = doc.value("current_working_directory", std::string());
    for (const auto& file : doc["files"]) {
      fs::path name = file.at("file").get<std::string>();
      // A relative source name is resolved against the folder gcov reported for its compilation.
      if (name.is_relative()) name = cwd / name;
      const std::string canonical = CanonicalPath(name.string());
      for (const auto& l : file.at("lines"))
        record.lines[{canonical, l.at("line_number").get<int>()}] += l.at("count").get<long>();
    }
  }
  if (record.lines.empty()) record.error = "gcov counted no lines";
  return record;
}

bool ParseReportSteps(const std::string& xml, std::vector<ReportStep>& steps, std::string& error) {
  // On failure `steps` keeps the steps read before the unreadable one.
  steps.clear();
  size_t from = 0;
  std::string step;
  while (Between(xml, from, "<step>", "</step>", step)) {
    ReportStep s;
    size_t at = 0;
    std::string name, exec, total, file, line, column;
    unsigned line_number = 0, column_number = 0;
    // `at` only moves forward, so the fields must appear in this order, with the source attributes
    // in single quotes.
    if (!Between(step, at, "<name>", "</name>", name) || !Between(step, at, "<execCount>", "</execCount>", exec) ||
        !Between(step, at, "<totalCount>", "</totalCount>", total) ||
        !Between(step, at, "<sourceLoc file='", "'", file) || !Between(step, at, "startLine='", "'", line) ||
        !Between(step, at, "startCol='", "'", column) || !ToUnsigned(exec, s.exec_count) ||
        !ToUnsigned(total, s.total_count) || !ToUnsigned(line, line_number) || !ToUnsigned(column, column_number)) {
      error = "unreadable step: " + step.substr(0, 300);
      return false;
    }
    s.name = Unescape(name);
    // Unescaped and then canonicalized, so it can match the gcov keys.
    s.file = CanonicalPath(Unescape(file));
    s.line = static_cast<int>(line_number);
    s.column = static_cast<int>(column_number);
    steps.push_back(s);
  }
  return true;
}

std::map<LineKey, bool> ExecutedLines(const std::vector<ReportStep>& steps) {
  std::map<LineKey, bool> lines;
  for (const ReportStep& s : steps) {
    // Several steps can share a line, e.g. at different columns; operator[] starts the line as
    // false, and it becomes true if any of those steps ran.
    bool& executed = lines[{s.file, s.line}];
    executed = executed || s.exec_count > 0;
  }
  return lines;
}

std::set<std::pair<std::string, int>> LineTableRows(const std::vector<std::string>& objects, std::string& error) {
  std::set<std::pair<std::string, int>> rows;
  for (const std::string& object : objects) {
    std::string text;
    // A nonzero exit from objdump discards its output, so it is reported the same way as a missing
    // line table.
    if (FILE* p = ::popen(("objdump --dwarf=decodedline '" + object + "' 2>/dev/null").c_str(), "r")) {
      char buffer[65536];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
      if (::pclose(p) != 0) text.clear();
    }
    // The first object without a line table stops the scan; the rows gathered so far are returned
    // with `error` set.
    if (text.find("Starting address") == std::string::npos) {
      error = "objdump read no line table from " + object;
      return rows;
    }
    // Rows: file, line (or "-" at a sequence's end), address, an optional
    // view, and "x" for a statement row.
    std::istringstream lines(text);
    std::string line;
    // A sequence (up to its "-" row) that starts at address 0 is code the
    // linker dropped.
    std::pair<std::string, int> pending;
    std::string pending_address;
    bool sequence_start = true, dropped = false;
    auto flush = [&] {
      if (!pending_address.empty() && !dropped) rows.insert(pending);
      pending_address.clear();
    };
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string field; fields >> field;) f.push_back(field);
      // Skips headers and other text: rows need three fields, a line made of digits or "-", and an
      // address of "0" or hexadecimal.
      if (f.size() < 3 || f[1].find_first_not_of("0123456789-") != std::string::npos ||
          (f[2] != "0" && f[2].rfind("0x", 0) != 0))
        continue;
      // The first row of a sequence decides `dropped` for the whole sequence.
      if (sequence_start) dropped = f[2] == "0";
      // The row after a "-" row begins a new sequence.
      sequence_start = f[1] == "-";
      // A pending row is recorded only when a later row moves to another address. Of several rows
      // at one address, only the last decides, e.g. "a.c 3 0x10 x" then "a.c 4 0x10 x" records
      // just (a.c, 4).
      if (f[2] != pending_address) flush();
      if (f.back() != "x" || f[1] == "-") {
        // If the last row at the address is not a statement, nothing is recorded for that address.
        if (f[2] == pending_address) pending_address.clear();  // a later non-statement row at the address
        if (f[1] == "-") flush();
        continue;
      }
      // Only a statement row with a line number becomes pending.
      pending = {f[0], std::stoi(f[1])};
      pending_address = f[2];
    }
    flush();
  }
  return rows;
}

HostProcess::HostProcess(const std::string& host_path, const std::string& dir)
    : socket_(dir + "/frontend.sock"), log_(dir + "/host.log") {
  const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Without the log file no child is forked.
  if (log < 0) return;
  std::vector<std::string> args = {host_path, "--socket", socket_};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's stdout and stderr go to host.log, and it keeps the parent's stdin. A failed fork
  // leaves pid_ negative.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(host_path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(log);
}

// A host that was never reaped is killed and waited for, so it never outlives this object.
HostProcess::~HostProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string HostProcess::Log() const { return ReadFile(log_); }

std::unique_ptr<TssClient> HostProcess::Connect(std::string& error) {
  // Retries every 10 ms for up to 20 s while the host creates its socket.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (auto client = TssClient::ConnectUnix(socket_, error)) return client;
    // WaitExit(0) checks without blocking; if the host has already exited, the retries stop and
    // `error` holds the last connect failure.
    if (WaitExit(0) != -1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

int HostProcess::WaitExit(int timeout_ms) {
  if (!reaped_) {
    const int status = WaitChild(pid_, timeout_ms, false);
    // On a timeout reaped_ stays false, so a later call can wait again.
    if (status == INT32_MIN) return -1;
    reaped_ = true;
    status_ = status;
  }
  // Shell-style numbering: death by signal s gives 128 + s, e.g. SIGKILL (9) gives 137.
  return status_ < 0 ? 128 - status_ : status_;
}

DebugCommand FrontEnd::Request(DebugCommand command, int timeout_ms) {
  // Each request gets the next id, and only the reply carrying that id is returned.
  command.set_id(++last_id_);
  DebugCommand failed;
  failed.set_failed(true);
  if (!client_->Send(command)) {
    failed.set_failure_reason("send failed");
    return failed;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The remaining time is recomputed before each message, so the whole wait stays within
    // `timeout_ms`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    DebugCommand got;
    if (left <= 0 || !client_->Receive(got, static_cast<int>(left))) {
      failed.set_failure_reason("no reply");
      return failed;
    }
    if (got.message_type() == DebugCommand::REPLY) {
      if (got.reply_to() == command.id()) return got;
      // Replies to other ids are discarded.
      continue;
    }
    // Every message that is not a reply is queued in events_ for NextEvent.
    events_.push_back(got);
  }
}

DebugCommand FrontEnd::Simple(DebugCommand::MessageType type) {
  DebugCommand command;
  command.set_message_type(type);
  return Request(command);
}

DebugCommand FrontEnd::OpenSession(const std::vector<std::string>& plugins, const std::vector<std::string>& config) {
  DebugCommand command;
  command.set_message_type(DebugCommand::OPEN_SESSION);
  for (const std::string& p : plugins) command.mutable_open_session()->add_plugins(p);
  for (const std::string& c : config) command.mutable_open_session()->add_driver_config(c);
  return Request(command);
}

DebugCommand FrontEnd::LoadModule(const std::string& path, const std::string& data) {
  DebugCommand command;
  command.set_message_type(DebugCommand::LOAD_MODULE);
  command.mutable_load_module()->set_filename(path);
  command.mutable_load_module()->set_data(data);
  return Request(command);
}

DebugCommand FrontEnd::Execute(tdp::ExecuteRequestType type) {
  DebugCommand command;
  command.set_message_type(DebugCommand::EXECUTE_REQUEST);
  command.mutable_execute_request()->set_execute_request_type(type);
  return Request(command);
}

DebugCommand FrontEnd::Call(const std::string& method, const bool* flag) {
  DebugCommand command;
  command.set_message_type(DebugCommand::EXECUTE_REQUEST);
  // The method call travels as the rpc_invoke_ext extension on an EXECUTE_REQUEST, with one
  // boolean parameter only when `flag` is given.
  tarnRPC::InvokeMethod* call = command.MutableExtension(tarnRPC::rpc_invoke_ext);
  call->set_methodname(method);
  if (flag != nullptr) call->add_parameter()->set_booleanvalue(*flag);
  return Request(command);
}

bool FrontEnd::NextEvent(DebugCommand::MessageType type, DebugCommand& event, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].message_type() != type) continue;
      event = events_[i];
      // Queued events of other types ahead of the match are removed along with it; later ones stay
      // queued.
      events_.erase(events_.begin(), events_.begin() + static_cast<long>(i) + 1);
      return true;
    }
    // With no match, the whole queue is dropped, so events of other types are lost while waiting.
    events_.clear();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    DebugCommand got;
    if (left <= 0 || !client_->Receive(got, static_cast<int>(left))) return false;
    // Replies that arrive while waiting are ignored.
    if (got.message_type() != DebugCommand::REPLY) events_.push_back(got);
  }
}

bool CoverUnderHost(const std::string& host_path, const std::string& program, const RunSpec& spec,
                    const std::string& dir, HostCoverage& out, std::string& error) {
  HostProcess host(host_path, dir);
  if (!host.started()) {
    error = "tarn-host did not start";
    return false;
  }
  std::unique_ptr<TssClient> client = host.Connect(error);
  if (client == nullptr) {
    // The host's log is appended to explain why it could not be reached.
    error += "\n" + host.Log();
    return false;
  }
  FrontEnd front(std::move(client));
  // Returns true and fills `error`, including the host log, when the reply reports failure.
  auto failed = [&](const char* step, const DebugCommand& reply) {
    if (!reply.failed()) return false;
    error = std::string(step) + " failed: " + reply.failure_reason() + "\n" + host.Log();
    return true;
  };
  const std::string out_path = dir + "/program.out", err_path = dir + "/program.err";
  if (failed("OPEN_SESSION",
             front.OpenSession({"ServiceCodeCoveragePlugin"}, {"stdout=" + out_path, "stderr=" + err_path}))) {
    return false;
  }
  host::LaunchSettings launch;
  launch.args = spec.args;
  // Uses the same "{dir}" expansion as RunNative.
  launch.environment_changes = ExpandEnvironment(spec, program);
  if (failed("LOAD_MODULE", front.LoadModule(program, host::FormatLaunchSettings(launch)))) return false;
  // Only the failure flag of this reply is checked.
  DebugCommand reply = front.Call("HasMetaDataSupport");
  if (failed("HasMetaDataSupport", reply)) return false;
  if (failed("InitializeMetaData", front.Call("InitializeMetaData"))) return false;
  const bool on = true;
  if (failed("Enable", front.Call("Enable", &on))) return false;
  if (failed("GO", front.Execute(tdp::GO))) return false;
  DebugCommand end;
  // The first NOTIFY_EVENT is taken as the program's end, and its number becomes the run status.
  if (!front.NextEvent(DebugCommand::NOTIFY_EVENT, end)) {
    error = "the program's end was not reported\n" + host.Log();
    return false;
  }
  out.run.status = end.notify_event().number();
  // The three calls run in this order, stopping at the first failure.
  for (const char* method : {"RefreshMetaData", "InitializeMetaData", "RefreshMetaData"}) {
    if (failed(method, front.Call(method))) return false;
  }
  reply = front.Call("GetXMLData");
  if (failed("GetXMLData", reply)) return false;
  // The coverage report is the string result of the GetXMLData call.
  out.xml = reply.GetExtension(tarnRPC::rpc_invoke_ext).stringresult();
  if (failed("CLOSE_SESSION", front.Simple(DebugCommand::CLOSE_SESSION)) ||
      failed("TERMINATE_SERVER", front.Simple(DebugCommand::TERMINATE_SERVER))) {
    return false;
  }
  // After TERMINATE_SERVER the host must exit with status 0 within 20 s.
  if (host.WaitExit(20000) != 0) {
    error = "tarn-host did not exit cleanly\n" + host.Log();
    return false;
  }
  // Read only after the host has exited.
  out.run.out = ReadFile(out_path);
  out.run.err = ReadFile(err_path);
  return true;
}

}  // namespace oracle
