/*
 * Runs fixture programs in the two ways the target tests compare: natively through posix_spawn,
 * and under a Linux target with a coverage engine attached. Both ways send the program's standard
 * output to a unique file under /tmp and read it back once the run is over. nm provides the
 * function entry addresses. CoveredRun keeps those addresses per object path, so Hit can map a
 * file name and a function name back to an address the engine recorded. The expected order is
 * Launch, then Resume, then WaitExit, then Result or Hit.
 */
#include "tests/debugger_target/runtime_support.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

extern char** environ;

namespace dbg_test {

std::string FixturePath(const std::string& name) { return std::string(SCCP_RUNTIME_FIXTURES) + "/" + name; }

std::map<std::string, std::uint64_t> FunctionSymbols(const std::string& path) {
  std::map<std::string, std::uint64_t> out;
  // nm's stderr is discarded, so a missing or non-ELF file simply gives an empty map.
  std::string command = "nm --defined-only '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    std::string address, type, name;
    // Lines with fewer than three fields are skipped, such as undefined entries that print no
    // address.
    if (!(in >> address >> type >> name)) continue;
    if (type != "T" && type != "t") continue;
    // Addresses are parsed as hex, so "0000000000001139" becomes 0x1139. emplace keeps the first
    // address when a name appears twice.
    out.emplace(name, std::stoull(address, nullptr, 16));
  }
  ::pclose(pipe);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string TempPath(const std::string& stem) {
  // The pid keeps names apart between concurrent test processes, and the atomic counter keeps them
  // apart between threads. An example name is "/tmp/sccp_target_1234_0_native.out".
  static std::atomic<int> counter{0};
  return "/tmp/sccp_target_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + stem;
}

RunResult RunNative(const std::string& path, const std::vector<std::string>& args) {
  RunResult result;
  std::string output = TempPath("native.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 of the child is reopened onto the file, so only stdout is captured and stderr
  // stays inherited.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> text{path};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings held by text, so text must outlive the posix_spawn call.
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // If the spawn fails, the exit status keeps its default value and the output reads as empty.
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) {
      result.exit.kind = dbg::ExitStatus::Kind::kExited;
      result.exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit.kind = dbg::ExitStatus::Kind::kSignaled;
      result.exit.signal = WTERMSIG(status);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  result.output = ReadFile(output);
  ::unlink(output.c_str());
  return result;
}

CoveredRun::CoveredRun(dbg::WakePolicy policy, bool enabled) {
  dbg::LinuxTargetOptions options;
  options.wake_policy = policy;
  target_ = dbg::CreateLinuxTarget(options);
  std::string folder;
  {
    char buf[PATH_MAX];
    // The folder is resolved with realpath so it compares against resolved object paths. If it
    // fails, folder stays empty and every object is refused.
    if (::realpath(SCCP_RUNTIME_FIXTURES, buf) != nullptr) folder = buf;
  }
  engine_ = std::make_unique<dbg::CoverageEngine>(
      *target_,
      [this, folder](const std::string& path, dbg::ObjectAddresses& out) {
        // The trailing "/" stops a sibling such as "<folder>2/x" from matching as a prefix.
        if (folder.empty() || path.compare(0, folder.size() + 1, folder + "/") != 0) return false;
        // A repeated path replaces the earlier symbol map for that path.
        auto& symbols = symbols_[path];
        symbols = FunctionSymbols(path);
        for (const auto& [name, address] : symbols) out.addresses.push_back(address);
        return true;
      },
      enabled);
}

CoveredRun::~CoveredRun() {
  // The engine holds a reference to *target_ and its callback captures this, so the engine must go
  // first.
  engine_.reset();
  target_.reset();
  if (!output_path_.empty()) ::unlink(output_path_.c_str());
}

bool CoveredRun::Launch(const std::string& path, const std::vector<std::string>& args, std::string& error) {
  dbg::LaunchOptions options;
  options.path = path;
  options.args = args;
  // Each launch gets a fresh file, which the destructor removes.
  output_path_ = TempPath("covered.out");
  options.stdout_path = output_path_;
  return target_->Launch(options, error);
}

bool CoveredRun::Resume() {
  std::string error;
  return target_->Resume(error);
}

bool CoveredRun::WaitExit(int timeout_ms) {
  // The deadline is fixed once. Each WaitEvent gets only the time left, so a 60000 ms timeout
  // bounds the whole loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    dbg::TargetEvent event;
    // An empty wait just loops again until the deadline passes.
    if (!target_->WaitEvent(event, left)) continue;
    events_.push_back(event);
    if (event.kind == dbg::TargetEventKind::kExited) {
      exit_ = event.exit;
      return true;
    }
  }
}

RunResult CoveredRun::Result() const {
  RunResult result;
  result.exit = exit_;
  result.output = ReadFile(output_path_);
  return result;
}

bool CoveredRun::Hit(const std::string& object_file, const std::string& function) const {
  for (const auto& [path, symbols] : symbols_) {
    // The path must end in "/" plus object_file. For example, "/f/libs_O0" matches "libs_O0", but
    // "ibs_O0" does not match.
    if (path.size() < object_file.size() + 1 ||
        path.compare(path.size() - object_file.size() - 1, std::string::npos, "/" + object_file) != 0) {
      continue;
    }
    auto it = symbols.find(function);
    // The first matching path decides the result, so a missing function gives false without
    // looking at later paths.
    if (it == symbols.end()) return false;
    return engine_->IsHit(engine_->ObjectIndex(path), it->second);
  }
  return false;
}

}  // namespace dbg_test
